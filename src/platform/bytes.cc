/*
 * Finds or counts bytes in a range [begin, end): one given byte, either of two, a byte outside
 * ASCII, or positions where two bytes at fixed offsets both match. Each job has a scalar version
 * and vector versions, and input too short for one block is passed down to the next narrower
 * version. The functions of one level form a table; the public functions turn away an empty range,
 * then call through the table that best() picks on first use, except find_byte, which relies on
 * memchr. A search without a hit gives null, a pair window a zero mask.
 */
#include "platform/bytes.h"

#include <cstdint>
#include <cstring>

// The vector versions a build has are chosen when it is compiled: x86-64 has SSE2 always and
// AVX2 when the CPU reports it (checked at run time); AArch64 has Advanced SIMD always. Any other
// target has the scalar versions only.
#if defined(__x86_64__)
#include <immintrin.h>
// Defined as 0 or 1 in every build, because byte_search_supported also uses it in an ordinary
// expression, not only in #if.
#define KELVANE_X86 1
#else
#define KELVANE_X86 0
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define KELVANE_NEON 1
#else
#define KELVANE_NEON 0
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
    // Where char is signed, the byte 0xC3 would be -61 and never reach 0x80; the cast compares it
    // as 195.
    if (static_cast<unsigned char>(*p) >= 0x80) return p;
  }
  return nullptr;
}

size_t count_byte_scalar(const char* begin, const char* end, char a) {
  size_t n = 0;
  for (const char* p = begin; p < end; ++p) n += (*p == a);
  return n;
}

// The fold bits are set in the input byte before it is compared: fold 0x20 with byte 'k' (0x6B)
// accepts 'k' and also 'K' (0x4B | 0x20 = 0x6B), while fold 0 demands the exact byte. The pair's
// own byte must already contain its fold bits, or nothing can match it.
inline bool pair_at(const unsigned char* p, const BytePair& pair) {
  return (p[pair.offset1] | pair.fold1) == pair.byte1 &&
         (p[pair.offset2] | pair.fold2) == pair.byte2;
}

// The range bounds the candidate positions, not the bytes read: the last candidate, end - 1, is
// still read at both offsets, so those bytes must be readable. It skips to the first match, then
// records that candidate and up to 63 after it, bit i standing for base + i. With 200 candidates
// and pairs at 70 and 100, the window runs from 70 to 134 and has bits 0 and 30 set.
PairWindow find_pair_window_scalar(const char* begin, const char* end, const BytePair& pair) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  while (p < e && !pair_at(p, pair)) ++p;
  if (p == e) return {end, end, 0};
  // The window is cut at 64 candidates because the mask has one bit for each.
  const auto* stop = e - p > 64 ? p + 64 : e;
  uint64_t mask = 0;
  for (const auto* q = p; q < stop; ++q) {
    // The shift can be as large as 63, so the 1 must be 64 bits wide before it is shifted.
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
  // Bit i of the mask belongs to byte i of the block, so the lowest set bit is the first hit in
  // memory order. The mask must not be zero: __builtin_ctz(0) is undefined.
  return base + __builtin_ctz(mask);
}

// Takes 64 bytes per step while it can, then at most three single blocks, then the overlapping
// tail. Positions are visited in ascending order throughout, which is what makes the first hit
// seen the first in the range.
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
    // The four results are merged so that a stretch without a hit costs one test and branch per 64
    // bytes; which block matched is worked out only after a hit.
    const __m128i any = _mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3));
    if (_mm_movemask_epi8(any) != 0) {
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m0));
      if (mask) return first_in_mask(p, mask);
      mask = static_cast<unsigned>(_mm_movemask_epi8(m1));
      if (mask) return first_in_mask(p + 16, mask);
      mask = static_cast<unsigned>(_mm_movemask_epi8(m2));
      if (mask) return first_in_mask(p + 32, mask);
      // The merged test was nonzero and the first three blocks were empty, so the hit is in this
      // one and its mask cannot be zero.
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
    // Starts at or after begin, since inputs under 16 bytes left at the top.
    const char* q = end - 16;
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), va)));
    // Here p - q lies between 1 and 15. For 20 bytes, p is at 16 and q at 4: the shift by 12
    // leaves bits 12 to 15, which are bytes 16 to 19.
    mask &= ~0u << (p - q);
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

