#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kelvane::platform {
namespace {

struct Level {
  ByteSearchLevel level;
  const char* name;
};

std::vector<Level> supported_levels() {
  std::vector<Level> out;
  for (Level l : {Level{ByteSearchLevel::kScalar, "scalar"}, Level{ByteSearchLevel::kSse2, "sse2"},
                  Level{ByteSearchLevel::kAvx2, "avx2"}, Level{ByteSearchLevel::kNeon, "neon"}}) {
    if (byte_search_supported(l.level)) out.push_back(l);
  }
  return out;
}

// Straightforward reference answers as offsets (-1 for none).
long ref_find(const std::string& s, size_t from, size_t to, char a) {
  for (size_t i = from; i < to; ++i) {
    if (s[i] == a) return static_cast<long>(i);
  }
  return -1;
}
long ref_find2(const std::string& s, size_t from, size_t to, char a, char b) {
  for (size_t i = from; i < to; ++i) {
    if (s[i] == a || s[i] == b) return static_cast<long>(i);
  }
  return -1;
}
long ref_non_ascii(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return static_cast<long>(i);
  }
  return -1;
}
size_t ref_count(const std::string& s, size_t from, size_t to, char a) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += (s[i] == a);
  return n;
}

long offset(const char* hit, const char* base) { return hit ? hit - base : -1; }

// Checks every version (and the dispatching functions) on the range [from, to) of `s`.
void check_range(const std::string& s, size_t from, size_t to, char a, char b) {
  const char* base = s.data();
  const long want1 = ref_find(s, from, to, a);
  const long want2 = ref_find2(s, from, to, a, b);
  const size_t want_count = ref_count(s, from, to, a);
  const long want_high = ref_non_ascii(s, from, to);
  for (const Level& l : supported_levels()) {
    const ByteSearchFunctions& f = byte_search_functions(l.level);
    SCOPED_TRACE(testing::Message() << l.name << " from=" << from << " to=" << to);
    ASSERT_EQ(offset(f.find_byte(base + from, base + to, a), base), want1);
    ASSERT_EQ(offset(f.find_either_byte(base + from, base + to, a, b), base), want2);
    ASSERT_EQ(f.count_byte(base + from, base + to, a), want_count);
    ASSERT_EQ(offset(f.find_non_ascii(base + from, base + to), base), want_high);
  }
  ASSERT_EQ(offset(find_byte(base + from, base + to, a), base), want1);
  ASSERT_EQ(offset(find_either_byte(base + from, base + to, a, b), base), want2);
  ASSERT_EQ(count_byte(base + from, base + to, a), want_count);
  ASSERT_EQ(offset(find_non_ascii(base + from, base + to), base), want_high);
}

TEST(Bytes, BestLevelIsSupported) {
  EXPECT_TRUE(byte_search_supported(best_byte_search_level()));
  EXPECT_TRUE(byte_search_supported(ByteSearchLevel::kScalar));
  // The vector version each architecture always has is the one the plain functions use.
#if defined(__aarch64__)
  EXPECT_EQ(best_byte_search_level(), ByteSearchLevel::kNeon);
#elif defined(__x86_64__)
  EXPECT_NE(best_byte_search_level(), ByteSearchLevel::kScalar);
#endif
}

// Every alignment, every length up to several vector widths, and the sought byte at each
// position in turn (first, last, middle, absent), with high-bit bytes that must not confuse
// signed comparisons (and that the search for a byte outside ASCII must find, 0x80 and 0xFF
// being its edges; 0x7F beside them must not be taken).
TEST(Bytes, EveryVersionAgreesAtEveryAlignmentAndLength) {
  const std::vector<std::pair<char, char>> pairs = {{'\n', '\r'},     {'\0', 'x'}, {'\xff', '\x80'},
                                                    {'\x80', '\x7f'}, {'a', 'A'},  {'z', 'z'}};
  for (auto [a, b] : pairs) {
    for (size_t len = 0; len <= 200; ++len) {
      for (size_t align = 0; align < 33; align += (len > 70 ? 8 : 1)) {
        std::string s(align + len + 40, '.');  // guard bytes after the range stay '.'
        const size_t from = align, to = align + len;
        check_range(s, from, to, a, b);  // absent
        if (len == 0) continue;
        for (size_t pos : {size_t{0}, len - 1, len / 2}) {
          std::string t = s;
          t[from + pos] = a;
          check_range(t, from, to, a, b);
          t[from + pos] = b;
          check_range(t, from, to, a, b);
        }
        // A sought byte just outside the range must not be seen.
        std::string u = s;
        u[to] = a;
        if (from > 0) u[from - 1] = b;
        check_range(u, from, to, a, b);
      }
    }
  }
}

