/*
 * Checks LiteralMatcher, and the two file searchers that take one, against answers from a slow
 * byte-by-byte loop or written out by hand. The matcher tests compare find and find_by_rare_byte
 * from many start offsets and count the matches that remain. The searcher tests pass the same
 * bytes and matcher to the count-only and the snippet searcher, which must agree on the count and
 * first line. Random inputs come from fixed seeds, so a failing round can be run again. Needles
 * for case-insensitive matching are given in lower case throughout.
 */
#include "literal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "text.h"

namespace kelvane {
namespace {

// Straightforward reference: the smallest offset >= start where the needle occurs.
std::optional<size_t> naive_find(std::string_view hay, std::string_view needle, bool sensitive,
                                 size_t start) {
  // The test start > hay.size() must come before the subtraction, which is unsigned: with 3 bytes
  // and start 4, 3 - 4 would wrap to a huge number and pass as enough room. An empty needle finds
  // nothing, so loops that step by needle.size() cannot stall.
  if (needle.empty() || start > hay.size() || hay.size() - start < needle.size()) {
    return std::nullopt;
  }
  for (size_t c = start; c + needle.size() <= hay.size(); ++c) {
    bool ok = true;
    for (size_t i = 0; i < needle.size() && ok; ++i) {
      unsigned char h = static_cast<unsigned char>(hay[c + i]);
      // Folds the haystack but not the needle, so "FOO" with sensitive false would find nothing.
      // Just A to Z change; the bytes of É stay as they are and differ from those of é.
      if (!sensitive && h >= 'A' && h <= 'Z') h += 0x20;
      ok = h == static_cast<unsigned char>(needle[i]);
    }
    if (ok) return c;
  }
  return std::nullopt;
}

// Runs find, the rare-byte reference loop and the naive reference on the same inputs.
void expect_same_finds(std::string_view hay, const std::string& needle, bool sensitive) {
  const LiteralMatcher m = LiteralMatcher::create(needle, sensitive);
  // Runs two steps past the last byte, to hay.size() and one beyond it, where both finders must
  // report no match. A failed ASSERT leaves this helper, not the calling test, which goes on to
  // its next case.
  for (size_t start = 0; start <= hay.size() + 1; ++start) {
    const auto want = naive_find(hay, needle, sensitive, start);
    ASSERT_EQ(m.find(hay, start), want) << "needle=" << needle << " start=" << start;
    ASSERT_EQ(m.find_by_rare_byte(hay, start), want) << "needle=" << needle << " start=" << start;
  }
}

TEST(LiteralMatcher, RarityScoresAndTheRareIndex) {
  struct Score {
    char c;
    unsigned score;
  };
  // A lower score marks a better byte to scan for. Both cases of a letter share a score, as z and
  // Z do, and the cast below keeps bytes such as 0x80 from turning negative where char is signed.
  for (Score s :
       {Score{'z', 1}, {'Z', 1},     {'q', 2},     {'x', 3},     {'j', 4},   {'k', 5},   {'v', 8},
        {'b', 10},     {'p', 12},    {'y', 14},    {'g', 16},    {'f', 18},  {'w', 20},  {'#', 22},
        {'\0', 22},    {'\x0b', 22}, {'\x80', 22}, {'\xff', 22}, {'m', 24},  {'u', 28},  {'0', 30},
        {'9', 30},     {'c', 32},    {'-', 34},    {'_', 34},    {'d', 36},  {'l', 40},  {'r', 44},
        {'h', 48},     {'s', 52},    {'n', 56},    {'.', 58},    {'/', 58},  {'\\', 58}, {'i', 60},
        {'o', 64},     {'a', 68},    {'t', 72},    {'E', 76},    {'\t', 90}, {'\n', 90}, {'\r', 90},
        {' ', 90}}) {
    EXPECT_EQ(LiteralMatcher::rarity(static_cast<unsigned char>(s.c)), s.score) << s.c;
  }
  struct Case {
    std::string needle;
    bool sensitive;
    size_t rare_index;
  };
  // The index is that of the lowest score, and the first one wins a tie. "test" scores 72, 76, 52,
  // 72 and gives 2; "tt" gives 0. An empty needle gives 0 as well, though there is no byte at that
  // index.
  for (const Case& c : {Case{"zebra", false, 0},
                        {"Zebra", true, 0},
                        {"test", false, 2},
                        {"tt", true, 0},
                        {"", true, 0},
                        {"a-b_c", true, 2},
                        {"ab1", true, 1},
                        {"\xC3\xA9t\xC3\xA9", false, 0},
                        {"on  x", true, 4}}) {
    EXPECT_EQ(LiteralMatcher::create(c.needle, c.sensitive).rare_index(), c.rare_index) << c.needle;
  }
}

TEST(LiteralMatcher, FindRareByteInEitherCaseWhenInsensitive) {
  // The rare byte of "zap" is z, with score 1. Results are offsets from the beginning of the text,
  // not from start: a search from 3 in "..Z.z" gives 4.
  const LiteralMatcher insensitive = LiteralMatcher::create("zap", false);
  EXPECT_EQ(insensitive.find_rare_byte("..Z.z", 0), 2u);
  EXPECT_EQ(insensitive.find_rare_byte("..Z.z", 3), 4u);
  EXPECT_EQ(insensitive.find_rare_byte("..Z.z", 5), std::nullopt);
  const LiteralMatcher sensitive = LiteralMatcher::create("zap", true);
  EXPECT_EQ(sensitive.find_rare_byte("..Z.z", 0), 4u);
  // A rare byte that is not a letter is searched exactly: '[' is not the other case of '{'.
  const LiteralMatcher punct = LiteralMatcher::create("{", false);
  // '[' is 0x5B and '{' is 0x7B, just 0x20 apart like a letter's two cases, so folding by that bit
  // alone would wrongly stop at offset 0.
  EXPECT_EQ(punct.find_rare_byte("[[{", 0), 2u);
}

// One table through find, the rare-byte loop and the naive reference, from every start.
TEST(LiteralMatcher, FindAgreesWithReferenceOnTable) {
  struct Case {
    std::string hay, needle;
    bool sensitive;
  };
  // The matches lie at 100 and 176, far from the start, with the second in capitals and ending on
  // the last byte. A sensitive search sees just the first; "xneedley" begins at 99.
  const std::string big = std::string(100, 'x') + "needle" + std::string(70, 'y') + "NEEDLE";
  const Case cases[] = {
      {"aaaa", "aa", true},
      {"aaa", "aa", true},
      {"FOO Foo fOo foo", "foo", false},
      {"FOO Foo fOo foo", "foo", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // É does not match é
      {"STRASSE stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       false},
      {"strasse",
       "stra\xC3\x9F"
       "e",
       false},  // ß does not match ss
      {"a\nb a\r\nb", "a\nb", true},
      {"", "x", true},
      {"x", "", true},
      {"[{@`", "{", false},  // '{' | 0x20 tricks must not match '['
      {"@`@`", "`", false},
      {"Z", "z", false},
      {big, "needle", false},
      {big, "needle", true},
      {big, "xneedley", true},
      {std::string(200, 'a') + "b", std::string(50, 'a') + "b", true},
      {std::string(300, 'z'), "zz", true},
      {std::string(64, 'q') + "QQQQ", "qqqqq", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hay.substr(0, 40) + " / " + c.needle);
    expect_same_finds(c.hay, c.needle, c.sensitive);
  }
}

TEST(LiteralMatcher, FindAgreesWithReferenceOnRandomText) {
  // The generator's sequence is fixed by the C++ standard for a given seed. Adding, removing or
  // reordering a draw changes the inputs of later rounds.
  std::mt19937 rng(2024);
  // é is in the alphabet as two separate bytes, so the text also holds halves of a character,
  // which must be compared as plain bytes.
  const std::string alphabet = "aAbBzZ \n_\xC3\xA9";
  for (int round = 0; round < 1500; ++round) {
    const size_t len = rng() % (round < 1200 ? 150 : 3000);
    std::string hay(len, ' ');
    for (char& ch : hay) ch = alphabet[rng() % alphabet.size()];
    const bool sensitive = rng() % 2;
    std::string needle;
    const size_t n = 1 + rng() % 5;
    // len > n keeps the modulus below from being zero or wrapping around.
    if (len > n && rng() % 2) {
      needle = hay.substr(rng() % (len - n), n);  // a needle known to occur
    } else {
      for (size_t i = 0; i < n; ++i) needle += alphabet[rng() % alphabet.size()];
    }
    // A needle cut from the text may hold capitals, which naive_find would not match after folding
    // the text.
    if (!sensitive) {
      for (char& ch : needle) {
        if (ch >= 'A' && ch <= 'Z') ch += 0x20;
      }
    }
    const LiteralMatcher m = LiteralMatcher::create(needle, sensitive);
    for (size_t start = 0; start <= len; start += 1 + rng() % 40) {
      const auto want = naive_find(hay, needle, sensitive, start);
      ASSERT_EQ(m.find(hay, start), want) << round;
      ASSERT_EQ(m.find_by_rare_byte(hay, start), want) << round;
      uint64_t want_count = 0;
      // Counting resumes after the whole match, so matches do not overlap: "aa" occurs twice in
      // "aaaa" and once in "aaa".
      for (auto at = want; at; at = naive_find(hay, needle, sensitive, *at + needle.size())) {
        ++want_count;
      }
      ASSERT_EQ(m.count(hay, start), want_count) << round;
    }
  }
}

// The two paths differ so that the tests can tell which one a result carries: rel_path is
// expected.
CandidateFile candidate() {
  CandidateFile c;
  c.path = "/root/src/a.c";
  c.rel_path = "src/a.c";
  return c;
}

// A count of 0 stands for NoMatch, and the other fields are then not compared. Lines count from 1.
struct Expected {
  uint64_t count;
  uint64_t first_line;
  std::vector<std::pair<uint64_t, std::string>> snippets;  // line and text
};

// Both searchers on one table: the count-only searcher must agree on count and first line.
TEST(LiteralSearch, CountsFirstLineAndSnippets) {
  struct Case {
    std::string bytes, needle;
    bool sensitive;
    Expected want;
  };
  const Case cases[] = {
      {"aaaa", "aa", true, {2, 1, {{1, "aaaa"}}}},
      {"aaa", "aa", true, {1, 1, {{1, "aaa"}}}},
      {"foo x foo y foo\n", "foo", true, {3, 1, {{1, "foo x foo y foo"}}}},
      {"x\nfoo1\nfoo2\nbar\nfoo3\nfoo4\nfoo5\n",
       "foo",
       true,
       {5, 2, {{2, "foo1"}, {3, "foo2"}, {5, "foo3"}}}},
      {"a\nb\nlast foo", "foo", true, {1, 3, {{3, "last foo"}}}},
      {"foo\n", "foo", true, {1, 1, {{1, "foo"}}}},
      {"\nfoo", "foo", true, {1, 2, {{2, "foo"}}}},
      {"one\ntwo\n", "one\ntwo", true, {1, 1, {{1, "one"}}}},  // across a line end
      {"one\n\ntwo", "\n\nt", true, {1, 1, {{1, "one"}}}},     // starts with the LF of line 1
      {"\r\nFOO\r\n", "foo", false, {1, 2, {{2, "FOO"}}}},
      {"\tFoo\t\n", "foo", true, {0, 0, {}}},
      {"", "foo", true, {0, 0, {}}},
      {"nothing here\n", "foo", true, {0, 0, {}}},
      {"foo", "", true, {0, 0, {}}},
      {"s\xFF"
       "foo\n",
       "foo",
       true,
       {1,
        1,
        {{1,
          "s\xEF\xBF\xBD"
          "foo"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " / " + c.needle);
    const LiteralMatcher m = LiteralMatcher::create(c.needle, c.sensitive);
    const FileSearchOutcome counted = search_file_count_only(candidate(), c.bytes, m);
    const FileSearchOutcome snipped = search_file_snippets(candidate(), c.bytes, m, 0);
    if (c.want.count == 0) {
      EXPECT_TRUE(std::holds_alternative<NoMatch>(counted));
      EXPECT_TRUE(std::holds_alternative<NoMatch>(snipped));
      continue;
    }
    // Checked first because std::get throws when the variant holds another type.
    ASSERT_TRUE(std::holds_alternative<Matched>(counted));
    ASSERT_TRUE(std::holds_alternative<Matched>(snipped));
    for (const Matched* r : {&std::get<Matched>(counted), &std::get<Matched>(snipped)}) {
      EXPECT_EQ(r->file.path, "src/a.c");
      EXPECT_EQ(r->file.count, c.want.count);
      EXPECT_EQ(r->file.first_line, c.want.first_line);
      EXPECT_TRUE(r->file.kind.empty());
      EXPECT_TRUE(r->file.match_kind.empty());
    }
    EXPECT_TRUE(std::get<Matched>(counted).snippets.empty());
    const auto& snippets = std::get<Matched>(snipped).snippets;
    ASSERT_EQ(snippets.size(), c.want.snippets.size());
    for (size_t i = 0; i < snippets.size(); ++i) {
      EXPECT_EQ(snippets[i].path, "src/a.c");
      EXPECT_EQ(snippets[i].line, c.want.snippets[i].first);
      EXPECT_EQ(snippets[i].snippet, c.want.snippets[i].second);
      EXPECT_TRUE(snippets[i].context.empty());
    }
  }
}

// Both searchers against a reference built from naive_find and a naive line count, on random
// text with dense and sparse line ends and needles that may hold an LF.
TEST(LiteralSearch, AgreesWithReferenceOnRandomText) {
  std::mt19937 rng(77);
  for (int round = 0; round < 600; ++round) {
    // Odd rounds draw an LF about once in 3 bytes, even rounds about once in 12.
    const std::string alphabet = (round % 2) ? "ab\n" : "abcdefgh\n   ";
    std::string bytes(rng() % 400, ' ');
    for (char& ch : bytes) ch = alphabet[rng() % alphabet.size()];
    std::string needle;
    for (size_t i = 0, n = 1 + rng() % 3; i < n; ++i) needle += alphabet[rng() % alphabet.size()];
    uint64_t count = 0, first_line = 0;
    std::vector<std::pair<uint64_t, std::string>> snippets;
    for (auto m = naive_find(bytes, needle, true, 0); m;
         m = naive_find(bytes, needle, true, *m + needle.size())) {
      ++count;
      // Counts the LFs before the match; one at the match itself is left out, as it ends the
      // current line.
      const uint64_t line = 1 + std::count(bytes.begin(), bytes.begin() + *m, '\n');
      if (count == 1) first_line = line;
      // Comparing with the last snippet is enough to keep one per line, since matches arrive in
      // ascending order.
      if (snippets.size() < 3 && (snippets.empty() || snippets.back().first != line)) {
        // Looks back from the byte before the match, so an LF that begins the match is not taken
        // for the start of its line. At offset 0 the result is ignored and the line starts at 0.
        const size_t start = bytes.rfind('\n', *m == 0 ? std::string::npos : *m - 1);
        const size_t s0 = (*m == 0 || start == std::string::npos) ? 0 : start + 1;
        // A last line without an LF gives npos, which min turns into the end of the text.
        const size_t e0 = std::min(bytes.find('\n', *m), bytes.size());
        snippets.emplace_back(line, crop(decode_line(std::string_view(bytes).substr(s0, e0 - s0))));
      }
    }
    const LiteralMatcher m = LiteralMatcher::create(needle, true);
    const FileSearchOutcome counted = search_file_count_only(candidate(), bytes, m);
    const FileSearchOutcome snipped = search_file_snippets(candidate(), bytes, m, 0);
    if (count == 0) {
      ASSERT_TRUE(std::holds_alternative<NoMatch>(counted));
      ASSERT_TRUE(std::holds_alternative<NoMatch>(snipped));
      continue;
    }
    const Matched& c = std::get<Matched>(counted);
    const Matched& r = std::get<Matched>(snipped);
    ASSERT_EQ(c.file.count, count) << round;
    ASSERT_EQ(c.file.first_line, first_line) << round;
    ASSERT_EQ(r.file.count, count) << round;
    ASSERT_EQ(r.file.first_line, first_line) << round;
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const SnippetMatch& sm : r.snippets) got.emplace_back(sm.line, sm.snippet);
    ASSERT_EQ(got, snippets) << round;
  }
}

TEST(LiteralSearch, SnippetsCarryTheirContextWindow) {
  const std::string bytes = "l1\nl2 hit\nl3\nl4\nl5\nl6\nl7 hit\n";
  const LiteralMatcher m = LiteralMatcher::create("hit", true);
  const Matched r = std::get<Matched>(search_file_snippets(candidate(), bytes, m, 2));
  ASSERT_EQ(r.snippets.size(), 2u);
  std::vector<uint64_t> lines;
  for (const ContextLine& l : r.snippets[0].context) lines.push_back(l.line);
  EXPECT_EQ(lines, (std::vector<uint64_t>{1, 2, 3, 4}));
  lines.clear();
  for (const ContextLine& l : r.snippets[1].context) lines.push_back(l.line);
  EXPECT_EQ(lines, (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(r.snippets[1].context.back().text, "l7 hit");
}

// A long file with many matches: snippets stop at three, the count covers the whole file.
TEST(LiteralSearch, CountContinuesAfterTheThirdSnippet) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += (i % 7 == 3) ? "call Zap(); zap\n" : "filler line\n";
  const LiteralMatcher m = LiteralMatcher::create("zap", false);
  const Matched snipped = std::get<Matched>(search_file_snippets(candidate(), bytes, m, 1));
  const Matched counted = std::get<Matched>(search_file_count_only(candidate(), bytes, m));
  // Matching lines have i = 3, 10, 17 and so on, which makes 714 of them with two matches each,
  // 1428 in all. Lines are i + 1, hence 4 for the first and 18 for the third.
  const uint64_t lines_with_match = (5000 + 3) / 7;
  EXPECT_EQ(snipped.file.count, 2 * lines_with_match);
  EXPECT_EQ(counted.file.count, 2 * lines_with_match);
  EXPECT_EQ(snipped.file.first_line, 4u);
  EXPECT_EQ(counted.file.first_line, 4u);
  ASSERT_EQ(snipped.snippets.size(), 3u);
  EXPECT_EQ(snipped.snippets[2].line, 18u);
}

}  // namespace
}  // namespace kelvane
