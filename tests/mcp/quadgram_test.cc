// The index's conditions are necessary: whatever a pattern matches, the condition derived from
// it lets through the filter of the matched text (false positives are allowed, misses never).
#include "quadgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "../regex_cases.h"
#include "literal.h"
#include "regex_search.h"

namespace kelvane::mcp {
namespace {

bool passes(const QuadgramCondition& condition, std::string_view text) {
  QuadgramScratch scratch;
  return condition.may_match(QuadgramFilter::build(text, scratch));
}

// Every matched span of every case of the dialect's shared table passes its condition, both
// the whole text and the span alone.
TEST(QuadgramCondition, EveryRegexMatchOfTheSharedTablePasses) {
  size_t checked = 0;
  std::vector<regex_cases::RegexCase> all(std::begin(regex_cases::kDialectVectors),
                                          std::end(regex_cases::kDialectVectors));
  all.insert(all.end(), std::begin(regex_cases::kUnicodeCases),
             std::end(regex_cases::kUnicodeCases));
  {
    for (const regex_cases::RegexCase& c : all) {
      if (regex_cases::expects_error(c)) continue;
      const QuadgramCondition condition = condition_for(c.pattern, true, !c.case_insensitive);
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
TEST(QuadgramCondition, TableOfPatterns) {
  const Case cases[] = {
      {"kmalloc_array", false, false, "p = KMALLOC_ARRAY(n);", true},
      {"kmalloc_array", false, false, "p = kmalloc(n); q = x_array;", false},
      {"Kmalloc", false, true, "Kmalloc", true},
      {"abcd", false, true, "xxabcxbcdx", false},
      {"abc", false, true, "zzz", true},  // too short to rule anything out
      {"ab", false, true, "zzz", true},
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
      {"fooo|barbaz", true, true, "a fooo", true},
      {"fooo|barbaz", true, true, "a bar", false},
      {"foo|barbaz", true, true, "a bar", true},  // one alternative too short
      {"\\w+", true, true, "zzz", true},
      {"a.c", true, true, "zzz", true},
      {"struct\\s+bpf_prog_aux\\b", true, true, "struct  bpf_prog_aux x", true},
      {"struct\\s+bpf_prog_aux\\b", true, true, "struct bpf_prog", false},
      {"(abc)+def", true, true, "abcabcdef", true},
      {"(abc)*def", true, true, "def", true},
      {"x(?:yz|wv)q", true, true, "xwvq", true},
      // Too many case alternatives for the run as a whole (k and s fold outside ASCII): its
      // parts still rule files out.
      {"\\bget_link_ksettings\\s*\\(", true, false, "x = GET_LINK_KSETTINGS (dev);", true},
      {"\\bget_link_ksettings\\s*\\(", true, false, "set_link(dev); (void)x;", false},
  };
  for (const Case& c : cases) {
    const QuadgramCondition condition = condition_for(c.pattern, c.regex, c.case_sensitive);
    if (c.matches) {
      EXPECT_TRUE(passes(condition, c.text)) << c.pattern << " / " << c.text;
    } else {
      EXPECT_FALSE(passes(condition, c.text)) << c.pattern << " / " << c.text;
    }
  }
}

// The literal matcher's own verdict agrees: whatever it finds passes the condition, in both
// case rules, on texts with every ASCII case mix of the needle.
TEST(QuadgramCondition, LiteralMatcherFindingsPass) {
  const std::string_view texts[] = {"Hello World", "hELLO wORLD", "HELLO WORLD", "hello world"};
  for (bool sensitive : {true, false}) {
    for (std::string_view pattern : {"hello world", "Hello", "LO WO"}) {
      std::string needle(pattern);
      if (!sensitive) {
        for (char& ch : needle) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      }
      const LiteralMatcher m = LiteralMatcher::create(needle, sensitive);
      const QuadgramCondition condition = condition_for(pattern, false, sensitive);
      for (std::string_view text : texts) {
        if (m.find(text, 0)) {
          EXPECT_TRUE(passes(condition, text)) << pattern << " / " << text;
        }
      }
    }
  }
}

// A filter is the same whatever the scratch built before it: the scratch leaves nothing behind,
// however the texts' bytes mix (common source characters, other ASCII, bytes above it, letters
// of either case) and whatever their lengths.
TEST(QuadgramFilter, DoesNotDependOnTheTextsBuiltBefore) {
  const std::string alphabet =
      std::string("abcXYZ_ (;09\n\t%$@~`") + "\x80\xc3\xa9\xff" + std::string(1, '\0');
  QuadgramScratch shared;
  uint32_t state = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t length = round % 50 == 49 ? 200000 : state % 2000;
    for (size_t i = 0; i < length; ++i) {
      state = state * 1103515245 + 12345;
      text.push_back(alphabet[(state >> 16) % alphabet.size()]);
    }
    QuadgramScratch fresh;
    const QuadgramFilter a = QuadgramFilter::build(text, shared);
    const QuadgramFilter b = QuadgramFilter::build(text, fresh);
    ASSERT_EQ(a.view().count, b.view().count) << round;
    ASSERT_EQ(a.view().order, b.view().order) << round;
    ASSERT_TRUE(std::equal(a.view().words, a.view().words + a.view().count, b.view().words))
        << round;
  }
}

// Every filter holds every quadgram of its text and spends about six bits on each distinct one
// (besides rounding up to whole stripes), whichever way it was built: folded from the first wide
// filter (source-like text), scanned again wider (text of many distinct quadgrams), or in a wider
// filter than the scratch keeps (megabytes of noise); and keys it does not hold are mostly
// refused.
TEST(QuadgramFilter, HoldsEveryQuadgramAtAboutSixBitsEach) {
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
                                          "abc",
                                          "abcd",
                                          "ABCDabcd",
                                          source_like(40),
                                          source_like(5000),
                                          source_like(300000),
                                          noise(300, 40),
                                          noise(20000, 64),
                                          noise(3 << 20, 256)};
  QuadgramScratch scratch;
  for (const std::string& text : texts) {
    const QuadgramFilter filter = QuadgramFilter::build(text, scratch);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<uint64_t> keys;
    for (size_t i = 0; i + 4 <= text.size(); ++i) {
      keys.push_back(quadgram_key(p + i));
      ASSERT_TRUE(filter.may_contain(keys.back())) << text.size() << " at " << i;
    }
    std::sort(keys.begin(), keys.end());
    const size_t distinct =
        static_cast<size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    // Whole stripes: the words come in multiples of kStripes.
    EXPECT_EQ(filter.view().count % kStripes, 0u) << text.size();
    EXPECT_GE(filter.view().order, kStripeBits) << text.size();
    if (distinct < 100) continue;
    const double bits = 8.0 * static_cast<double>(filter.memory_bytes()) / distinct;
    // Less what rounding up to whole stripes adds (under a stripe's worth of words).
    const double spent =
        (8.0 * static_cast<double>(filter.memory_bytes()) - 64.0 * (kStripes - 1)) / distinct;
    EXPECT_GT(bits, 5.3) << text.size();
    EXPECT_LT(spent, 7.0) << text.size();
    size_t passed = 0;
    for (int k = 0; k < 20000; ++k) {
      const uint64_t key = uint64_t{next()} << 32 ^ next() << 7 ^ next();
      passed += filter.may_contain(key) ? 1 : 0;
    }
    EXPECT_LT(passed, 20000 / 8) << text.size();  // about 7% expected
  }
}

// The same filters answer alike wherever their words lie: on their own, copied into a store
// (from two threads at once, small ones sharing blocks, a large one in a block of its own), and
// copied again within the store (as blocks that are mostly unused are emptied). Blocks go back to
// the system once none of their copies is kept. And testing key by key over many filters
// (keep_matching) keeps exactly the files that testing each filter whole (may_match) keeps, for
// conditions of one key, many keys, alternatives, parts that need nothing or that nothing meets.
// Every level a filter is built at gives the same words: texts of every length around the
// vector loop's step (and its tail), letters of both cases, bytes above 0x7F and NUL, and
// texts too varied for the scratch's wide filter (built again wider).
TEST(QuadgramFilter, EveryBuildLevelGivesTheSameWords) {
  if (best_filter_build_level() == FilterBuildLevel::kScalar) {
    GTEST_SKIP() << "this processor builds filters at the scalar level only";
  }
  std::vector<std::string> texts;
  const std::string sample = "Kmalloc_Array(n, GFP_KERNEL);\n\t\xC5\xBF\xEF\xBF\xBD\x00\xff";
  for (size_t n = 0; n <= sample.size(); ++n) texts.push_back(sample.substr(0, n));
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<char>(state >> 56);
  };
  for (size_t size : {size_t{4096}, size_t{100003}, size_t{3} << 20}) {
    std::string random(size, '\0');
    for (char& c : random) c = next();
    texts.push_back(random);
  }
  QuadgramScratch scratch;
  for (const std::string& text : texts) {
    const QuadgramFilter scalar = QuadgramFilter::build(text, scratch, FilterBuildLevel::kScalar);
    const QuadgramFilter best = QuadgramFilter::build(text, scratch, best_filter_build_level());
    const FilterView a = scalar.view(), b = best.view();
    ASSERT_EQ(a.count, b.count) << text.size();
    ASSERT_EQ(a.order, b.order) << text.size();
    EXPECT_TRUE(std::equal(a.words, a.words + a.count, b.words)) << text.size() << " bytes";
  }
}

TEST(FilterStore, CopiesAnswerAsTheFiltersAndBlocksGoWhenEmptied) {
  uint32_t state = 99;
  auto next = [&state] { return state = state * 1103515245 + 12345; };
  const char* words[] = {"kmalloc_array", "spin_lock", "copy_from_user", "sched_entity_fair", "foo",
                         "barbaz",        "\\n",       "struct device"};
  std::vector<std::string> texts = {"", "abc", "kmalloc_array"};
  for (int t = 0; t < 400; ++t) {
    std::string text;
    const size_t length = t % 40 == 39 ? 50000 : next() % 3000;
    while (text.size() < length) {
      text += (next() >> 16) % 3 == 0
                  ? std::string(words[(next() >> 16) % std::size(words)])
                  : std::string(1, static_cast<char>('a' + (next() >> 16) % 26));
    }
    texts.push_back(text);
  }
  std::string noise;  // a filter too large to share a block
  for (size_t i = 0; i < (size_t{3} << 20); ++i) noise.push_back(static_cast<char>(next() >> 16));
  texts.push_back(noise);
  QuadgramScratch scratch;
  std::vector<QuadgramFilter> own;
  for (const std::string& text : texts) own.push_back(QuadgramFilter::build(text, scratch));
  EXPECT_GT(own.back().view().count, 100000u);

  FilterStore store(512);  // blocks of 64 KiB
  std::vector<FilterView> copies(own.size());
  auto add_every_other = [&](size_t first) {
    for (size_t k = first; k < own.size(); k += 2) copies[k] = store.add(own[k].view());
  };
  std::thread other(add_every_other, 1);
  add_every_other(0);
  other.join();
  EXPECT_EQ(store.add(FilterView{}).words, nullptr);
  size_t total = 0;
  for (const QuadgramFilter& filter : own) total += filter.memory_bytes();
  EXPECT_EQ(store.kept_bytes(), total);

  std::vector<uint64_t> keys;
  for (const char* w : words) {
    const std::string_view text(w);
    for (size_t i = 0; i + 4 <= text.size(); ++i) {
      keys.push_back(quadgram_key(reinterpret_cast<const unsigned char*>(text.data()) + i));
    }
  }
  for (int k = 0; k < 2000; ++k) keys.push_back(uint64_t{next()} << 32 ^ next() << 5 ^ next());
  auto answer_alike = [&](const std::vector<FilterView>& layout) {
    for (size_t k = 0; k < own.size(); ++k) {
      ASSERT_NE(layout[k].words, nullptr) << k;
      for (uint64_t key : keys) {
        ASSERT_EQ(layout[k].may_contain(key), own[k].may_contain(key)) << k << " " << key;
      }
    }
  };
  answer_alike(copies);

  // Conditions tested key by key over the copies, in the order of their addresses.
  struct ConditionCase {
    std::string_view pattern;
    bool regex;
  };
  const ConditionCase conditions[] = {
      {"kmalloc_array", false},           {"spin", false},       {"zzqqxxyy", false},
      {"sched_[a-z]+_fair", true},        {"fooo|barbaz", true}, {"(kmalloc|copy_from)_", true},
      {"copy_from_user|spin_lock", true}, {"\\w+", true},
  };
  std::vector<QuadgramCondition> all;
  for (const ConditionCase& c : conditions) all.push_back(condition_for(c.pattern, c.regex, true));
  QuadgramCondition unmeetable;  // a part with no alternative (what a path search gives)
  unmeetable.none = false;
  unmeetable.all_of.emplace_back();
  all.push_back(unmeetable);
  QuadgramCondition needs_nothing;  // a part with an alternative that needs no key
  needs_nothing.none = false;
  needs_nothing.all_of.push_back({{}, {keys[0]}});
  all.push_back(needs_nothing);
  std::vector<QuadgramCondition::Candidate> by_address;
  for (uint32_t k = 0; k < copies.size(); ++k) by_address.push_back({k, copies[k]});
  std::sort(by_address.begin(), by_address.end(), [](const auto& a, const auto& b) {
    return std::less<const uint64_t*>()(a.filter.words, b.filter.words);
  });
  for (size_t c = 0; c < all.size(); ++c) {
    std::vector<uint32_t> expected;
    for (const auto& candidate : by_address) {
      if (all[c].may_match(own[candidate.id])) expected.push_back(candidate.id);
    }
    std::vector<QuadgramCondition::Candidate> candidates = by_address;
    all[c].keep_matching(candidates);
    std::vector<uint32_t> kept;
    for (const auto& candidate : candidates) kept.push_back(candidate.id);
    EXPECT_EQ(kept, expected) << c;
    // Tested in place of a list that also holds entries without a filter (skipped).
    std::vector<QuadgramCondition::Candidate> with_gaps;
    for (const auto& candidate : by_address) {
      with_gaps.push_back(candidate);
      with_gaps.push_back({UINT32_MAX, FilterView{}});
    }
    std::vector<QuadgramCondition::Candidate> out = {{UINT32_MAX, FilterView{}}};
    all[c].keep_matching(with_gaps, out);
    kept.clear();
    for (const auto& candidate : out) kept.push_back(candidate.id);
    EXPECT_EQ(kept, expected) << c;
  }

  // Copies given up leave their blocks unused; moving the copies kept out of blocks that are
  // mostly unused empties them, and emptied blocks go.
  const size_t full = store.memory_bytes();
  EXPECT_EQ(store.unused_bytes(), 0u);
  size_t removed = 0;
  for (size_t k = 0; k < copies.size(); k += 3) {
    if (k + 1 == copies.size()) continue;  // keep the large one
    for (size_t j = k; j < k + 2 && j < copies.size(); ++j) {
      removed += copies[j].count * sizeof(uint64_t);
      store.remove(copies[j]);
      copies[j] = FilterView{};
    }
  }
  EXPECT_GT(store.unused_bytes(), 0u);
  EXPECT_LE(store.unused_bytes(), removed);
  EXPECT_LE(store.kept_bytes() + store.unused_bytes(), store.memory_bytes());
  std::vector<FilterView> moved = copies;
  size_t moves = 0;
  for (size_t k = 0; k < copies.size(); ++k) {
    if (!store.wasteful(copies[k])) continue;
    moved[k] = store.add(copies[k]);
    store.remove(copies[k]);
    ++moves;
  }
  EXPECT_GT(moves, 0u);
  EXPECT_LT(store.memory_bytes(), full);
  for (size_t k = 0; k < copies.size(); ++k) {
    if (copies[k].words == nullptr) continue;
    for (uint64_t key : keys) ASSERT_EQ(moved[k].may_contain(key), own[k].may_contain(key)) << k;
  }
  for (const FilterView& copy : moved) store.remove(copy);
  // Only the block taking new copies stays.
  EXPECT_LE(store.memory_bytes(), size_t{64} << 10);

  // Given up all at once, the copies' memory goes when what was released goes; the store takes
  // new copies from nothing.
  for (size_t k = 0; k < copies.size(); ++k) moved[k] = store.add(own[k].view());
  EXPECT_GT(store.memory_bytes(), size_t{64} << 10);
  {
    FilterStore::Released released = store.release_all();
    EXPECT_EQ(store.memory_bytes(), 0u);
    EXPECT_EQ(store.kept_bytes(), 0u);
    // Still readable until then.
    for (uint64_t key : keys) ASSERT_EQ(moved[0].may_contain(key), own[0].may_contain(key));
  }
  const FilterView again = store.add(own[0].view());
  for (uint64_t key : keys) ASSERT_EQ(again.may_contain(key), own[0].may_contain(key));
  EXPECT_EQ(store.kept_bytes(), size_t{again.count} * sizeof(uint64_t));
}
}  // namespace
}  // namespace kelvane::mcp
