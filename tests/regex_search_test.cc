// The regex content matcher: one table of patterns, texts and spans through the RE2 path and
// the exact matcher; the empty-span rule; line splitting, candidate lines and the searchers.
#include "regex_search.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/unicode.h"
#include "regex_cases.h"
#include "text.h"

namespace kelvane::platform::regex {
// Checks matching at two levels: CompiledRegex, which returns byte spans in one text, and
// RegexLineMatcher with the file searchers, which count matches line by line over a whole file.
// The span table feeds both: its spans are compared directly, then its texts are joined into files
// whose expected counts come from split_lines and the exact matcher. Search results pass through
// outcome_of, which turns the variant into plain numbers to compare. PrintTo sits in the namespace
// of Span because GoogleTest finds it by argument-dependent lookup when a span comparison fails.
void PrintTo(const Span& s, std::ostream* os) { *os << s.start << "-" << s.end; }
}  // namespace kelvane::platform::regex

namespace kelvane {
namespace {

using Spans = std::vector<RegexSpan>;

// Spans are half-open byte offsets, not character counts: in "café au" the é takes two bytes, so
// \w+ gives 0-5 and 6-8. An empty expected list means the pattern compiles but matches nothing.
struct SpanCase {
  const char* pattern;
  bool case_sensitive;
  std::string text;
  Spans expected;
};

// Patterns with their spans under the dialect, chosen where RE2 and the dialect could part:
// Unicode classes and boundaries, simple case folding, CR handling, quantifier shapes.
const std::vector<SpanCase>& span_cases() {
  // An earlier branch wins over a longer one, so sam|samwise stops at 3. An empty match that
  // touches the end of the previous span is dropped: a* on "baaa" gives 0-0 and 1-4 but no 4-4.
  // Empty matches fall only between characters, so the empty pattern on the two-byte é gives 0 and
  // 2, not 1. [^k] without case sensitivity finds nothing in U+212A because folding is applied
  // before negation.
  static const std::vector<SpanCase> cases = {
      {"foo", true, "foofoo", {{0, 3}, {3, 6}}},
      {"aa", true, "aaaa", {{0, 2}, {2, 4}}},
      {"sam|samwise", true, "samwise", {{0, 3}}},
      {"\\w+", true, "café au", {{0, 5}, {6, 8}}},
      {"\\w", true, "\u00B2\u2160", {{2, 5}}},
      {"\\d+", true, "a\u06634", {{1, 4}}},
      {"\\s", true, "\x1C\u0085", {{1, 3}}},
      {"[^a]", true, "aé", {{1, 3}}},
      {".", true, "\uFFFD", {{0, 3}}},
      {"\\p{Greek}+", true, "abc\u03B1\u03B2", {{3, 7}}},
      {"é", false, "É é", {{0, 2}, {3, 5}}},
      {"(?i)é", true, "É", {{0, 2}}},
      {"É", true, "é", {}},
      {"ß", false, "SS ss", {}},
      {"ß", false, "\u1E9E", {{0, 3}}},
      {"k", false, "kK\u212A", {{0, 1}, {1, 2}, {2, 5}}},
      {"s", false, "\u017F", {{0, 2}}},
      {"[^k]", false, "\u212A", {}},
      {"\\bcaf\\b", true, "café", {}},
      {"\\bcaf\\b", true, "café caf", {{6, 9}}},
      {"\\bcaf\\b", true, "caf\u2603caf", {{0, 3}, {6, 9}}},
      {"\\Bx", true, "éx x", {{2, 3}}},
      {"(?-u:\\b)caf(?-u:\\b)", true, "café", {{0, 3}}},
      {"\\b{start}\\w", true, "ab cd", {{0, 1}, {3, 4}}},
      {"\\<\\w+\\>", true, "hi there", {{0, 2}, {3, 8}}},
      {"\\<é", true, "aé é", {{4, 6}}},
      {"\\b{start-half}-", true, "a- -", {{3, 4}}},
      {"-\\b{end-half}", true, "-a - ", {{3, 4}}},
      {"-\\b{end}", true, "-a - ", {}},
      {"x$", true, "x", {{0, 1}}},
      {"x$", true, "x\r", {}},
      {"^foo", true, "foofoo", {{0, 3}}},
      {"(?m)a$", true, "a\r\na", {{3, 4}}},
      {"(?mR)a$", true, "a\r\na", {{0, 1}, {3, 4}}},
      {"(?mR)^b", true, "a\rb", {{2, 3}}},
      {"(?R).", true, "a\rb", {{0, 1}, {2, 3}}},
      {"a{2,3}", true, "aaaaaaa", {{0, 3}, {3, 6}}},
      {"a{2,3}?", true, "aaaaa", {{0, 2}, {2, 4}}},
      {"(?U)a+", true, "aaa", {{0, 1}, {1, 2}, {2, 3}}},
      {"(a|)+", true, "aa", {{0, 2}}},
      {"(|a)+", true, "aa", {{0, 0}, {1, 1}, {2, 2}}},
      {"a*", true, "baaa", {{0, 0}, {1, 4}}},
      {"", true, "é", {{0, 0}, {2, 2}}},
      {"\\b", true, "é", {{0, 0}, {2, 2}}},
      {"(a|aa)*c", true, "aaac", {{0, 4}}},
      {"a{1500}", true, std::string(1501, 'a'), {{0, 1500}}},
      {"[A-Z]+_SUSPEND", true, "PM_SUSPEND x_SUSPEND", {{0, 10}}},
      {"(?i)pm_resume", true, "PM_RESUME pm_re\u017Fume", {{0, 9}, {10, 20}}},
  };
  return cases;
}

TEST(RegexSearch, SpanTableThroughRe2PathAndExactMatcher) {
  for (const SpanCase& c : span_cases()) {
    SCOPED_TRACE(std::string("pattern ") + c.pattern + " on " + c.text.substr(0, 40));
    auto auto_engine = CompiledRegex::create(c.pattern, c.case_sensitive);
    auto exact =
        CompiledRegex::create(c.pattern, c.case_sensitive, CompiledRegex::Engine::kExactOnly);
    // value() is read below, so a failed compile has to end the test here.
    ASSERT_TRUE(auto_engine.ok()) << auto_engine.error();
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(auto_engine.value().find_all(c.text), c.expected) << "RE2 path";
    EXPECT_EQ(exact.value().find_all(c.text), c.expected) << "exact matcher";
    // Empty spans count too: (|a)+ on "aa" has three.
    EXPECT_EQ(auto_engine.value().count(c.text), c.expected.size());
  }
}

TEST(RegexSearch, SharedDialectCasesThroughRe2Path) {
  // ASSERT macros return from the enclosing function, here the lambda, so a failing case ends
  // alone and the later cases still run.
  auto run = [](const regex_cases::RegexCase& c) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.pattern));
    auto r = CompiledRegex::create(c.pattern, !c.case_insensitive);
    if (regex_cases::expects_error(c)) {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.error().rfind("invalid regex: ", 0), 0u);
      return;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    Spans expected;
    for (auto [a, b] : regex_cases::expected_spans(c)) expected.push_back({a, b});
    EXPECT_EQ(r.value().find_all(c.text), expected);
    EXPECT_EQ(r.value().count(c.text), expected.size());
  };
  for (const auto& c : regex_cases::kDialectVectors) run(c);
  for (const auto& c : regex_cases::kUnicodeCases) run(c);
}