inline __m128i match_either_128(const char* p, __m128i va, __m128i vb) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb));
}

// Same course as find_byte_sse2, with 32 bytes per step since each block needs two comparisons.
// Equal `a` and `b` are fine: the two results then coincide.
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
    // The raw bytes can be merged without comparing them first, because only the top bits count
    // and OR keeps a top bit set in any of the four.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(x0, x1), _mm_or_si128(x2, x3))) != 0) {
      // Needs no end condition: the merged test showed a top bit in one of the four blocks, so the
      // loop returns at p + 48 at the latest.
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

// Long input is counted in vector lanes, up to 63 rounds of 64 bytes at a time, and the lanes are
// then added to the total. What is left goes through the bit masks, where each hit is one set bit.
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
    // A 64th round could bring a lane to 256, which wraps to 0 and would lose those hits.
    if (rounds > 63) rounds = 63;
    for (size_t r = 0; r < rounds; ++r) {
      // A match is 0xFF, which is -1 in an 8-bit lane, so subtracting the comparison adds one to
      // the lane of each hit.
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
    // The sum of absolute differences from zero adds up each group of eight lanes into a 64-bit
    // half, so nothing overflows: a half holds at most 8 * 252 = 2016. The two halves are then
    // added to the total.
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
    // In the searches the bytes before p are known to hold no hit; here they may hold hits already
    // in the total, and without this mask those would be counted twice.
    mask &= ~0u << (p - q);
    total += static_cast<size_t>(__builtin_popcount(mask));
  }
  return total;
}

// Tests 16 candidates at once by loading the block twice, once shifted by each offset, so lane i
// of both loads belongs to candidate p + i. The fold and compare steps are those of pair_at.
inline __m128i match_pair_128(const char* p, const BytePair& pair, __m128i b1, __m128i f1,
                              __m128i b2, __m128i f2) {
  const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pair.offset1));
  const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pair.offset2));
  return _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x1, f1), b1),
                       _mm_cmpeq_epi8(_mm_or_si128(x2, f2), b2));
}

// Returns the first block, or group of four blocks, that holds a candidate, so the window's length
// and base depend on the level and on where the hit falls; only the bits tell where the pairs are.
// Each block lies within the candidate range, so the loads reach no further than the scalar
// version's last reads.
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
    // Each 16-bit block mask is moved to its place among the 64 candidates: lane 5 of the third
    // block becomes bit 32 + 5 = 37.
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
    // The base is q, which lies before p, because the bits count from q; the bits of the
    // candidates between q and p have been cleared.
    if (mask) return {q, end, mask};
  }
  return {end, end, 0};
}

// ---- AVX2, compiled for that target only and used only when the CPU reports it. ----

#define KELVANE_AVX2 __attribute__((target("avx2,popcnt,bmi")))

// The cast to unsigned matters to callers that widen the result to 64 bits: a hit in lane 31 makes
// the int negative, and widening it directly would set the upper 32 bits too.
KELVANE_AVX2 inline unsigned mask_256(__m256i m) {
  return static_cast<unsigned>(_mm256_movemask_epi8(m));
}

