#include "platform/bytes.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define KELVANE_X86 1
#else
#define KELVANE_X86 0
#endif

namespace kelvane::platform {
namespace {

// ---- Portable scalar versions: the reference every vector version must agree with. ----

const char* find_byte_scalar(const char* begin, const char* end, char a) {
  for (const char* p = begin; p < end; ++p) {
    if (*p == a) return p;
  }
  return nullptr;
}

const char* find_either_scalar(const char* begin, const char* end, char a, char b) {
  for (const char* p = begin; p < end; ++p) {
    if (*p == a || *p == b) return p;
  }
  return nullptr;
}

const char* find_non_ascii_scalar(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return p;
  }
  return nullptr;
}

size_t count_byte_scalar(const char* begin, const char* end, char a) {
  size_t n = 0;
  for (const char* p = begin; p < end; ++p) n += (*p == a);
  return n;
}

inline bool pair_at(const unsigned char* p, const BytePair& pair) {
  return (p[pair.offset1] | pair.fold1) == pair.byte1 &&
         (p[pair.offset2] | pair.fold2) == pair.byte2;
}

PairWindow find_pair_window_scalar(const char* begin, const char* end, const BytePair& pair) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  while (p < e && !pair_at(p, pair)) ++p;
  if (p == e) return {end, end, 0};
  const auto* stop = e - p > 64 ? p + 64 : e;
  uint64_t mask = 0;
  for (const auto* q = p; q < stop; ++q) {
    if (pair_at(q, pair)) mask |= uint64_t{1} << (q - p);
  }
  return {reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(stop), mask};
}

#if KELVANE_X86

// ---- SSE2 (always present on x86-64). ----
// Each function walks 16-byte unaligned blocks; the last partial block is handled by one
// overlapping load ending at `end`, with the bytes already examined masked off. Inputs shorter
// than one block go to the scalar loop.

inline const char* first_in_mask(const char* base, unsigned mask) {
  return base + __builtin_ctz(mask);
}

const char* find_byte_sse2(const char* begin, const char* end, char a) {
  if (end - begin < 16) return find_byte_scalar(begin, end, a);
  const __m128i va = _mm_set1_epi8(a);
  const char* p = begin;
  while (end - p >= 64) {
    const __m128i m0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), va);
    const __m128i m1 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), va);
    const __m128i m2 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), va);
    const __m128i m3 =
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), va);
    const __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
    if (_mm_movemask_epi8(any) != 0) {
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m0));
      if (mask) return first_in_mask(p, mask);
      mask = static_cast<unsigned>(_mm_movemask_epi8(m1));
      if (mask) return first_in_mask(p + 16, mask);
      mask = static_cast<unsigned>(_mm_movemask_epi8(m2));
      if (mask) return first_in_mask(p + 32, mask);
      return first_in_mask(p + 48, static_cast<unsigned>(_mm_movemask_epi8(m3)));
    }
    p += 64;
  }
  while (end - p >= 16) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), va)));
    if (mask) return first_in_mask(p, mask);
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), va)));
    mask &= ~0u << (p - q);
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

inline __m128i match_either_128(const char* p, __m128i va, __m128i vb) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb));
}

const char* find_either_sse2(const char* begin, const char* end, char a, char b) {
  if (end - begin < 16) return find_either_scalar(begin, end, a, b);
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const char* p = begin;
  while (end - p >= 32) {
    const __m128i m0 = match_either_128(p, va, vb);
    const __m128i m1 = match_either_128(p + 16, va, vb);
    if (_mm_movemask_epi8(_mm_or_si128(m0, m1)) != 0) {
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m0));
      if (mask) return first_in_mask(p, mask);
      return first_in_mask(p + 16, static_cast<unsigned>(_mm_movemask_epi8(m1)));
    }
    p += 32;
  }
  while (end - p >= 16) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(match_either_128(p, va, vb)));
    if (mask) return first_in_mask(p, mask);
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(match_either_128(q, va, vb)));
    mask &= ~0u << (p - q);
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

// The top bit of each byte is what movemask collects: no comparison is needed.
inline unsigned high_bits_128(const char* p) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