// Splits like the searchers do: LF ends a line, the CR before it and one more trailing CR go.
std::vector<std::string> split_lines(const std::string& file) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // A final LF adds no empty line after it, and an empty file has no lines; "a\n\n" gives "a" and
  // "".
  while (pos < file.size()) {
    size_t lf = file.find('\n', pos);
    const bool has_lf = lf != std::string::npos;
    // An unterminated last line runs to the end of the file; pos then becomes size + 1 and the
    // loop stops.
    if (!has_lf) lf = file.size();
    std::string line = file.substr(pos, lf - pos);
    // Only a line ended by LF can lose two CRs: "x\r\r\n" becomes "x" and "x\r\r\r\n" becomes
    // "x\r", while "x\r\r" at the end of the file loses just one and stays "x\r".
    if (has_lf && !line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = lf + 1;
  }
  return lines;
}

// The two paths differ so that outcome_of can tell which one the searchers report.
CandidateFile candidate() {
  CandidateFile c;
  c.path = "/root/src/a.c";
  c.rel_path = "src/a.c";
  return c;
}

// Lines are numbered from 1, so a first_line of 0 with a zero count stands for no match.
struct Counted {
  uint64_t count = 0;
  uint64_t first_line = 0;
  std::vector<SnippetMatch> snippets;
};