KELVANE_AVX2 inline __m256i load_256(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Mirrors find_byte_sse2 with blocks twice as wide. Inputs of 16 to 31 bytes are left to that
// function, and shorter ones end up in the scalar loop.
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
    // testz of a value with itself is nonzero just when all its bits are zero, so the negation
    // means that some lane matched.
    if (!_mm256_testz_si256(any, any)) {
      unsigned mask = mask_256(m0);
      if (mask) return first_in_mask(p, mask);
      mask = mask_256(m1);
      if (mask) return first_in_mask(p + 32, mask);
      mask = mask_256(m2);
      if (mask) return first_in_mask(p + 64, mask);
      // Reached only when the hit is in the fourth block, so the mask is not zero.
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
    // Now p - q lies between 1 and 31, so the shift stays below the width of unsigned, where it
    // would be undefined.
    mask &= ~0u << (p - q);
    if (mask) return first_in_mask(q, mask);
  }
  return nullptr;
}

KELVANE_AVX2 inline __m256i match_either_256(const char* p, __m256i va, __m256i vb) {
  const __m256i x = load_256(p);
  return _mm256_or_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(x, vb));
}

// The wide form of find_either_sse2, to which it passes inputs under 32 bytes.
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
      // Ends without a bound for the same reason as in the SSE2 version: one of the four blocks is
      // known to have a top bit set.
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

// Uses the counting scheme of count_byte_sse2 with two accumulators. Each takes two of the four
// blocks of a round, so a lane stands at 126 at most when the 63 rounds are over.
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
    // Each accumulator gives four 64-bit sums, which are added lane by lane; the upper 128 bits
    // are then folded onto the lower, and the last two sums are added as scalars.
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
    // Clears the bytes before p, which the loops above have already counted.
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

// Works in windows of 64 candidates. Unlike the SSE2 version it has no loop for single blocks: the
// rest, 1 to 63 candidates, is settled in one step below and gives at most one window.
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
      // The second block's lanes become bits 32 to 63, so the window reads as one run of 64
      // candidates from p.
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
      // With 40 candidates left, q is p + 8: the first block gives bits 0 to 31 and the second,
      // shifted by 8, bits 8 to 39. Candidates 8 to 31 are tested twice with the same result, so
      // OR is enough. With exactly 32 left, q equals p and both blocks are the same.
      const uint64_t mask =
          static_cast<uint64_t>(mask_256(match_pair_256(p, pair, b1, f1, b2, f2))) |
          (static_cast<uint64_t>(mask_256(match_pair_256(q, pair, b1, f1, b2, f2))) << (q - p));
      if (mask) return {p, end, mask};
    } else {
      // Fewer than 32 are left, so q lies before p; the bits count from q and those below p - q,
      // already examined, are cleared.
      const uint64_t mask =
          static_cast<uint64_t>(mask_256(match_pair_256(q, pair, b1, f1, b2, f2))) &
          (~uint64_t{0} << (p - q));
      if (mask) return {q, end, mask};
    }
  }
  return {end, end, 0};
}

#endif  // KELVANE_X86

#if KELVANE_NEON

// ---- Advanced SIMD (always present on AArch64). ----
// The same block structure as the SSE2 versions. AArch64 has no instruction that gathers one
// bit per byte; a comparison result is narrowed instead to 4 bits per byte (a 64-bit "nibble
// mask"), whose lowest set bit divided by 4 is the offset of the first hit.

inline uint64_t nibble_mask(uint8x16_t m) {
  // Shifting each 16-bit lane right by 4 and keeping its low byte takes four bits from each of its
  // two bytes. This works only on comparison results, whose bytes are 0x00 or 0xFF; other bytes
  // would leave partly filled nibbles.
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
}

// A first hit in byte 5 sets bits 20 to 23, so the count of trailing zeros is 20 and the shift by
// 2 gives 5. As with first_in_mask, the mask must not be zero.
inline const char* first_in_nibbles(const char* base, uint64_t mask) {
  return base + (__builtin_ctzll(mask) >> 2);
}

// The bits of the bytes of [0, n) of a 16-byte block in a nibble mask, n in [0, 16].
inline uint64_t nibbles_from(size_t n) { return n >= 16 ? 0 : ~uint64_t{0} << (4 * n); }