const char* find_non_ascii_sse2(const char* begin, const char* end) {
  if (end - begin < 16) return find_non_ascii_scalar(begin, end);
  const char* p = begin;
  while (end - p >= 64) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(x0, x1), _mm_or_si128(x2, x3))) != 0) {
      for (const char* q = p;; q += 16) {
        const unsigned mask = high_bits_128(q);
        if (mask) return first_in_mask(q, mask);
      }
    }
    p += 64;
  }
  while (end - p >= 16) {
    const unsigned mask = high_bits_128(p);
    if (mask) return first_in_mask(p, mask);
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    const unsigned mask = high_bits_128(q) & (~0u << (p - q));
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

size_t count_byte_sse2(const char* begin, const char* end, char a) {
  if (end - begin < 16) return count_byte_scalar(begin, end, a);
  const __m128i va = _mm_set1_epi8(a);
  const __m128i zero = _mm_setzero_si128();
  const char* p = begin;
  size_t total = 0;
  // Per-lane 8-bit counters: at most 4 * 63 = 252 increments before they are summed.
  while (end - p >= 64) {
    __m128i acc = zero;
    size_t rounds = static_cast<size_t>(end - p) / 64;
    if (rounds > 63) rounds = 63;
    for (size_t r = 0; r < rounds; ++r) {
      acc = _mm_sub_epi8(acc,
                         _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), va));
      acc = _mm_sub_epi8(
          acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), va));
      acc = _mm_sub_epi8(
          acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), va));
      acc = _mm_sub_epi8(
          acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), va));
      p += 64;
    }
    const __m128i sums = _mm_sad_epu8(acc, zero);
    total += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  while (end - p >= 16) {
    total += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), va)))));
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), va)));
    mask &= ~0u << (p - q);
    total += static_cast<size_t>(__builtin_popcount(mask));
  }
  return total;
}

inline __m128i match_pair_128(const char* p, const BytePair& pair, __m128i b1, __m128i f1,
                              __m128i b2, __m128i f2) {
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pair.offset1));
  const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pair.offset2));
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x1, f1), b1),
                       _mm_cmpeq_epi8(_mm_or_si128(x2, f2), b2));
}

PairWindow find_pair_window_sse2(const char* begin, const char* end, const BytePair& pair) {
  if (end - begin < 16) return find_pair_window_scalar(begin, end, pair);
  const __m128i b1 = _mm_set1_epi8(static_cast<char>(pair.byte1));
  const __m128i f1 = _mm_set1_epi8(static_cast<char>(pair.fold1));
  const __m128i b2 = _mm_set1_epi8(static_cast<char>(pair.byte2));
  const __m128i f2 = _mm_set1_epi8(static_cast<char>(pair.fold2));
  auto mask_at = [&](const char* at) {
    return static_cast<uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(match_pair_128(at, pair, b1, f1, b2, f2))));
  };
  const char* p = begin;
  while (end - p >= 64) {
    const uint64_t mask =
        mask_at(p) | (mask_at(p + 16) << 16) | (mask_at(p + 32) << 32) | (mask_at(p + 48) << 48);
    if (mask) return {p, p + 64, mask};
    p += 64;
  }
  while (end - p >= 16) {
    const uint64_t mask = mask_at(p);
    if (mask) return {p, p + 16, mask};
    p += 16;
  }
  if (p < end) {
    // One overlapping block ending at `end`; its candidates before p were already examined.
    const char* q = end - 16;
    const uint64_t mask = mask_at(q) & (~uint64_t{0} << (p - q));
    if (mask) return {q, end, mask};
  }
  return {end, end, 0};
}

// ---- AVX2, compiled for that target only and used only when the CPU reports it. ----

#define KELVANE_AVX2 __attribute__((target("avx2,popcnt,bmi")))

KELVANE_AVX2 inline unsigned mask_256(__m256i m) {
  return static_cast<unsigned>(_mm256_movemask_epi8(m));
}