// Accepts just two outcomes, Matched and NoMatch; any other alternative fails the check in the
// else branch.
Counted outcome_of(const FileSearchOutcome& o) {
  Counted c;
  if (const auto* m = std::get_if<Matched>(&o)) {
    c.count = m->file.count;
    c.first_line = m->file.first_line;
    c.snippets = m->snippets;
    EXPECT_EQ(m->file.path, "src/a.c");
    // A search that found nothing has to be reported as NoMatch, not as a Matched with count 0.
    EXPECT_GT(c.count, 0u);
  } else {
    EXPECT_TRUE(std::holds_alternative<NoMatch>(o));
  }
  return c;
}

// Expected counts are recomputed per line instead of taken from the table, because line splitting
// changes some texts: x$ finds nothing in the table's "x\r", but as a file line it loses that CR
// and matches.
TEST(RegexSearch, FileCountsAgreeWithLineByLineExactCounts) {
  // Every accepted table pattern over a file made of all table texts: the candidate-line search
  // (literal prefilter or relaxed whole-buffer program) must find exactly the per-line counts.
  std::string lf_file, crlf_file;
  for (const SpanCase& c : span_cases()) {
    lf_file += c.text + "\n";
    crlf_file += c.text + "\r\n";
  }
  lf_file += "tail without LF k\u212A foo";
  for (const SpanCase& c : span_cases()) {
    auto matcher = RegexLineMatcher::create(c.pattern, c.case_sensitive);
    // Patterns that can match empty, such as a*, are refused by the line matcher though
    // CompiledRegex takes them, so they have no file counts to compare.
    if (!matcher.ok()) continue;
    auto exact =
        CompiledRegex::create(c.pattern, c.case_sensitive, CompiledRegex::Engine::kExactOnly);
    for (const std::string* file : {&lf_file, &crlf_file}) {
      SCOPED_TRACE(std::string("pattern ") + c.pattern);
      uint64_t expected = 0, first = 0, number = 0;
      for (const std::string& line : split_lines(*file)) {
        ++number;
        const uint64_t n = exact.value().count(line);
        if (n > 0 && first == 0) first = number;
        expected += n;
        EXPECT_EQ(matcher.value().count_line(line), n) << line;
      }
      Counted counted =
          outcome_of(search_regex_file_count_only(candidate(), *file, matcher.value()));
      // The last argument is the number of context lines on either side; it must not affect the
      // count or the first line.
      Counted snippets =
          outcome_of(search_regex_file_snippets(candidate(), *file, matcher.value(), 1));
      EXPECT_EQ(counted.count, expected);
      EXPECT_EQ(counted.first_line, first);
      EXPECT_EQ(snippets.count, expected);
      EXPECT_EQ(snippets.first_line, first);
    }
  }
}

// Patterns whose matches begin outside ASCII (searched by skipping ASCII bytes), a few with
// needles or ASCII-led branches that must not be, over files mixing ASCII-only lines, Greek,
// invalid bytes (repaired to U+FFFD, itself outside ASCII), CRLF and long ASCII runs around
// the non-ASCII bytes: count, first line and snippets must be the per-line counts.
TEST(RegexSearch, NonAsciiLedPatternsAgreeWithLineByLineCounts) {
  const std::string ascii_run(150, 'a');
  const std::vector<std::string> files = {
      "plain ascii line\n\u03B1\u03B2\u03B3 \u03B4\nx \u03C0\u03C1_1 y\r\n\xCE\n\xFF\xCE\u03B1\n"
      "a a\u03B1\r\n\u03C9a\r\r\nascii end a\n\u03C0x",
      "\u03B1 first\n" + ascii_run + "\u03C0\u03B9" + ascii_run + "\n" + ascii_run + "\n" +
          ascii_run + " \u00E9\u00C9 \u03C9\r\n\xE2\x82\n\u03BB",
      ascii_run + "\n" + ascii_run + "\r\n" + ascii_run,  // no byte outside ASCII
      "\xFF",
      "(\u03C3)\u03C3\u03C2 \u03A3\u2126\n\n\n\u1F00\u03B1\u0301 aa\u03B1\n",
  };
  const std::vector<std::pair<const char*, bool>> patterns = {
      {"\\p{Greek}+", true},
      {"\u00E9+", true},
      {"(?i)\u00E9", true},
      {"[\u03B1-\u03C9]+\\b", true},
      {"\\b\u03C0\\w*", true},
      {"[a\u03B1]+", true},
      {"^\\p{Greek}", true},
      {"(?m)^\\p{Greek}+$", true},
      {"\u03C3", false},
      {"\\p{Greek}|\uFFFD", true},
      {"(?:\\p{Greek}|\\x{FFFD})\\w", true},
  };
  for (const auto& [pattern, case_sensitive] : patterns) {
    auto matcher = RegexLineMatcher::create(pattern, case_sensitive);
    ASSERT_TRUE(matcher.ok()) << pattern << ": " << matcher.error();
    for (size_t f = 0; f < files.size(); ++f) {
      SCOPED_TRACE(std::string("pattern ") + pattern + " file " + std::to_string(f));
      uint64_t expected = 0, first = 0, number = 0;
      std::vector<std::pair<uint64_t, std::string>> snippets;
      for (const std::string& raw : split_lines(files[f])) {
        ++number;
        const std::string line = platform::to_valid_utf8(raw);
        const uint64_t n = matcher.value().count_line(line);
        if (n == 0) continue;
        if (first == 0) first = number;
        expected += n;
        // Snippets are kept for the first three matching lines, one per line however many matches
        // it holds, while the count goes on past them.
        if (snippets.size() < 3) snippets.emplace_back(number, crop(line));
      }
      Counted counted =
          outcome_of(search_regex_file_count_only(candidate(), files[f], matcher.value()));
      Counted with_snippets =
          outcome_of(search_regex_file_snippets(candidate(), files[f], matcher.value(), 1));
      EXPECT_EQ(counted.count, expected);
      EXPECT_EQ(counted.first_line, first);
      EXPECT_EQ(with_snippets.count, expected);
      EXPECT_EQ(with_snippets.first_line, first);
      ASSERT_EQ(with_snippets.snippets.size(), snippets.size());
      for (size_t i = 0; i < snippets.size(); ++i) {
        EXPECT_EQ(with_snippets.snippets[i].line, snippets[i].first);
        EXPECT_EQ(with_snippets.snippets[i].snippet, snippets[i].second);
        ASSERT_FALSE(with_snippets.snippets[i].context.empty());
        EXPECT_EQ(with_snippets.snippets[i].context.front().line,
                  std::max<uint64_t>(1, snippets[i].first - 1));
      }
    }
  }
}

TEST(RegexSearch, EmptySpanRule) {
  // An assertion alone, such as $ or \b, matches an empty span and is refused; joined to a
  // character that has to match, as in x$ or foo\b, it is accepted. One empty branch is enough to
  // refuse foo|.
  for (const char* p :
       {"a*", "x?", "(foo)?", "^", "$", "\\b", "\\B", "foo|", "", "\\b{start}", "(?m)^", "\\<"}) {
    auto m = RegexLineMatcher::create(p, true);
    ASSERT_FALSE(m.ok()) << p;
    EXPECT_EQ(m.error(), kEmptySpanMessage) << p;
  }
  for (const char* p : {"a+", "foo\\b", "\\bfoo", "x$", "^foo", "\\<foo\\>"}) {
    EXPECT_TRUE(RegexLineMatcher::create(p, true).ok()) << p;
  }
}