inline uint8x16_t load_128(const char* p) { return vld1q_u8(reinterpret_cast<const uint8_t*>(p)); }

// The largest lane is nonzero just when some lane is, which makes this the cheap test before a
// mask is built.
inline bool any_set(uint8x16_t m) { return vmaxvq_u8(m) != 0; }

// Follows find_byte_sse2 step by step; only the way a hit becomes an offset differs.
const char* find_byte_neon(const char* begin, const char* end, char a) {
  if (end - begin < 16) return find_byte_scalar(begin, end, a);
  const uint8x16_t va = vdupq_n_u8(static_cast<uint8_t>(a));
  const char* p = begin;
  while (end - p >= 64) {
    const uint8x16_t m0 = vceqq_u8(load_128(p), va);
    const uint8x16_t m1 = vceqq_u8(load_128(p + 16), va);
    const uint8x16_t m2 = vceqq_u8(load_128(p + 32), va);
    const uint8x16_t m3 = vceqq_u8(load_128(p + 48), va);
    if (any_set(vorrq_u8(vorrq_u8(m0, m1), vorrq_u8(m2, m3)))) {
      uint64_t mask = nibble_mask(m0);
      if (mask) return first_in_nibbles(p, mask);
      mask = nibble_mask(m1);
      if (mask) return first_in_nibbles(p + 16, mask);
      mask = nibble_mask(m2);
      if (mask) return first_in_nibbles(p + 32, mask);
      // The merged test passed and three blocks were empty, so this mask has a bit set.
      return first_in_nibbles(p + 48, nibble_mask(m3));
    }
    p += 64;
  }
  while (end - p >= 16) {
    const uint64_t mask = nibble_mask(vceqq_u8(load_128(p), va));
    if (mask) return first_in_nibbles(p, mask);
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    // As in the SSE2 tail, p - q is 1 to 15; nibbles_from turns that count of bytes into a shift
    // four times as large.
    const uint64_t mask = nibble_mask(vceqq_u8(load_128(q), va)) & nibbles_from(p - q);
    if (mask) return first_in_nibbles(q, mask);
  }
  return nullptr;
}

inline uint8x16_t match_either_neon(const char* p, uint8x16_t va, uint8x16_t vb) {
  const uint8x16_t x = load_128(p);
  return vorrq_u8(vceqq_u8(x, va), vceqq_u8(x, vb));
}

const char* find_either_neon(const char* begin, const char* end, char a, char b) {
  if (end - begin < 16) return find_either_scalar(begin, end, a, b);
  const uint8x16_t va = vdupq_n_u8(static_cast<uint8_t>(a));
  const uint8x16_t vb = vdupq_n_u8(static_cast<uint8_t>(b));
  const char* p = begin;
  while (end - p >= 32) {
    const uint8x16_t m0 = match_either_neon(p, va, vb);
    const uint8x16_t m1 = match_either_neon(p + 16, va, vb);
    if (any_set(vorrq_u8(m0, m1))) {
      const uint64_t mask = nibble_mask(m0);
      if (mask) return first_in_nibbles(p, mask);
      return first_in_nibbles(p + 16, nibble_mask(m1));
    }
    p += 32;
  }
  while (end - p >= 16) {
    const uint64_t mask = nibble_mask(match_either_neon(p, va, vb));
    if (mask) return first_in_nibbles(p, mask);
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    const uint64_t mask = nibble_mask(match_either_neon(q, va, vb)) & nibbles_from(p - q);
    if (mask) return first_in_nibbles(q, mask);
  }
  return nullptr;
}

// A byte outside ASCII is one whose top bit is set: a signed comparison with zero.
inline uint8x16_t high_bytes_neon(const char* p) {
  return vcltzq_s8(vreinterpretq_s8_u8(load_128(p)));
}

