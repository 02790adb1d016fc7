// The index's conditions are necessary: whatever a pattern matches, the condition derived from
// it lets through the filter of the matched text (false positives are allowed, misses never).
#include "trigram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../regex_cases.h"
#include "literal.h"
#include "regex_search.h"

namespace kelvane::mcp {
namespace {

bool passes(const TrigramCondition& condition, std::string_view text) {
  TrigramScratch scratch;
  return condition.may_match(TrigramFilter::build(text, scratch));
}

// Every matched span of every case of the dialect's shared table passes its condition, both
// the whole text and the span alone.
TEST(TrigramCondition, EveryRegexMatchOfTheSharedTablePasses) {
  size_t checked = 0;
  std::vector<regex_cases::RegexCase> all(std::begin(regex_cases::kDialectVectors),
                                          std::end(regex_cases::kDialectVectors));
  all.insert(all.end(), std::begin(regex_cases::kUnicodeCases),
             std::end(regex_cases::kUnicodeCases));
  {
    for (const regex_cases::RegexCase& c : all) {
      if (regex_cases::expects_error(c)) continue;
      const TrigramCondition condition = condition_for(c.pattern, true, !c.case_insensitive);
      for (const auto& [start, end] : regex_cases::expected_spans(c)) {
        if (start == end) continue;
        EXPECT_TRUE(passes(condition, c.text)) << c.id;
        EXPECT_TRUE(passes(condition, c.text.substr(start, end - start))) << c.id;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 50u);
}

struct Case {
  std::string_view pattern;
  bool regex;
  bool case_sensitive;
  std::string_view text;
  bool matches;  // whether the search finds the pattern in the text
};

// Matches always pass; texts that lack a required part are ruled out (these are the cases the
// index exists for); parts that give no condition rule nothing out.
TEST(TrigramCondition, TableOfPatterns) {
  const Case cases[] = {
      {"kmalloc_array", false, false, "p = KMALLOC_ARRAY(n);", true},
      {"kmalloc_array", false, false, "p = kmalloc(n); q = x_array;", false},
      {"Kmalloc", false, true, "Kmalloc", true},
      {"abc", false, true, "xxabxcx", false},
      {"ab", false, true, "zzz", true},  // too short to rule anything out
      {"\xEF\xBF\xBD!!", false, true, "zzz", true},
      {"sched_[a-z]+_fair", true, true, "sched_entity_fair", true},
      {"sched_[a-z]+_fair", true, true, "sched_entity and not it", false},
      {"sched_[a-z]+_fair", true, true, "x_fair only", false},
      {"(?i)kelvin", true, true,
       "\xE2\x84\xAA"
       "elvin",
       true},  // U+212A KELVIN SIGN
      {"kelvin", true, false,
       "\xE2\x84\xAA"
       "ELVIN",
       true},
      {"sss", true, false, "\xC5\xBF\xC5\xBF\xC5\xBF", true},  // U+017F LONG S
      {"foo|barbaz", true, true, "a foo", true},
      {"foo|barbaz", true, true, "a bar", false},
      {"\\w+", true, true, "zzz", true},
      {"a.c", true, true, "zzz", true},
      {"struct\\s+bpf_prog_aux\\b", true, true, "struct  bpf_prog_aux x", true},
      {"struct\\s+bpf_prog_aux\\b", true, true, "struct bpf_prog", false},
      {"(abc)+def", true, true, "abcabcdef", true},
      {"(abc)*def", true, true, "def", true},
      {"x(?:yz|wv)q", true, true, "xwvq", true},
  };
  for (const Case& c : cases) {
    const TrigramCondition condition = condition_for(c.pattern, c.regex, c.case_sensitive);
    if (c.matches) {
      EXPECT_TRUE(passes(condition, c.text)) << c.pattern << " / " << c.text;
    } else {
      EXPECT_FALSE(passes(condition, c.text)) << c.pattern << " / " << c.text;
    }
  }
}

// The literal matcher's own verdict agrees: whatever it finds passes the condition, in both
// case rules, on texts with every ASCII case mix of the needle.
TEST(TrigramCondition, LiteralMatcherFindingsPass) {
  const std::string_view texts[] = {"Hello World", "hELLO wORLD", "HELLO WORLD", "hello world"};
  for (bool sensitive : {true, false}) {
    for (std::string_view pattern : {"hello world", "Hello", "LO WO"}) {
      std::string needle(pattern);
      if (!sensitive) {
        for (char& ch : needle) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      }
      const LiteralMatcher m = LiteralMatcher::create(needle, sensitive);
      const TrigramCondition condition = condition_for(pattern, false, sensitive);
      for (std::string_view text : texts) {
        if (m.find(text, 0)) {
          EXPECT_TRUE(passes(condition, text)) << pattern << " / " << text;
        }
      }
    }
  }
}

// The scratch finds every distinct trigram of a text and no other, however its bytes mix
// (common source characters, other ASCII, bytes above it, letters of either case), and leaves
// nothing behind for the next text it is given.
TEST(TrigramScratch, FindsExactlyTheDistinctTrigramsTextAfterText) {
  const std::string alphabet =
      std::string("abcXYZ_ (;09\n\t%$@~`") + "\x80\xc3\xa9\xff" + std::string(1, '\0');
  TrigramScratch scratch;
  uint32_t state = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t length = state % 200;
    for (size_t i = 0; i < length; ++i) {
      state = state * 1103515245 + 12345;
      text.push_back(alphabet[(state >> 16) % alphabet.size()]);
    }
    std::vector<uint64_t> want;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i + 3 <= text.size(); ++i) want.push_back(trigram_key(p + i));
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    std::vector<uint64_t> got = scratch.distinct(text);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << round;
  }
}

// Every filter holds every trigram of its text and spends about ten bits on each distinct one,
// whichever way it was built: folded from the first wide filter (source-like text), scanned again
// wider (text of many distinct trigrams), or from the distinct trigrams (megabytes of noise); and
// keys it does not hold are mostly refused.
TEST(TrigramFilter, HoldsEveryTrigramAtAboutTenBitsEach) {
  uint32_t state = 777;
  auto next = [&state] { return state = state * 1103515245 + 12345; };
  auto source_like = [&](size_t length) {
    const char* words[] = {"static ", "int ", "kmalloc",
                           "(",       ");\n", "return ",
                           "err",     " = ",  "struct device *dev",
                           "if (!",   "NULL", "goto out;\n",
                           "\t"};
    std::string text;
    while (text.size() < length) text += words[(next() >> 16) % std::size(words)];
    text.resize(length);
    return text;
  };
  auto noise = [&](size_t length, unsigned alphabet) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
      text.push_back(static_cast<char>((next() >> 16) % alphabet));
    return text;
  };
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "ab",
                                          "abc",
                                          "ABCabc",
                                          source_like(40),
                                          source_like(5000),
                                          source_like(300000),
                                          noise(300, 40),
                                          noise(20000, 64),
                                          noise(3 << 20, 256)};
  TrigramScratch scratch;
  for (const std::string& text : texts) {
    const TrigramFilter filter = TrigramFilter::build(text, scratch);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
      ASSERT_TRUE(filter.may_contain(trigram_key(p + i))) << text.size() << " at " << i;
    }
    const size_t distinct = scratch.distinct(text).size();
    if (distinct < 100) continue;
    const double bits = 8.0 * static_cast<double>(filter.memory_bytes()) / distinct;
    EXPECT_GT(bits, 9.0) << text.size();
    EXPECT_LT(bits, 11.5) << text.size();
    size_t passed = 0;
    for (int k = 0; k < 20000; ++k) {
      const uint64_t key = uint64_t{next()} << 32 ^ next() << 7 ^ next();
      passed += filter.may_contain(key) ? 1 : 0;
    }
    EXPECT_LT(passed, 20000 / 25) << text.size();  // about 2% expected
  }
}

}  // namespace
}  // namespace kelvane::mcp