TEST(Bytes, EveryVersionAgreesOnRandomBuffers) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    const size_t len = rng() % (round < 300 ? 600 : 70000);
    std::string s(len, '\0');
    // Small alphabets give dense hits; some rounds use all 256 byte values.
    const unsigned alphabet = (round % 3 == 0) ? 256 : 3 + rng() % 20;
    for (char& c : s) c = static_cast<char>(rng() % alphabet);
    const size_t from = len ? rng() % (len + 1) : 0;
    const size_t to = from + (len - from ? rng() % (len - from + 1) : 0);
    check_range(s, from, to, static_cast<char>(rng() % alphabet),
                static_cast<char>(rng() % alphabet));
    check_range(s, 0, len, static_cast<char>(1), static_cast<char>(2));
  }
}

// Counts large enough to overflow 8-bit lane counters if they were not summed in time.
TEST(Bytes, CountOfLongRunsOfTheSameByte) {
  for (size_t len : {size_t{255 * 32}, size_t{256 * 32 + 7}, size_t{100000}, size_t{1 << 20}}) {
    std::string s(len, '\n');
    check_range(s, 0, len, '\n', 'x');
    check_range(s, 3, len - 5, '\n', 'x');
  }
}

long ref_pair(const std::string& s, size_t from, size_t to, const BytePair& pair) {
  for (size_t i = from; i < to; ++i) {
    if ((static_cast<unsigned char>(s[i + pair.offset1]) | pair.fold1) == pair.byte1 &&
        (static_cast<unsigned char>(s[i + pair.offset2]) | pair.fold2) == pair.byte2) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// The pair search reads only up to the last candidate plus the larger offset; random text
// over a small alphabet of letters in both cases gives many partial and full pair hits.
TEST(Bytes, PairSearchAgreesOnEveryVersion) {
  std::mt19937 rng(4242);
  const char alphabet[] = "aAbBzZ\n\xff.";
  for (int round = 0; round < 3000; ++round) {
    const size_t len = rng() % (round < 2500 ? 200 : 5000);
    std::string s(len, '.');
    for (char& c : s) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    BytePair pair;
    pair.offset1 = rng() % 6;
    pair.offset2 = rng() % 6;
    const bool fold = rng() % 2;
    pair.byte1 = static_cast<unsigned char>(alphabet[rng() % 6] | (fold ? 0x20 : 0));
    pair.fold1 = fold ? 0x20 : 0;
    pair.byte2 = static_cast<unsigned char>(alphabet[rng() % (sizeof(alphabet) - 1)]);
    pair.fold2 = 0;
    const size_t reach = std::max(pair.offset1, pair.offset2);
    if (len <= reach) continue;
    const size_t end = len - reach;  // the last candidate still has both bytes inside
    const size_t from = rng() % (end + 1);
    std::vector<long> want;
    for (long at = ref_pair(s, from, end, pair); at >= 0;
         at = ref_pair(s, static_cast<size_t>(at) + 1, end, pair)) {
      want.push_back(at);
    }
    // A copy of exactly the readable bytes, so reading past them is caught by sanitizers.
    const std::unique_ptr<char[]> exact(new char[len]);
    std::copy(s.begin(), s.end(), exact.get());
    const char* base = exact.get();
    for (const Level& l : supported_levels()) {
      SCOPED_TRACE(l.name);
      // Walking window after window yields every hit once, in order.
      std::vector<long> got;
      for (const char* p = base + from; p < base + end;) {
        const PairWindow w =
            byte_search_functions(l.level).find_byte_pair_window(p, base + end, pair);
        ASSERT_LE(w.next, base + end);
        if (w.mask == 0) break;
        ASSERT_LE(w.next - w.base, 64);
        ASSERT_GT(w.next, p);
        for (uint64_t m = w.mask; m; m &= m - 1) got.push_back(w.base - base + __builtin_ctzll(m));
        p = w.next;
      }
      ASSERT_EQ(got, want);
    }
    ASSERT_EQ(offset(find_byte_pair(base + from, base + end, pair), base),
              want.empty() ? -1 : want[0]);
  }
}

}  // namespace
}  // namespace kelvane::platform
