// The RE2 translation of dialect trees: one table of hand-built trees, texts and expected spans,
// run through the RE2 path and through the exact matcher; the relaxed whole-buffer program;
// the literal prefilter.
#include "platform/regex_re2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "regex_search.h"

namespace kelvane::platform::regex {
// gtest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of Span.
// Failures then read "1-4" instead of raw bytes.
void PrintTo(const Span& s, std::ostream* os) { *os << s.start << "-" << s.end; }
}  // namespace kelvane::platform::regex

namespace kelvane {
namespace {

namespace rx = platform::regex;

// ---- Tree builders ----

rx::NodePtr node(auto v) {
  // Wraps whichever node type is passed. The value is moved, because nodes own their children
  // through move-only pointers.
  auto n = std::make_unique<rx::Node>();
  n->v = std::move(v);
  return n;
}
rx::NodePtr empty() { return node(rx::EmptyNode{}); }
rx::NodePtr lit(char32_t c) { return node(rx::LiteralNode{c}); }
rx::NodePtr cls(rx::CodePointSet set) { return node(rx::ClassNode{std::move(set)}); }
rx::NodePtr chars(std::vector<char32_t> cs) {  // a class of single characters (sorted input)
  rx::CodePointSet set;
  // Each character becomes the range {c, c}. Nothing is sorted or merged here, which is why the
  // caller has to pass ascending code points, as in 'K', 'k', 0x212A.
  for (char32_t c : cs) set.push_back({c, c});
  return cls(std::move(set));
}
rx::NodePtr assert_(rx::Assertion a) { return node(rx::AssertNode{a}); }
// Pass rx::kUnbounded as `max` for an open count, and `greedy` false for the lazy form.
rx::NodePtr rep(rx::NodePtr sub, uint32_t min, uint32_t max, bool greedy = true) {
  return node(rx::RepeatNode{std::move(sub), min, max, greedy});
}
template <class... T>
std::vector<rx::NodePtr> list(T... subs) {
  // Filled by push_back because a braced initializer list would copy its elements, and node
  // pointers cannot be copied.
  std::vector<rx::NodePtr> v;
  (v.push_back(std::move(subs)), ...);
  return v;
}
template <class... T>
rx::NodePtr cat(T... subs) {
  return node(rx::ConcatNode{list(std::move(subs)...)});
}
// The order of the arguments is the order of preference: an earlier branch wins even when a later
// one would match more text.
template <class... T>
rx::NodePtr alt(T... subs) {
  return node(rx::AlternateNode{list(std::move(subs)...)});
}
// One literal node per code point, so a non-ASCII letter is a single node and not one for each of
// its UTF-8 bytes.
rx::NodePtr str(std::u32string_view s) {
  std::vector<rx::NodePtr> v;
  for (char32_t c : s) v.push_back(lit(c));
  return node(rx::ConcatNode{std::move(v)});
}
// A case-insensitive letter as the parser emits it: the class of its simple-folding equivalents.
rx::NodePtr folded(char32_t c) {
  // `k` and `s` each have a third simple-folding partner outside ASCII, the Kelvin sign and the
  // long s, so they cannot take the general path below.
  if (c == 'k') return chars({'K', 'k', 0x212A});
  if (c == 's') return chars({'S', 's', 0x17F});
  // ASCII cases differ in bit 0x20: for 'm' (0x6D) this gives 'M' (0x4D) and 'm', already in
  // ascending order. It holds for letters only.
  return chars({c & ~0x20u, c | 0x20u});
}
rx::NodePtr folded_str(std::u32string_view s) {
  std::vector<rx::NodePtr> v;
  // Other characters must bypass folded(): setting bit 0x20 would pair '_' (0x5F) with the control
  // character 0x7F.
  for (char32_t c : s) v.push_back((c >= 'a' && c <= 'z') ? folded(c) : lit(c));
  return node(rx::ConcatNode{std::move(v)});
}
rx::NodePtr word_class() {  // enough of Unicode \w for these texts
  return cls({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}, {0xC0, 0x24F}, {0x391, 0x3C9}});
}
// Leaves out LF (10) and the surrogates D800 to DFFF, which UTF-8 cannot encode. CR stays in,
// which the line tests further down depend on.
rx::NodePtr any_but_lf() { return cls({{0, 9}, {11, 0xD7FF}, {0xE000, 0x10FFFF}}); }

using A = rx::Assertion;
using Spans = std::vector<RegexSpan>;

struct TreeCase {
  const char* name;
  // A function and not a finished tree, because from_tree consumes its argument and the test needs
  // a fresh copy for each engine. Lambdas without captures convert to this type.
  rx::NodePtr (*tree)();
  std::string text;
  Spans expected;
  bool re2_exact = true;  // RE2 alone is expected to be exact for this text
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::vector<TreeCase> tree_cases() {
  std::vector<TreeCase> v;
  v.push_back({"literal repeats", [] { return str(U"abc"); }, "xabcabc", {{1, 4}, {4, 7}}});
  v.push_back({"alternation prefers earlier branch",
               [] { return alt(str(U"sam"), str(U"samwise")); },
               "samwise",
               {{0, 3}}});
  // The same letter twice, once as a character and once as its raw bytes; both must match.
  v.push_back({"non-ASCII literal", [] { return str(U"é"); }, "aé\xc3\xa9", {{1, 3}, {3, 5}}});
  v.push_back({"folded class matches both cases",
               [] {
                 return chars({0xC9, 0xE9});
               },
               "É é",
               {{0, 2}, {3, 5}}});
  v.push_back({"folded k matches the Kelvin sign",
               [] { return folded('k'); },
               "kK\u212A",
               {{0, 1}, {1, 2}, {2, 5}}});
  v.push_back({"empty class never matches", [] { return cat(lit('x'), cls({})); }, "xx", {}});
  v.push_back({"dot stays inside a character",
               [] { return any_but_lf(); },
               "é\n\U0001F600",
               {{0, 2}, {3, 7}}});
  v.push_back({"class holding LF matches it",
               [] {
                 return cls({{'\n', '\n'}});
               },
               "a\nb",
               {{1, 2}}});
  // Quantifier shapes of the dialect.
  v.push_back({"nullable star prefers the empty branch",
               [] { return rep(alt(empty(), lit('a')), 0, rx::kUnbounded); },
               "aa",
               {{0, 0}, {1, 1}, {2, 2}}});
  v.push_back({"nullable star prefers the letter",
               [] { return rep(alt(lit('a'), empty()), 0, rx::kUnbounded); },
               "aa",
               {{0, 2}}});
  v.push_back({"nullable plus",
               [] { return rep(alt(empty(), lit('a')), 1, rx::kUnbounded); },
               "aa",
               {{0, 0}, {1, 1}, {2, 2}}});
  v.push_back({"empty match skipped after a match",
               [] { return rep(lit('a'), 0, rx::kUnbounded); },
               "baaa",
               {{0, 0}, {1, 4}}});
  // Seven letters give two matches of three; the one left over is below the minimum of two.
  v.push_back(
      {"counted range greedy", [] { return rep(lit('a'), 2, 3); }, "aaaaaaa", {{0, 3}, {3, 6}}});
  v.push_back(
      {"counted range lazy", [] { return rep(lit('a'), 2, 3, false); }, "aaaaa", {{0, 2}, {2, 4}}});
  v.push_back({"lazy plus",
               [] { return rep(lit('a'), 1, rx::kUnbounded, false); },
               "aa",
               {{0, 1}, {1, 2}}});
  v.push_back({"count of one", [] { return rep(lit('a'), 1, 1); }, "aa", {{0, 1}, {1, 2}}});
  v.push_back({"count zero", [] { return cat(lit('x'), rep(lit('a'), 0, 0)); }, "xa", {{0, 1}}});
  // RE2 rejects a repeat count above 1000, so the translation has to express 1500 in another way.
  // The 3001 letters hold two full matches and one spare letter.
  v.push_back({"count above RE2's limit",
               [] { return rep(lit('a'), 1500, 1500); },
               repeat('a', 3001),
               {{0, 1500}, {1500, 3000}}});
  // The first run is one letter short at 1199, so the match starts after the "b" at 1200 and takes
  // all 1300 letters, ending at 2500.
  v.push_back({"open count above RE2's limit",
               [] { return rep(lit('a'), 1200, rx::kUnbounded); },
               repeat('a', 1199) + "b" + repeat('a', 1300),
               {{1200, 2500}}});
  v.push_back({"bounded count above RE2's limit",
               [] { return rep(lit('a'), 2, 1100, false); },
               repeat('a', 5),
               {{0, 2}, {2, 4}}});
  // Each count is allowed by itself, but together they ask for 30 * 40 = 1200 letters.
  v.push_back({"nested counts above RE2's product limit",
               [] { return rep(rep(lit('a'), 30, 30), 40, 40); },
               repeat('a', 1201),
               {{0, 1200}}});
  // Anchors.
  v.push_back(
      {"start of text", [] { return cat(assert_(A::kStartText), lit('a')); }, "aa", {{0, 1}}});
  v.push_back({"end of text", [] { return cat(lit('a'), assert_(A::kEndText)); }, "aa", {{1, 2}}});
  // With a CR in the text RE2 alone is not claimed to be exact, hence the final false; the row
  // without CR further down keeps the default.
  v.push_back({"CRLF end anchor before CR",
               [] { return cat(lit('a'), assert_(A::kEndLineCrlf)); },
               "a\rab",
               {{0, 1}},
               false});
  v.push_back({"CRLF start anchor after CR",
               [] { return cat(assert_(A::kStartLineCrlf), lit('b')); },
               "a\rbb",
               {{2, 3}},
               false});
  v.push_back({"CRLF anchors without CR",
               [] { return cat(assert_(A::kStartLineCrlf), lit('b')); },
               "bb",
               {{0, 1}}});
  // Word assertions.
  v.push_back(
      {"Unicode boundary next to a non-ASCII letter",
       [] { return cat(assert_(A::kWordBoundary), str(U"caf"), assert_(A::kWordBoundary)); },
       "café caf",
       {{6, 9}},
       false});
  // The snowman is no word character under either definition, so RE2's ASCII boundary gives the
  // right spans here and the row stays exact.
  v.push_back(
      {"Unicode boundary next to a non-ASCII non-word character",
       [] { return cat(assert_(A::kWordBoundary), str(U"caf"), assert_(A::kWordBoundary)); },
       "caf\u2603caf",
       {{0, 3}, {6, 9}}});
  v.push_back({"Unicode non-boundary inside a word",
               [] { return cat(assert_(A::kNotWordBoundary), lit('x')); },
               "éx x",
               {{2, 3}},
               false});
  v.push_back({"ASCII boundary before a non-ASCII letter",
               [] {
                 return cat(assert_(A::kAsciiWordBoundary), str(U"caf"),
                            assert_(A::kAsciiWordBoundary));
               },
               "café",
               {{0, 3}}});
  // Offsets 0 and 1 are boundaries. Offset 2 lies between two non-word bytes but inside é, so it
  // must not be reported, which leaves the end of the text at 3.
  v.push_back({"ASCII non-boundary is never reported inside a character",
               [] { return assert_(A::kAsciiNotWordBoundary); },
               "aé",
               {{3, 3}},
               false});
  v.push_back({"word start",
               [] { return cat(assert_(A::kWordStart), word_class()); },
               "ab cd",
               {{0, 1}, {3, 4}},
               false});
  // Word end needs a word character in front, and here a "-" comes directly before the assertion,
  // so nothing can match.
  v.push_back({"word end", [] { return cat(lit('-'), assert_(A::kWordEnd)); }, "-a - ", {}, false});
  // The half form looks at one side only: no word character may come before. The "-" at 1 follows
  // "a" and fails; the one at 3 follows a space and matches.
  v.push_back({"word start half",
               [] { return cat(assert_(A::kWordStartHalf), lit('-')); },
               "a- -",
               {{3, 4}},
               false});
  v.push_back({"word end half",
               [] { return cat(lit('-'), assert_(A::kWordEndHalf)); },
               "-a - ",
               {{3, 4}},
               false});
  v.push_back({"word end next to a non-ASCII letter",
               [] { return cat(str(U"ab"), assert_(A::kWordEnd)); },
               "abé ab",
               {{5, 7}},
               false});
  return v;
}

TEST(RegexRe2Translation, TreeTableThroughRe2AndExactMatcher) {
  for (const TreeCase& c : tree_cases()) {
    SCOPED_TRACE(c.name);
    // The default engine may use RE2 or the exact matcher, whichever suits tree and text, and must
    // give the same spans as the exact matcher alone.
    CompiledRegex auto_engine = CompiledRegex::from_tree(c.tree());
    CompiledRegex exact = CompiledRegex::from_tree(c.tree(), CompiledRegex::Engine::kExactOnly);
    EXPECT_EQ(auto_engine.find_all(c.text), c.expected) << "RE2 path";
    EXPECT_EQ(exact.find_all(c.text), c.expected) << "exact matcher";
    EXPECT_EQ(auto_engine.count(c.text), c.expected.size());
    if (c.re2_exact) {
      // Where RE2 is claimed exact, RE2 alone (no fallback) must give the spans.
      std::optional<std::string> text = rx::to_re2_exact(*c.tree());
      ASSERT_TRUE(text.has_value());
      RE2 re(*text, rx::re2_options());
      ASSERT_TRUE(re.ok()) << re.error();
      re2::StringPiece whole(c.text), m;
      Spans spans;
      // SIZE_MAX stands for no previous match, so that an empty match at offset 0 is not taken for
      // a repeat.
      size_t pos = 0, prev_end = SIZE_MAX;
      // The whole text is passed along with a start offset, so anchors and boundaries still see
      // what lies before `pos`. The `<=` allows an empty match at the very end.
      while (pos <= c.text.size() && re.Match(whole, pos, c.text.size(), RE2::UNANCHORED, &m, 1)) {
        RegexSpan s{static_cast<size_t>(m.data() - c.text.data()),
                    static_cast<size_t>(m.data() - c.text.data()) + m.size()};
        // Drops an empty match that touches the previous one and moves on by a character. For `a*`
        // on "baaa", the search after 1-4 finds 4-4, which is dropped, and the loop ends with pos
        // at 5.
        if (s.start == s.end && s.end == prev_end) {
          pos = s.end + 1;
          // Bytes of the form 10xxxxxx continue a UTF-8 character; stepping over them keeps the
          // next search from starting inside one.
          while (pos < c.text.size() && (static_cast<unsigned char>(c.text[pos]) & 0xC0) == 0x80)
            ++pos;
          continue;
        }
        spans.push_back(s);
        prev_end = s.end;
        pos = s.end;
      }
      EXPECT_EQ(spans, c.expected) << "RE2 alone: " << *text;
    }
  }
}

TEST(RegexRe2Translation, SpecialWordBoundariesHaveNoRe2Text) {
  EXPECT_FALSE(rx::to_re2_exact(*cat(assert_(A::kWordStart), lit('a'))).has_value());
  EXPECT_FALSE(CompiledRegex::from_tree(cat(assert_(A::kWordEnd), lit('a'))).uses_re2());
  // A plain Unicode boundary still goes through RE2, although the table above marks texts where
  // RE2 alone would be wrong; only the special forms rule it out for the whole pattern.
  EXPECT_TRUE(CompiledRegex::from_tree(cat(assert_(A::kWordBoundary), lit('a'))).uses_re2());
}

// Lines of `buffer` (start offsets) on which the relaxed program finds a match.
std::vector<size_t> relaxed_lines(const rx::Node& tree, const std::string& buffer) {
  RE2 re(rx::to_re2_relaxed(tree), rx::re2_options());
  EXPECT_TRUE(re.ok()) << re.error();
  std::vector<size_t> lines;
  re2::StringPiece whole(buffer), m;
  size_t pos = 0;
  while (pos < buffer.size() && re.Match(whole, pos, buffer.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t q = static_cast<size_t>(m.data() - buffer.data());
    EXPECT_EQ(std::string(m.data(), m.size()).find('\n'), std::string::npos);
    // Looks for the last LF before the match. At q == 0 there is nothing in front, and q - 1 would
    // wrap around, so that case is kept apart here and in the next line.
    const size_t start = buffer.rfind('\n', q == 0 ? 0 : q - 1);
    const size_t line_start = (q == 0 || start == std::string::npos) ? 0 : start + 1;
    lines.push_back(line_start);
    const size_t lf = buffer.find('\n', q);
    if (lf == std::string::npos) break;
    // Continues behind the line's LF, so a line is listed once however many matches it holds.
    pos = lf + 1;
  }
  return lines;
}

TEST(RegexRe2Translation, RelaxedProgramFindsEveryCandidateLine) {
  // ^a$ holds on lines "a", "a" CR LF and "a" CR CR LF, never across lines.
  auto anchored = cat(assert_(A::kStartText), lit('a'), assert_(A::kEndText));
  // The lines start at 0, 3, 6, 9 and 13. The text anchors act as line anchors here, and the CRs
  // in front of an LF are tolerated, which leaves 3 and 9.
  EXPECT_EQ(relaxed_lines(*anchored, "xa\na\r\nba\na\r\r\nab"), (std::vector<size_t>{3, 9}));
  // Word assertions and CRLF anchors are dropped: a superset of the lines.
  auto word = cat(assert_(A::kWordStart), str(U"ab"), assert_(A::kWordEnd));
  // "xab" is a false candidate, since its "ab" does not start a word. Extra lines are acceptable
  // in the relaxed program; missing ones are not.
  EXPECT_EQ(relaxed_lines(*word, "xab\nab\n"), (std::vector<size_t>{0, 4}));
  auto crlf = cat(assert_(A::kStartLineCrlf), lit('b'));
  // A CR does not start a new line here, so the "b" at offset 2 is reported under the line that
  // starts at 0.
  EXPECT_EQ(relaxed_lines(*crlf, "a\rb\nc"), (std::vector<size_t>{0}));
  // A pattern that needs an LF never matches; classes lose LF.
  EXPECT_TRUE(relaxed_lines(*str(U"a\nb"), "a\nb\n").empty());
  auto across = cat(lit('a'), rep(cls({{0, 0x10FFFF}}), 0, rx::kUnbounded), lit('b'));
  EXPECT_EQ(relaxed_lines(*across, "a\nb\nab"), (std::vector<size_t>{4}));
}

// True needs a tree that can match neither CR nor LF and has no assertion. One branch or class
// that breaks this is enough to make the answer false.
TEST(RegexRe2Translation, MatchesStayInLines) {
  EXPECT_TRUE(rx::matches_stay_in_lines(*cat(rep(word_class(), 1, rx::kUnbounded), lit('_'))));
  EXPECT_FALSE(rx::matches_stay_in_lines(*cat(lit('a'), assert_(A::kWordBoundary))));
  EXPECT_FALSE(rx::matches_stay_in_lines(*cat(lit('a'), any_but_lf())));  // holds CR
  EXPECT_FALSE(rx::matches_stay_in_lines(*alt(lit('a'), lit('\r'))));
  EXPECT_FALSE(rx::matches_stay_in_lines(*cls({{0, 0x10FFFF}})));
}

struct PrefilterCase {
  const char* name;
  rx::NodePtr (*tree)();
  std::vector<std::string> needles;
  bool fold;
};

TEST(RegexRe2Translation, PrefilterExtraction) {
  // With `ascii_fold` set, the needles are lower case and stand for both ASCII cases. Long s and
  // the Kelvin sign lie outside that folding and need needles of their own: two positions with two
  // spellings make four needles for "ss". In "pm_resume" the piece stops before the s, and "pm_re"
  // alone is enough.
  const std::vector<PrefilterCase> cases = {
      {"plain literal", [] { return str(U"PM_RESUME"); }, {"PM_RESUME"}, false},
      {"required suffix",
       [] {
         return cat(rep(cls({{'A', 'Z'}}), 1, rx::kUnbounded), str(U"_SUSPEND"));
       },
       {"_SUSPEND"},
       false},
      {"word assertions are transparent",
       [] { return cat(assert_(A::kWordBoundary), str(U"static"), assert_(A::kWordBoundary)); },
       {"static"},
       false},
      {"alternation", [] { return alt(str(U"foo"), str(U"quux")); }, {"foo", "quux"}, false},
      {"alternatives with a long common piece",
       [] { return alt(str(U"suspend_late"), str(U"suspend_noirq")); },
       {"suspend_"},
       false},
      {"case-insensitive with two long s",
       [] { return folded_str(U"ss"); },
       {"ss", "s\u017F", "\u017Fs", "\u017F\u017F"},
       true},
      {"case-insensitive with long s", [] { return folded_str(U"pm_resume"); }, {"pm_re"}, true},
      {"case-insensitive with the Kelvin sign",
       [] { return folded_str(U"kb"); },
       {"\u212Ab", "kb"},
       true},
      {"non-ASCII fold pair stays two needles",
       [] {
         // The two letters differ in their second UTF-8 byte, which ASCII folding does not cover,
         // so both spellings are listed and the flag stays false.
         return chars({0xC9, 0xE9});
       },
       {"É", "é"},
       false},
      {"longest required piece wins",
       [] {
         return cat(str(U"ab"), rep(cls({{'0', '9'}}), 1, rx::kUnbounded), str(U"cdef"));
       },
       {"cdef"},
       false},
      {"repeated piece is still required", [] { return rep(str(U"xyz"), 2, 5); }, {"xyz"}, false},
      {"optional piece gives nothing", [] { return rep(str(U"xyz"), 0, 1); }, {}, false},
      {"empty branch gives nothing", [] { return alt(str(U"foo"), empty()); }, {}, false},
      {"big class gives nothing",
       [] {
         return cat(rep(cls({{'A', 'Z'}}), 4, rx::kUnbounded), cls({{'0', '9'}}));
       },
       {},
       false},
  };
  for (const PrefilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    rx::Prefilter p = rx::extract_prefilter(*c.tree());
    std::vector<std::string> needles = p.needles;
    // Both lists are sorted before comparing, so the order in which needles are extracted is not
    // part of what is tested.
    std::sort(needles.begin(), needles.end());
    std::vector<std::string> expected = c.needles;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(needles, expected);
    // Without needles there is nothing to fold, so the flag is left unchecked.
    if (!expected.empty()) {
      EXPECT_EQ(p.ascii_fold, c.fold);
    }
  }
}

// The prefilter's needle search against a plain scan, over every start offset: needles with
// anchors at different distances, folded and exact, near the buffer's end and across the
// 64-candidate windows of the pair search.
TEST(RegexRe2Translation, NeedleFinderAgreesWithAPlainScan) {
  // The reference result: the first start at or after `from`, or npos. Only the buffer is lowered,
  // so a folded needle has to be lower case already.
  auto plain = [](const std::string& needle, bool fold, std::string_view buf, size_t from) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; };
    // Written as a sum because buf.size() - needle.size() would wrap around when the needle is
    // longer than the buffer, as with length 1.
    for (size_t s = from; s + needle.size() <= buf.size(); ++s) {
      bool ok = true;
      for (size_t i = 0; i < needle.size() && ok; ++i) {
        ok = (fold ? lower(buf[s + i]) : buf[s + i]) == needle[i];
      }
      if (ok) return s;
    }
    return std::string_view::npos;
  };
  std::string text;
  uint32_t seed = 7;
  for (int i = 0; i < 3000; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same text on each run. The index
    // comes from the upper bits, since the low bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    const char* alphabet = "_resumRESUMxz \n";
    // Index 15 is the literal's terminating NUL, so the text holds NUL bytes as well.
    text.push_back(alphabet[(seed >> 16) % 16]);
    // Both planted words also appear at i == 0, so even the 9-byte prefix contains a complete
    // "_resume", at offset 1.
    if (i % 97 == 0) text += "_resume";
    if (i % 131 == 0) text += "_RESUME";
  }
  // Puts a hit flush against the end of the full buffer.
  text += "pm_resume";
  for (const char* needle_text : {"_resume", "x", "zz", "z_r", "pm_resume", "e\ne", "mz"}) {
    const std::string needle = needle_text;
    for (bool fold : {false, true}) {
      const rx::NeedleFinder finder(needle, fold);
      for (size_t len : {text.size(), size_t{70}, size_t{64}, size_t{9}, size_t{1}}) {
        // The text goes on behind a short view, so a finder that looked past `len` could report a
        // hit that the plain scan does not have.
        const std::string_view buf(text.data(), len);
        // Includes from == len, where nothing is left to search and both sides must return npos.
        for (size_t from = 0; from <= len; ++from) {
          ASSERT_EQ(finder.find(buf, from), plain(needle, fold, buf, from))
              << needle << " fold " << fold << " len " << len << " from " << from;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvane
