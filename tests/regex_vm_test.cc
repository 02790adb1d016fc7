// The exact matcher: the shared case table, leftmost-first preference, assertions at a search
// start, linear running time and concurrent use.
#include "platform/regex_vm.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/regex_syntax.h"
#include "regex_cases.h"

namespace kelvane::platform::regex {
namespace {

using regex_cases::RegexCase;

// A pattern that fails to parse is recorded as a nonfatal failure and gives null, so the test goes
// on running; the table loops check the pointer with ASSERT_NE before they use it.
std::shared_ptr<const Program> compile_or_die(std::string_view pattern, bool icase = false) {
  ParseResult r = parse(pattern, ParseOptions{icase});
  EXPECT_TRUE(r.ok()) << pattern << ": " << r.error;
  if (!r.ok()) return nullptr;
  return Program::compile(*r.root);
}

// Joins spans as "start-end" with single spaces, so {0,1} and {1,2} become "0-1 1-2" and no spans
// give "". Comparing strings makes a failure print both whole lists.
std::string format_spans(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) {
    if (!out.empty()) out += ' ';
    out += std::to_string(s.start) + "-" + std::to_string(s.end);
  }
  return out;
}

// ASSERT_TRUE returns from this function only, so a case that fails to parse does not stop the
// caller's loop over the table.
void run_case(const RegexCase& c) {
  SCOPED_TRACE(std::string(c.id) + " pattern=" + std::string(c.pattern));
  ParseResult r = parse(c.pattern, ParseOptions{c.case_insensitive});
  if (regex_cases::expects_error(c)) {
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error;
  auto program = Program::compile(*r.root);
  std::vector<Span> expected;
  for (auto [a, b] : regex_cases::expected_spans(c)) expected.push_back({a, b});
  EXPECT_EQ(format_spans(find_all(*program, c.text)), format_spans(expected));
  EXPECT_EQ(count_all(*program, c.text), expected.size());
}

TEST(RegexVmTest, DialectVectors) {
  for (const RegexCase& c : regex_cases::kDialectVectors) run_case(c);
}

TEST(RegexVmTest, UnicodeCases) {
  for (const RegexCase& c : regex_cases::kUnicodeCases) run_case(c);
}

TEST(RegexVmTest, PreferenceAndQuantifierShapes) {
  struct Row {
    const char* pattern;
    const char* text;
    const char* spans;
  };
  // The first alternative wins even when a later one is longer: "a|ab" stops at 0-1. With
  // "(?:|a)*" the empty branch is preferred, hence an empty match at each offset of "aa". The
  // class [a&&b] holds no character, so its star can only repeat zero times. The escape in "a?\?)"
  // keeps the compiler from reading two question marks and a parenthesis as a trigraph.
  const Row rows[] = {
      {"a|ab", "ab", "0-1"},
      {"ab|a", "ab", "0-2"},
      {"a+?", "aaa", "0-1 1-2 2-3"},
      {"a*?b", "aab", "0-3"},
      {"(?:|a)*", "aa", "0-0 1-1 2-2"},
      {"(?:a|)*", "aa", "0-2"},
      {"(?:a|)*?b", "aab", "0-3"},
      {"a{2,}", "aaaaa a", "0-5"},
      {"a{0}b", "ab", "1-2"},
      {"(?:ab){2}", "ababab", "0-4"},
      {"x{1,3}?y", "xxxy", "0-4"},
      {"(?:a?){3}", "aa", "0-2"},
      {"(?:a?\?){2}b", "ab", "0-2"},
      {"[a&&b]*c", "c", "0-1"},
      {"\\b+x", "x", "0-1"},
      {"^*a", "a", "0-1"},
  };
  for (const Row& row : rows) {
    auto p = compile_or_die(row.pattern);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(format_spans(find_all(*p, row.text)), row.spans) << row.pattern;
  }
}

TEST(RegexVmTest, SearchStartSeesEarlierText) {
  auto caret = compile_or_die("^a");
  EXPECT_EQ(caret->find("aa", 1), std::nullopt);
  auto start_text = compile_or_die("\\Aa");
  EXPECT_EQ(start_text->find("ba", 1), std::nullopt);
  auto word = compile_or_die("\\bb");
  EXPECT_EQ(word->find("ab", 1), std::nullopt);
  // The first character takes bytes 0-1, so the b at 2 follows a word character and has no
  // boundary before it. The b after the space, at 4, is the first that matches.
  EXPECT_EQ(word->find("\u00E9b b", 2), (Span{4, 5}));
  auto line = compile_or_die("(?m)^b");
  EXPECT_EQ(line->find("a\nb", 2), (Span{2, 3}));
}

TEST(RegexVmTest, NeverSplitsACharacter) {
  auto any = compile_or_die("(?s).");
  EXPECT_EQ(format_spans(find_all(*any, "\U0001F600\u00E9")), "0-4 4-6");
  auto empty = compile_or_die("");
  // An empty pattern matches at offsets 0 and 4 but not at 1, 2 or 3, which lie inside the
  // four-byte character.
  EXPECT_EQ(format_spans(find_all(*empty, "\U0001F600")), "0-0 4-4");
  // A literal whose UTF-8 bytes are a suffix of another character's must not match inside it.
  auto tail = compile_or_die("\\x{80}");  // U+0080 is C2 80; U+0100 is C4 80
  EXPECT_EQ(tail->find("\u0100", 0), std::nullopt);
}

// Work is counted in matcher steps, which grow linearly with the text for these patterns
// that take exponential time in a naive backtracker.
TEST(RegexVmTest, LinearOnPathologicalPatterns) {
  // No b or c occurs in the text, so none of the patterns can match and each search must exhaust
  // its possibilities.
  const std::string text(100000, 'a');
  for (const char* pattern : {"(a|aa)*c", "(a+)+b", "(?:a*)*b", "(a|a)*b", "(?:a?){50}a{50}c"}) {
    auto p = compile_or_die(pattern);
    ASSERT_NE(p, nullptr);
    // The counter keeps running between searches, so only the difference belongs to this one.
    uint64_t before = vm_step_count();
    EXPECT_EQ(p->find(text, 0), std::nullopt) << pattern;
    uint64_t steps = vm_step_count() - before;
    // The bound is 400 steps per byte, 40,000,000 here; work quadratic in the text would be near
    // 10,000,000,000.
    EXPECT_LT(steps, 400u * text.size()) << pattern;
  }
}

TEST(RegexVmTest, ConcurrentSearchesAgree) {
  auto p = compile_or_die("\\b\\w+\u00E9\\b|(?i)stra\u00DFe");
  ASSERT_NE(p, nullptr);
  const std::string text = "caf\u00E9 STRA\u1E9EE th\u00E9 cafe";
  const std::string expected = format_spans(find_all(*p, text));
  // The accented letter takes two bytes and the capital sharp s three, giving lengths 5, 8 and 4.
  // The final "cafe" lacks the accent and fits neither alternative.
  EXPECT_EQ(expected, "0-5 6-14 15-19");
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed; the slots are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, t] {
      // Another program on the same thread resizes the shared scratch in between.
      auto other = compile_or_die("x{1,50}");
      for (int k = 0; k < 500; ++k) {
        if (format_spans(find_all(*p, text)) != expected) failures[t]++;
        if (!other->find("xx", 0)) failures[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace kelvane::platform::regex