KELVANE_AVX2 inline __m256i load_256(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KELVANE_AVX2 const char* find_byte_avx2(const char* begin, const char* end, char a) {
  if (end - begin < 32) return find_byte_sse2(begin, end, a);
  const __m256i va = _mm256_set1_epi8(a);
  const char* p = begin;
  while (end - p >= 128) {
    const __m256i m0 = _mm256_cmpeq_epi8(load_256(p), va);
    const __m256i m1 = _mm256_cmpeq_epi8(load_256(p + 32), va);
    const __m256i m2 = _mm256_cmpeq_epi8(load_256(p + 64), va);
    const __m256i m3 = _mm256_cmpeq_epi8(load_256(p + 96), va);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
    if (!_mm256_testz_si256(any, any)) {
      unsigned mask = mask_256(m0);
      if (mask) return first_in_mask(p, mask);
      mask = mask_256(m1);
      if (mask) return first_in_mask(p + 32, mask);
      mask = mask_256(m2);
      if (mask) return first_in_mask(p + 64, mask);
      return first_in_mask(p + 96, mask_256(m3));
    }
    p += 128;
  }
  while (end - p >= 32) {
    const unsigned mask = mask_256(_mm256_cmpeq_epi8(load_256(p), va));
    if (mask) return first_in_mask(p, mask);
    p += 32;
  }
  if (p < end) {
    const char* q = end - 32;
    unsigned mask = mask_256(_mm256_cmpeq_epi8(load_256(q), va));
    mask &= ~0u << (p - q);
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

KELVANE_AVX2 inline __m256i match_either_256(const char* p, __m256i va, __m256i vb) {
  const __m256i x = load_256(p);
  return _mm256_or_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(x, vb));
}

KELVANE_AVX2 const char* find_either_avx2(const char* begin, const char* end, char a, char b) {
  if (end - begin < 32) return find_either_sse2(begin, end, a, b);
  const __m256i va = _mm256_set1_epi8(a);
  const __m256i vb = _mm256_set1_epi8(b);
  const char* p = begin;
  while (end - p >= 64) {
    const __m256i m0 = match_either_256(p, va, vb);
    const __m256i m1 = match_either_256(p + 32, va, vb);
    const __m256i any = _mm256_or_si256(m0, m1);
    if (!_mm256_testz_si256(any, any)) {
      const unsigned mask = mask_256(m0);
      if (mask) return first_in_mask(p, mask);
      return first_in_mask(p + 32, mask_256(m1));
    }
    p += 64;
  }
  while (end - p >= 32) {
    const unsigned mask = mask_256(match_either_256(p, va, vb));
    if (mask) return first_in_mask(p, mask);
    p += 32;
  }
  if (p < end) {
    const char* q = end - 32;
    unsigned mask = mask_256(match_either_256(q, va, vb));
    mask &= ~0u << (p - q);
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

KELVANE_AVX2 const char* find_non_ascii_avx2(const char* begin, const char* end) {
  if (end - begin < 32) return find_non_ascii_sse2(begin, end);
  const char* p = begin;
  while (end - p >= 128) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(load_256(p), load_256(p + 32)),
                                        _mm256_or_si256(load_256(p + 64), load_256(p + 96)));
    if (mask_256(any) != 0) {
      for (const char* q = p;; q += 32) {
        const unsigned mask = mask_256(load_256(q));
        if (mask) return first_in_mask(q, mask);
      }
    }
    p += 128;
  }
  while (end - p >= 32) {
    const unsigned mask = mask_256(load_256(p));
    if (mask) return first_in_mask(p, mask);
    p += 32;
  }
  if (p < end) {
    const char* q = end - 32;
    const unsigned mask = mask_256(load_256(q)) & (~0u << (p - q));
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

KELVANE_AVX2 size_t count_byte_avx2(const char* begin, const char* end, char a) {
  if (end - begin < 32) return count_byte_sse2(begin, end, a);
  const __m256i va = _mm256_set1_epi8(a);
  const __m256i zero = _mm256_setzero_si256();
  const char* p = begin;
  size_t total = 0;
  // Per-lane 8-bit counters: at most 4 * 63 = 252 increments before they are summed.
  while (end - p >= 128) {
    __m256i acc0 = zero;
    __m256i acc1 = zero;
    size_t rounds = static_cast<size_t>(end - p) / 128;
    if (rounds > 63) rounds = 63;
    for (size_t r = 0; r < rounds; ++r) {
      acc0 = _mm256_sub_epi8(acc0, _mm256_cmpeq_epi8(load_256(p), va));
      acc1 = _mm256_sub_epi8(acc1, _mm256_cmpeq_epi8(load_256(p + 32), va));
      acc0 = _mm256_sub_epi8(acc0, _mm256_cmpeq_epi8(load_256(p + 64), va));
      acc1 = _mm256_sub_epi8(acc1, _mm256_cmpeq_epi8(load_256(p + 96), va));
      p += 128;
    }
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(acc0, zero), _mm256_sad_epu8(acc1, zero));
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    total += static_cast<size_t>(_mm_cvtsi128_si64(half)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
  }
  while (end - p >= 32) {
    total += static_cast<size_t>(__builtin_popcount(mask_256(_mm256_cmpeq_epi8(load_256(p), va))));
    p += 32;
  }
  if (p < end) {
    const char* q = end - 32;
    unsigned mask = mask_256(_mm256_cmpeq_epi8(load_256(q), va));
    mask &= ~0u << (p - q);
    total += static_cast<size_t>(__builtin_popcount(mask));
  }
  return total;
}

KELVANE_AVX2 inline __m256i match_pair_256(const char* p, const BytePair& pair, __m256i b1,
                                           __m256i f1, __m256i b2, __m256i f2) {
  const __m256i x1 = load_256(p + pair.offset1);
  const __m256i x2 = load_256(p + pair.offset2);
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x1, f1), b1),
                          _mm256_cmpeq_epi8(_mm256_or_si256(x2, f2), b2));
}

KELVANE_AVX2 PairWindow find_pair_window_avx2(const char* begin, const char* end,
                                              const BytePair& pair) {
  if (end - begin < 32) return find_pair_window_sse2(begin, end, pair);
  const __m256i b1 = _mm256_set1_epi8(static_cast<char>(pair.byte1));
  const __m256i f1 = _mm256_set1_epi8(static_cast<char>(pair.fold1));
  const __m256i b2 = _mm256_set1_epi8(static_cast<char>(pair.byte2));
  const __m256i f2 = _mm256_set1_epi8(static_cast<char>(pair.fold2));
  const char* p = begin;
  while (end - p >= 64) {
    const __m256i m0 = match_pair_256(p, pair, b1, f1, b2, f2);
    const __m256i m1 = match_pair_256(p + 32, pair, b1, f1, b2, f2);
    const __m256i any = _mm256_or_si256(m0, m1);
    if (!_mm256_testz_si256(any, any)) {
      return {p, p + 64,
              static_cast<uint64_t>(mask_256(m0)) | (static_cast<uint64_t>(mask_256(m1)) << 32)};
    }
    p += 64;
  }
  if (p < end) {
    // Fewer than 64 candidates remain: one block at p when 32 fit, and one overlapping block
    // ending at `end`, its bits shifted to count from p (overlapping bits agree).
    const char* q = end - 32;
    if (end - p >= 32) {
      const uint64_t mask =
          static_cast<uint64_t>(mask_256(match_pair_256(p, pair, b1, f1, b2, f2))) |
          (static_cast<uint64_t>(mask_256(match_pair_256(q, pair, b1, f1, b2, f2))) << (q - p));
      if (mask) return {p, end, mask};
    } else {
      const uint64_t mask =
          static_cast<uint64_t>(mask_256(match_pair_256(q, pair, b1, f1, b2, f2))) &
          (~uint64_t{0} << (p - q));
      if (mask) return {q, end, mask};
    }
  }
  return {end, end, 0};
}

#endif  // KELVANE_X86

const ByteSearchFunctions kScalar{find_byte_scalar, find_either_scalar, count_byte_scalar,
                                  find_non_ascii_scalar, find_pair_window_scalar};
#if KELVANE_X86
const ByteSearchFunctions kSse2{find_byte_sse2, find_either_sse2, count_byte_sse2,
                                find_non_ascii_sse2, find_pair_window_sse2};
const ByteSearchFunctions kAvx2{find_byte_avx2, find_either_avx2, count_byte_avx2,
                                find_non_ascii_avx2, find_pair_window_avx2};
#endif

bool cpu_has_avx2() {
#if KELVANE_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("bmi");
#else
  return false;
#endif
}

// The plain functions' choice, made once (thread-safe static initialisation).
const ByteSearchFunctions& best() {
  static const ByteSearchFunctions& chosen = byte_search_functions(best_byte_search_level());
  return chosen;
}

}  // namespace