const char* find_non_ascii_neon(const char* begin, const char* end) {
  if (end - begin < 16) return find_non_ascii_scalar(begin, end);
  const char* p = begin;
  while (end - p >= 64) {
    const uint8x16_t any = vorrq_u8(vorrq_u8(load_128(p), load_128(p + 16)),
                                    vorrq_u8(load_128(p + 32), load_128(p + 48)));
    // any_set would not do here: ordinary ASCII bytes are nonzero as well. The OR of the blocks
    // reaches 0x80 in a lane only if one of its bytes had the top bit set.
    if (vmaxvq_u8(any) >= 0x80) {
      // The test above guarantees a hit in one of the four blocks, so this loop returns before it
      // leaves them.
      for (const char* q = p;; q += 16) {
        const uint64_t mask = nibble_mask(high_bytes_neon(q));
        if (mask) return first_in_nibbles(q, mask);
      }
    }
    p += 64;
  }
  while (end - p >= 16) {
    const uint64_t mask = nibble_mask(high_bytes_neon(p));
    if (mask) return first_in_nibbles(p, mask);
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    const uint64_t mask = nibble_mask(high_bytes_neon(q)) & nibbles_from(p - q);
    if (mask) return first_in_nibbles(q, mask);
  }
  return nullptr;
}

size_t count_byte_neon(const char* begin, const char* end, char a) {
  if (end - begin < 16) return count_byte_scalar(begin, end, a);
  const uint8x16_t va = vdupq_n_u8(static_cast<uint8_t>(a));
  const char* p = begin;
  size_t total = 0;
  // Per-lane 8-bit counters: at most 4 * 63 = 252 increments before they are summed.
  while (end - p >= 64) {
    uint8x16_t acc = vdupq_n_u8(0);
    size_t rounds = static_cast<size_t>(end - p) / 64;
    if (rounds > 63) rounds = 63;
    for (size_t r = 0; r < rounds; ++r) {
      // Subtracting 0xFF adds one to the lane, as in the SSE2 version.
      acc = vsubq_u8(acc, vceqq_u8(load_128(p), va));
      acc = vsubq_u8(acc, vceqq_u8(load_128(p + 16), va));
      acc = vsubq_u8(acc, vceqq_u8(load_128(p + 32), va));
      acc = vsubq_u8(acc, vceqq_u8(load_128(p + 48), va));
      p += 64;
    }
    // The widening sum is needed: 16 lanes of up to 252 can add up to 4032, far more than 8 bits
    // hold.
    total += vaddlvq_u8(acc);
  }
  while (end - p >= 16) {
    // Each hit is 0xFF; shifted down to 1 and summed across the lanes.
    total += vaddvq_u8(vshrq_n_u8(vceqq_u8(load_128(p), va), 7));
    p += 16;
  }
  if (p < end) {
    const char* q = end - 16;
    const uint64_t mask = nibble_mask(vceqq_u8(load_128(q), va)) & nibbles_from(p - q);
    // Each hit fills a whole nibble, so the number of set bits is four times the number of hits.
    // The bytes before p are masked off because they have been counted already.
    total += static_cast<size_t>(__builtin_popcountll(mask)) / 4;
  }
  return total;
}

// Lane i tells whether candidate p + i matches at both offsets, with the folding of pair_at.
inline uint8x16_t match_pair_neon(const char* p, const BytePair& pair, uint8x16_t b1, uint8x16_t f1,
                                  uint8x16_t b2, uint8x16_t f2) {
  const uint8x16_t x1 = load_128(p + pair.offset1);
  const uint8x16_t x2 = load_128(p + pair.offset2);
  return vandq_u8(vceqq_u8(vorrq_u8(x1, f1), b1), vceqq_u8(vorrq_u8(x2, f2), b2));
}

// One bit per byte: each byte's bit of its place in its group of 8, the groups summed.
constexpr uint8_t kBitOfLane[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};