TEST(RegexSearch, CompileErrors) {
  // The last two patterns are well formed but too large: a{1000}{1000} multiplies to 1,000,000
  // copies, and \w{1000} repeats a big class. The accepted a{100000} and \w{100} below show that
  // the limit depends on what is repeated, not on the count alone.
  for (const char* p : {"(", "a)", "[a", "\\Z", "(?=a)", "a{1000}{1000}", "\\w{1000}"}) {
    auto m = RegexLineMatcher::create(p, true);
    ASSERT_FALSE(m.ok()) << p;
    EXPECT_EQ(m.error().rfind("invalid regex: ", 0), 0u) << p << ": " << m.error();
  }
  EXPECT_TRUE(RegexLineMatcher::create("a{100000}", true).ok());
  EXPECT_TRUE(RegexLineMatcher::create("\\w{100}", true).ok());
}

TEST(RegexSearch, LineSplittingAndCarriageReturns) {
  struct Case {
    const char* pattern;
    std::string file;
    uint64_t count;
    uint64_t first_line;
  };
  const std::vector<Case> cases = {
      {"x$", "x\r\n", 1, 1},
      {"x$", "a\nx\r\r\n", 1, 2},
      {"x$", "x\r\r\r\n", 0, 0},  // the line keeps one CR
      {"x$", "a\nx\r", 1, 2},     // last line without LF loses one CR
      {"x$", "x\r\r", 0, 0},
      {"^foo", "foo\n foo\nfoofoo\n", 2, 1},
      {"a\\nb", "a\nb\n", 0, 0},
      {"\\r", "a\r\rb\n", 2, 1},
      {"b\\r", "b\r\r\n", 0, 0},
      {".", "\xFF\n", 1, 1},  // an invalid byte becomes U+FFFD
      {"\uFFFD\uFFFD", "\xC3\xFF\n", 1, 1},
      {"^$x|y", "\n\ny", 1, 3},
      {".foo",
       "\xFF"
       "foo\n\xC3"
       "foo\xC3\n",
       2, 1},                                 // a needle search over raw bytes
      {"\uFFFD foo", "a\n\xFF foo\n", 1, 2},  // a needle holding U+FFFD
      {"x(?:\\x{FFFD}|\\x{FFFC})yz",
       "x\xFF"
       "yz\n",
       1, 1},  // a needle piece of U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    auto m = RegexLineMatcher::create(c.pattern, true);
    ASSERT_TRUE(m.ok()) << m.error();
    Counted a = outcome_of(search_regex_file_count_only(candidate(), c.file, m.value()));
    EXPECT_EQ(a.count, c.count);
    EXPECT_EQ(a.first_line, c.first_line);
    Counted b = outcome_of(search_regex_file_snippets(candidate(), c.file, m.value(), 0));
    EXPECT_EQ(b.count, c.count);
    EXPECT_EQ(b.first_line, c.first_line);
  }
}