bool byte_search_supported(ByteSearchLevel level) {
  switch (level) {
    case ByteSearchLevel::kScalar:
      return true;
    case ByteSearchLevel::kSse2:
      return KELVANE_X86 != 0;
    case ByteSearchLevel::kAvx2:
      return cpu_has_avx2();
  }
  return false;
}

const ByteSearchFunctions& byte_search_functions(ByteSearchLevel level) {
#if KELVANE_X86
  if (level == ByteSearchLevel::kAvx2) return kAvx2;
  if (level == ByteSearchLevel::kSse2) return kSse2;
#else
  (void)level;
#endif
  return kScalar;
}

ByteSearchLevel best_byte_search_level() {
  static const ByteSearchLevel level = [] {
    if (byte_search_supported(ByteSearchLevel::kAvx2)) return ByteSearchLevel::kAvx2;
    if (byte_search_supported(ByteSearchLevel::kSse2)) return ByteSearchLevel::kSse2;
    return ByteSearchLevel::kScalar;
  }();
  return level;
}

const char* find_byte(const char* begin, const char* end, char a) {
  // glibc's memchr is itself vectorised and chosen per CPU; it is as fast as ours.
  if (begin >= end) return nullptr;
  return static_cast<const char*>(std::memchr(begin, a, static_cast<size_t>(end - begin)));
}

const char* find_either_byte(const char* begin, const char* end, char a, char b) {
  if (begin >= end) return nullptr;
  return best().find_either_byte(begin, end, a, b);
}

const char* find_non_ascii(const char* begin, const char* end) {
  if (begin >= end) return nullptr;
  return best().find_non_ascii(begin, end);
}

size_t count_byte(const char* begin, const char* end, char a) {
  if (begin >= end) return 0;
  return best().count_byte(begin, end, a);
}

PairWindow find_byte_pair_window(const char* begin, const char* end, const BytePair& pair) {
  if (begin >= end) return {end, end, 0};
  return best().find_byte_pair_window(begin, end, pair);
}

const char* find_byte_pair(const char* begin, const char* end, const BytePair& pair) {
  const PairWindow w = find_byte_pair_window(begin, end, pair);
  return w.mask ? w.base + __builtin_ctzll(w.mask) : nullptr;
}

}  // namespace kelvane::platform