// Every lane that matched keeps its own bit of its group of eight, so each half sums to at most
// 255 and no carry disturbs a neighbour. A hit in lane 10 leaves 4 in the upper half, and 4 << 8
// is bit 10.
inline uint64_t bit_mask_16(uint8x16_t m, uint8x16_t bits) {
  const uint8x16_t t = vandq_u8(m, bits);
  return static_cast<uint64_t>(vaddv_u8(vget_low_u8(t))) |
         (static_cast<uint64_t>(vaddv_u8(vget_high_u8(t))) << 8);
}

// Three rounds of pairwise addition shrink 64 bytes to 8, each the sum of eight neighbouring lanes
// with distinct bits, and order is kept. A hit in lane 10 of m1, candidate 26, is the value 4 in
// byte 3 of the result: bit 3 * 8 + 2 = 26.
inline uint64_t bit_mask_64(uint8x16_t m0, uint8x16_t m1, uint8x16_t m2, uint8x16_t m3,
                            uint8x16_t bits) {
  const uint8x16_t s0 = vpaddq_u8(vandq_u8(m0, bits), vandq_u8(m1, bits));
  const uint8x16_t s1 = vpaddq_u8(vandq_u8(m2, bits), vandq_u8(m3, bits));
  const uint8x16_t s2 = vpaddq_u8(s0, s1);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s2, s2)), 0);
}

// Builds masks with one bit per candidate instead of the nibble masks used above, since a window
// must carry up to 64 candidates in 64 bits, in the same form as at the other levels.
PairWindow find_pair_window_neon(const char* begin, const char* end, const BytePair& pair) {
  if (end - begin < 16) return find_pair_window_scalar(begin, end, pair);
  const uint8x16_t b1 = vdupq_n_u8(pair.byte1);
  const uint8x16_t f1 = vdupq_n_u8(pair.fold1);
  const uint8x16_t b2 = vdupq_n_u8(pair.byte2);
  const uint8x16_t f2 = vdupq_n_u8(pair.fold2);
  const uint8x16_t bits = vld1q_u8(kBitOfLane);
  const char* p = begin;
  while (end - p >= 64) {
    const uint8x16_t m0 = match_pair_neon(p, pair, b1, f1, b2, f2);
    const uint8x16_t m1 = match_pair_neon(p + 16, pair, b1, f1, b2, f2);
    const uint8x16_t m2 = match_pair_neon(p + 32, pair, b1, f1, b2, f2);
    const uint8x16_t m3 = match_pair_neon(p + 48, pair, b1, f1, b2, f2);
    if (any_set(vorrq_u8(vorrq_u8(m0, m1), vorrq_u8(m2, m3)))) {
      return {p, p + 64, bit_mask_64(m0, m1, m2, m3, bits)};
    }
    p += 64;
  }
  while (end - p >= 16) {
    const uint64_t mask = bit_mask_16(match_pair_neon(p, pair, b1, f1, b2, f2), bits);
    if (mask) return {p, p + 16, mask};
    p += 16;
  }
  if (p < end) {
    // One overlapping block ending at `end`; its candidates before p were already examined.
    const char* q = end - 16;
    const uint64_t mask =
        bit_mask_16(match_pair_neon(q, pair, b1, f1, b2, f2), bits) & (~uint64_t{0} << (p - q));
    if (mask) return {q, end, mask};
  }
  return {end, end, 0};
}

#endif  // KELVANE_NEON

// The initialisers go by position, so each table has to list its functions in this same order.
const ByteSearchFunctions kScalar{find_byte_scalar, find_either_scalar, count_byte_scalar,
                                  find_non_ascii_scalar, find_pair_window_scalar};
#if KELVANE_X86
const ByteSearchFunctions kSse2{find_byte_sse2, find_either_sse2, count_byte_sse2,
                                find_non_ascii_sse2, find_pair_window_sse2};
const ByteSearchFunctions kAvx2{find_byte_avx2, find_either_avx2, count_byte_avx2,
                                find_non_ascii_avx2, find_pair_window_avx2};
