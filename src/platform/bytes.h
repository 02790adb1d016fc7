// Fast byte search over a range: the first occurrence of one byte, of either of two bytes, of a
// byte outside ASCII, and the number of occurrences of a byte. Each operation exists as a portable
// scalar version (the reference) and, on x86-64, as SSE2 and AVX2 versions, on AArch64 as an
// Advanced SIMD version; which of them a build has is fixed when it is compiled. The plain
// functions use the fastest version the CPU supports, chosen once at first use. Every version
// gives the same answers. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane::platform {

// First occurrence of `a` in [begin, end), or nullptr.
const char* find_byte(const char* begin, const char* end, char a);

// First occurrence of `a` or `b` in [begin, end), or nullptr.
const char* find_either_byte(const char* begin, const char* end, char a, char b);

// First byte >= 0x80 in [begin, end), or nullptr.
const char* find_non_ascii(const char* begin, const char* end);

// Number of occurrences of `a` in [begin, end).
size_t count_byte(const char* begin, const char* end, char a);

// Two bytes at fixed distances from a candidate position, each compared after OR-ing a fold
// mask into the text byte (0x20 with a lower-case ASCII letter matches both its cases, 0 is
// an exact comparison).
struct BytePair {
  size_t offset1 = 0;
  unsigned char byte1 = 0;
  unsigned char fold1 = 0;
  size_t offset2 = 0;
  unsigned char byte2 = 0;
  unsigned char fold2 = 0;
};

// First candidate p in [begin, end) with (p[offset1] | fold1) == byte1 and
// (p[offset2] | fold2) == byte2, or nullptr. The caller guarantees that the bytes up to
// end - 1 + max(offset1, offset2) are readable.
const char* find_byte_pair(const char* begin, const char* end, const BytePair& pair);

// A window of candidates [base, next): bit i of mask is set exactly when base + i satisfies
// the pair. A window with mask 0 means no candidate of the range does (base and next are then
// its end).
struct PairWindow {
  const char* base;
  const char* next;
  uint64_t mask;
};

// The first window of at most 64 candidates that holds a hit: every candidate in
// [begin, base) fails the pair and [base, next) is described by the mask, with next <= end.
// Same readability guarantee as find_byte_pair. Lets a caller verify a dense run of hits
// without scanning again.
PairWindow find_byte_pair_window(const char* begin, const char* end, const BytePair& pair);

// The instruction-set versions of the operations, for differential tests and benchmarks.
enum class ByteSearchLevel { kScalar, kSse2, kAvx2, kNeon };

struct ByteSearchFunctions {
  const char* (*find_byte)(const char* begin, const char* end, char a);
  const char* (*find_either_byte)(const char* begin, const char* end, char a, char b);
  size_t (*count_byte)(const char* begin, const char* end, char a);
  const char* (*find_non_ascii)(const char* begin, const char* end);
  PairWindow (*find_byte_pair_window)(const char* begin, const char* end, const BytePair& pair);
};

// True when this build and this CPU can run `level`.
bool byte_search_supported(ByteSearchLevel level);

// The functions of `level`; requires byte_search_supported(level).
const ByteSearchFunctions& byte_search_functions(ByteSearchLevel level);

// The level the plain functions above use.
ByteSearchLevel best_byte_search_level();

}  // namespace kelvane::platform