TEST(RegexSearch, SnippetsAndContext) {
  auto m = RegexLineMatcher::create("m\\w+", true);
  ASSERT_TRUE(m.ok()) << m.error();
  const std::string file = "ma mb\nx\nmc\r\nmd\nme\n";
  Counted c = outcome_of(search_regex_file_snippets(candidate(), file, m.value(), 1));
  EXPECT_EQ(c.count, 5u);
  EXPECT_EQ(c.first_line, 1u);
  ASSERT_EQ(c.snippets.size(), 3u);
  EXPECT_EQ(c.snippets[0].line, 1u);
  EXPECT_EQ(c.snippets[0].snippet, "ma mb");
  EXPECT_EQ(c.snippets[0].path, "src/a.c");
  ASSERT_EQ(c.snippets[0].context.size(), 2u);
  EXPECT_EQ(c.snippets[0].context[0].line, 1u);
  EXPECT_EQ(c.snippets[0].context[1].line, 2u);
  EXPECT_EQ(c.snippets[0].context[1].text, "x");
  EXPECT_EQ(c.snippets[1].line, 3u);
  EXPECT_EQ(c.snippets[1].snippet, "mc");
  EXPECT_EQ(c.snippets[2].line, 4u);
  EXPECT_TRUE(c.snippets[2].kind.empty());
  EXPECT_TRUE(c.snippets[2].match_kind.empty());

  // The last line: the line before it and itself.
  Counted last = outcome_of(search_regex_file_snippets(candidate(), "a\nb\nmz\n", m.value(), 1));
  ASSERT_EQ(last.snippets.size(), 1u);
  ASSERT_EQ(last.snippets[0].context.size(), 2u);
  EXPECT_EQ(last.snippets[0].context[0].line, 2u);
  EXPECT_EQ(last.snippets[0].context[1].line, 3u);
  EXPECT_EQ(last.snippets[0].context[1].text, "mz");
  // With zero context lines even the matching line is left out of the context.
  Counted none = outcome_of(search_regex_file_snippets(candidate(), "ma\n", m.value(), 0));
  ASSERT_EQ(none.snippets.size(), 1u);
  EXPECT_TRUE(none.snippets[0].context.empty());
}

TEST(RegexSearch, SnippetsOfInvalidUtf8AreRepaired) {
  auto m = RegexLineMatcher::create("foo", true);
  ASSERT_TRUE(m.ok()) << m.error();
  Counted c = outcome_of(search_regex_file_snippets(candidate(), "\xFE\n\xFF foo\n", m.value(), 1));
  ASSERT_EQ(c.snippets.size(), 1u);
  EXPECT_EQ(c.snippets[0].snippet, "\uFFFD foo");
  ASSERT_EQ(c.snippets[0].context.size(), 2u);
  EXPECT_EQ(c.snippets[0].context[0].text, "\uFFFD");
}

TEST(RegexSearch, CaseInsensitivePrefilterFindsFoldedLetters) {
  // The literal prefilter works on ASCII-folded bytes; U+017F and U+212A must still be found.
  auto m = RegexLineMatcher::create("key_set", false);
  ASSERT_TRUE(m.ok()) << m.error();
  // Three lines match; "key set" has a space where the pattern wants an underscore.
  const std::string file = "KEY_SET\nkey_\u017Fet\n\u212Aey_set\nkey set\n";
  Counted c = outcome_of(search_regex_file_count_only(candidate(), file, m.value()));
  EXPECT_EQ(c.count, 3u);
}

TEST(RegexSearch, PathologicalPatternsStayLinear) {
  // The text holds no c, b or x, so the patterns have to fail at every position. A backtracking
  // engine could try exponentially many ways to split the run of a's, and the test would not
  // finish.
  const std::string line(100000, 'a');
  for (const char* p : {"(a|aa)*c", "(a+)+b", "(?:a*)*b", "(\\w+\\s?)*$x"}) {
    auto m = RegexLineMatcher::create(p, true);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().count_line(line), 0u) << p;
    Counted c = outcome_of(search_regex_file_count_only(candidate(), line + "\n", m.value()));
    EXPECT_EQ(c.count, 0u) << p;
  }
}

TEST(RegexSearch, ConcurrentSearchesShareOneMatcher) {
  auto m = RegexLineMatcher::create("\\bst[a-z]+\\b", true);
  ASSERT_TRUE(m.ok()) << m.error();
  std::string file;
  for (int i = 0; i < 2000; ++i) file += "static struct é_stat x;\n";
  // One slot per thread, sized before the threads start, so no two threads write the same element.
  std::vector<uint64_t> counts(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < counts.size(); ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and has to
    // outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int r = 0; r < 5; ++r) {
        counts[t] += outcome_of(search_regex_file_count_only(candidate(), file, m.value())).count;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 5 rounds times 2000 lines times 2 matches, static and struct, make 20000. The stat in é_stat
  // is not counted: the underscore before it is a word character, so \b fails there.
  for (uint64_t c : counts) EXPECT_EQ(c, 5u * 2 * 2000);
}

}  // namespace
}  // namespace kelvane