#endif
#if KELVANE_NEON
const ByteSearchFunctions kNeon{find_byte_neon, find_either_neon, count_byte_neon,
                                find_non_ascii_neon, find_pair_window_neon};
#endif

// Asks for all three features named in KELVANE_AVX2, because the compiler may use instructions of
// any of them in the functions marked with it.
bool cpu_has_avx2() {
#if KELVANE_X86
  // Fills in the CPU data that the checks below read, in case this runs before the runtime's own
  // start-up code has done so; calling it again does no harm.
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

// Tells whether the level was built in and, for AVX2, whether this CPU can run it; the scalar
// level is available everywhere.
bool byte_search_supported(ByteSearchLevel level) {
  switch (level) {
    case ByteSearchLevel::kScalar:
      return true;
    case ByteSearchLevel::kSse2:
      return KELVANE_X86 != 0;
    case ByteSearchLevel::kAvx2:
      return cpu_has_avx2();
    case ByteSearchLevel::kNeon:
      return KELVANE_NEON != 0;
  }
  // Reached only by a value that is none of the enumerators.
  return false;
}

// Checks what was built, not what the CPU can do: asking for AVX2 on an x86-64 CPU without it
// still returns that table, and calling its functions could stop the program with an illegal
// instruction. Ask byte_search_supported first.
const ByteSearchFunctions& byte_search_functions(ByteSearchLevel level) {
#if KELVANE_X86
  if (level == ByteSearchLevel::kAvx2) return kAvx2;
  if (level == ByteSearchLevel::kSse2) return kSse2;
#endif
#if KELVANE_NEON
  if (level == ByteSearchLevel::kNeon) return kNeon;
#endif
  (void)level;
  // A level that this build does not have gets the scalar table, so the result can be used for any
  // argument.
  return kScalar;
}

// The probing runs once, on the first call, and later calls return the stored level.
ByteSearchLevel best_byte_search_level() {
  static const ByteSearchLevel level = [] {
    // The order decides: a CPU with AVX2 also has SSE2, so the wider level has to be asked about
    // first.
    if (byte_search_supported(ByteSearchLevel::kAvx2)) return ByteSearchLevel::kAvx2;
    if (byte_search_supported(ByteSearchLevel::kSse2)) return ByteSearchLevel::kSse2;
    if (byte_search_supported(ByteSearchLevel::kNeon)) return ByteSearchLevel::kNeon;
    return ByteSearchLevel::kScalar;
  }();
  return level;
}

const char* find_byte(const char* begin, const char* end, char a) {
  // glibc's memchr is itself vectorised and chosen per CPU; it is as fast as ours.
  if (begin >= end) return nullptr;
  // memchr converts the value to unsigned char, so a negative `a` still finds its byte. The check
  // above keeps a reversed range from becoming a huge length here.
  return static_cast<const char*>(std::memchr(begin, a, static_cast<size_t>(end - begin)));
}

// An empty or reversed range returns null before any table is chosen or pointer read, as in the
// functions below.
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

// A zero mask means that no candidate in the whole range matches, not just in one window.
// Otherwise bit i marks a match at base + i, and candidates from begin up to the window's end that
// have no bit set do not match. To find later pairs, call again with the window's end as begin.
PairWindow find_byte_pair_window(const char* begin, const char* end, const BytePair& pair) {
  if (begin >= end) return {end, end, 0};
  return best().find_byte_pair_window(begin, end, pair);
}

// The lowest bit of the first window is the first pair of the range, since windows are found in
// ascending order: base 64 with mask 0b101000 gives 64 + 3 = 67.
const char* find_byte_pair(const char* begin, const char* end, const BytePair& pair) {
  const PairWindow w = find_byte_pair_window(begin, end, pair);
  return w.mask ? w.base + __builtin_ctzll(w.mask) : nullptr;
}

}  // namespace kelvane::platform
