// The regular-expression front end: accepted and refused syntax, which error wins when a
// pattern has several, the nesting and size limits, and the shape of the resolved tree.
#include "platform/regex_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::platform::regex {
namespace {

// Feeds patterns to parse and checks what comes back: success or refusal, a fragment of the error
// text, the estimated size, or the tree under root. Trees are compared as text: dump walks the
// nodes recursively and dump_pattern joins parsing and rendering, so an expected string fixes the
// node types, their nesting, the code point ranges and the numbers of the assertion kinds. Later
// tests hand a parsed tree to can_match_empty, clone and assertion_use. The root may be read only
// once ok() holds, since a refused pattern leaves it null.
ParseResult parse_default(std::string_view pattern) { return parse(pattern, ParseOptions{}); }

// A compact rendering of a tree: L(c) literal, C[lo-hi,..] class, A<n> assertion,
// R{min,max,g|l}(sub), Cat(..), Alt(..), E empty.
std::string dump(const Node& node) {
  // std::visit needs an overload for each alternative, so a new node type does not compile until
  // it is rendered here. Nodes with children call dump again for them; the parser's nesting limit
  // keeps that recursion shallow.
  struct Visitor {
    std::string operator()(const EmptyNode&) const { return "E"; }
    std::string operator()(const LiteralNode& n) const {
      return "L(" + std::to_string(static_cast<uint32_t>(n.c)) + ")";
    }
    std::string operator()(const ClassNode& n) const {
      // A class that matches nothing prints as C[], which keeps it distinct from E, the node that
      // matches the empty string.
      std::string out = "C[";
      for (size_t i = 0; i < n.set.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(static_cast<uint32_t>(n.set[i].lo)) + "-" +
               std::to_string(static_cast<uint32_t>(n.set[i].hi));
      }
      return out + "]";
    }
    std::string operator()(const AssertNode& n) const {
      // The enumerator's value is printed, so inserting or reordering assertion kinds changes the
      // A numbers that the tree tests expect.
      return "A" + std::to_string(static_cast<int>(n.kind));
    }
    std::string operator()(const RepeatNode& n) const {
      // kUnbounded marks a missing upper bound, so a{3,} prints inf rather than the marker's
      // value.
      std::string max = n.max == kUnbounded ? "inf" : std::to_string(n.max);
      return "R{" + std::to_string(n.min) + "," + max + "," + (n.greedy ? "g" : "l") + "}(" +
             dump(*n.sub) + ")";
    }
    std::string operator()(const ConcatNode& n) const {
      std::string out = "Cat(";
      for (size_t i = 0; i < n.subs.size(); ++i) out += (i ? "," : "") + dump(*n.subs[i]);
      return out + ")";
    }
    std::string operator()(const AlternateNode& n) const {
      std::string out = "Alt(";
      for (size_t i = 0; i < n.subs.size(); ++i) out += (i ? "," : "") + dump(*n.subs[i]);
      return out + ")";
    }
  };
  return std::visit(Visitor{}, node.v);
}

std::string dump_pattern(std::string_view pattern, bool icase = false) {
  ParseResult r = parse(pattern, ParseOptions{icase});
  // A refused pattern is rendered as its error text, so a failing tree comparison shows the reason
  // and the null root is not dereferenced.
  if (!r.ok()) return "error: " + r.error;
  return dump(*r.root);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RegexSyntaxTest, AcceptsEdgeSyntax) {
  // Many entries have a near twin in the refusal table below. A ] right after the opening bracket
  // is a literal, so []] is complete while [] is unclosed; [[:digit:]-z] is accepted but [\d-z] is
  // not. Blanks may surround the numbers in a{ 2 , 5 }, while a blank inside a number, as in a{1
  // 0}, needs the x flag. \b{2} is a repeated assertion, but \b{start} is an assertion of its own.
  for (const char* pattern : {"",
                              "a|",
                              "|a",
                              "a||b",
                              "(|a)",
                              "()",
                              "(?:)",
                              "x}",
                              "]",
                              "[]]",
                              "[]a]",
                              "[^]a]",
                              "[-a]",
                              "[--a]",
                              "[^-]",
                              "[a-]",
                              "[a^]",
                              "[a-a]",
                              "a{ 2 , 5 }",
                              "a{2,}",
                              "a{0}",
                              "a{0,0}",
                              "a{007}",
                              "\\b{2}",
                              "^*",
                              "\\b+",
                              "a*+",
                              "a++",
                              "a?+",
                              "a**",
                              "(?x)a{1 0}",
                              "(?x)a{2} ?",
                              "(?x)[ ] a]",
                              "(?x)( ?:a)",
                              "(?x)\\x 4 1",
                              "(?x)\\p{ G r e e k }",
                              "\\x{000000041}",
                              "\\U0010FFFF",
                              "(?P<\u00E9>x)",
                              "(?<n>x)",
                              "(?P<a.b[0]>x)",
                              "(?i)",
                              "(?i-sx:a)",
                              "(?R)",
                              "(?-u)\u00E9",
                              "(?-u)\\x{FF}",
                              "(?-u)\\w\\d\\s\\b\\B\\<",
                              "(?-u)[[:alpha:]]",
                              "(?-u)[a-z\\d]",
                              "(?-u:a)(?u:.)",
                              "[a&&]",
                              "[&&a]",
                              "[a&&&b]",
                              "[a~~]",
                              "[a-c-e]",
                              "[[:digit:]-z]",
                              "[a&b~c]",
                              "[\\[\\]]",
                              "[.$|(*{]",
                              "\\ \\\t",
                              "\\p{L}\\pN\\PZ",
                              "\\p{sc:Latin}",
                              "\\p{scx!=Greek}",
                              "\\p{Age=V6_0}",
                              "\\p{gc=any}",
                              "\\p{IDS}\\p{XIDC}\\p{ExtPict}\\p{Bidi_M}\\p{Other_Alphabetic}",
                              "\\p{GCB=CR}",
                              "\\p{SB=Upper}",
                              "(?x)a#comment\nb",
                              "\\b{start}\\b{end}\\b{start-half}\\b{end-half}"}) {
    ParseResult r = parse_default(pattern);
    EXPECT_TRUE(r.ok()) << pattern << ": " << r.error;
  }
}

// Every error condition of the dialect, with a fragment of the description expected.
TEST(RegexSyntaxTest, RefusesWithDescription) {
  struct Row {
    const char* pattern;
    // Only this part of the message is checked, so the wording around it can change.
    const char* fragment;
  };
  // Reading a count and limiting the size are separate checks: 4294967296 is one more than 32 bits
  // hold and is out of range, while a{4294967295}{4294967295} has readable counts and fails on
  // size. [a-\-] runs from 97 down to 45, so its start is above its end. Only \b takes names in
  // braces; after \B the brace opens a count, so \B{start} reports an empty decimal. With Unicode
  // off, a construct that could match a lone byte above 0x7F, such as the dot or \W, is refused as
  // invalid UTF-8.
  const Row rows[] = {
      {"(a", "unclosed group"},
      {"((a)", "unclosed group"},
      {"(?:", "unclosed group"},
      {"(?", "unclosed group"},
      {"a)", "unopened group"},
      {"(a))", "unopened group"},
      {"a|b)", "unopened group"},
      {"[a", "unclosed character class"},
      {"[]", "unclosed character class"},
      {"[^]", "unclosed character class"},
      {"[[]]", "unclosed character class"},
      {"*a", "repetition operator missing"},
      {"+", "repetition operator missing"},
      {"(*)", "repetition operator missing"},
      {"(?i)*", "repetition operator missing"},
      {"{2}", "repetition operator missing"},
      {"(?)", "repetition operator missing"},
      {"a|*b", "repetition operator missing"},
      {"a{", "unclosed counted repetition"},
      {"a{1", "unclosed counted repetition"},
      {"a{1,", "unclosed counted repetition"},
      {"a{1,2,3}", "unclosed counted repetition"},
      {"a{1 2}", "unclosed counted repetition"},
      {"a{}", "decimal literal empty"},
      {"a{x}", "decimal literal empty"},
      {"a{,3}", "decimal literal empty"},
      {"a{2, }", "decimal literal empty"},
      {"a{4294967296}", "out of range"},
      {"a{3,2}", "minimum above maximum"},
      {"[z-a]", "start above end"},
      {"[a-\\-]", "start above end"},
      {"[\\d-z]", "range boundary"},
      {"[a-\\w]", "range boundary"},
      {"[\\w-a]", "range boundary"},
      {"[\\b]", "escape sequence in character class"},
      {"[\\A]", "escape sequence in character class"},
      {"[\\z]", "escape sequence in character class"},
      {"[\\<]", "escape sequence in character class"},
      {"[\\b{start}]", "escape sequence in character class"},
      {"\\e", "unrecognized escape"},
      {"\\Z", "unrecognized escape"},
      {"\\Q", "unrecognized escape"},
      {"\\k<n>", "unrecognized escape"},
      {"\\g1", "unrecognized escape"},
      {"\\cA", "unrecognized escape"},
      {"\\\u00E9", "unrecognized escape"},
      {"\\0", "backreferences"},
      {"\\7", "backreferences"},
      {"\\9", "backreferences"},
      {"a\\", "incomplete escape"},
      {"\\x4", "incomplete escape"},
      {"\\u041", "incomplete escape"},
      {"\\p", "incomplete escape"},
      {"\\p{L", "incomplete escape"},
      {"\\xG1", "hexadecimal digit"},
      {"\\x{ 41 }", "hexadecimal digit"},
      {"\\x{}", "hexadecimal literal empty"},
      {"\\x{D800}", "not a Unicode scalar value"},
      {"\\uDFFF", "not a Unicode scalar value"},
      {"\\x{110000}", "not a Unicode scalar value"},
      {"\\x{100000000000000041}", "not a Unicode scalar value"},
      {"\\p\\d", "invalid Unicode character class"},
      {"\\b{foo}", "unrecognized special word boundary"},
      {"\\b{Start}", "unrecognized special word boundary"},
      {"\\b{st*", "special word boundary assertion is unclosed"},
      {"\\b{", "not closed before the end"},
      {"\\B{start}", "decimal literal empty"},
      {"(?q)", "unrecognized flag"},
      {"(?I)", "unrecognized flag"},
      {"(?x )", "unrecognized flag"},
      {"(?ii)", "duplicate flag"},
      {"(?i-i)", "duplicate flag"},
      {"(?--i)", "negation operator repeated"},
      {"(?i-m-s)", "negation operator repeated"},
      {"(?i-)", "without a flag"},
      {"(?-)", "without a flag"},
      {"(?-:a)", "without a flag"},
      {"(?i", "end of pattern"},
      {"(?=a)", "look-around"},
      {"(?!a)", "look-around"},
      {"(?<=a)", "look-around"},
      {"(?<!a)", "look-around"},
      {"(?x)( ?=a)", "look-around"},
      {"(?P=n)", "unrecognized flag"},
      {"(?P>n)", "unrecognized flag"},
      {"(?#c)", "unrecognized flag"},
      {"(?>a)", "unrecognized flag"},
      {"(?'n'a)", "unrecognized flag"},
      {"(?1)", "unrecognized flag"},
      {"(?|a)", "unrecognized flag"},
      {"(?P<>a)", "empty capture group name"},
      {"(?P<1a>a)", "invalid capture group character"},
      {"(?P<a-b>a)", "invalid capture group character"},
      {"(?P<a", "unclosed capture group name"},
      {"(?P<n>a)(?<n>b)", "duplicate capture group name"},
      {"\\p{foo}", "not found"},
      {"\\p{L&}", "not found"},
      {"\\p{^Greek}", "not found"},
      {"\\p{Script}", "not found"},
      {"\\p{Age}", "not found"},
      {"\\p{Block=Basic_Latin}", "not found"},
      {"\\p{Cs}", "not found"},
      {"\\p{age=99}", "not found"},
      {"\\p{age=unassigned}", "not found"},
      {"\\p{Hrkt}", "not found"},
      {"\\p{Unknown}", "not found"},
      {"(?-u:.)", "invalid UTF-8"},
      {"(?-u:(?s).)", "invalid UTF-8"},
      {"(?-u)\\W", "invalid UTF-8"},
      {"(?-u)\\D", "invalid UTF-8"},
      {"(?-u)[^a]", "invalid UTF-8"},
      {"(?-u)[[:^alpha:]]", "invalid UTF-8"},
      {"(?-u)[a&&[^b]]", "invalid UTF-8"},
      {"(?-u)\\xFF", "invalid UTF-8"},
      {"(?-u)\\pL", "Unicode not allowed"},
      {"(?-u)[\u00E9]", "Unicode not allowed"},
      {"(?-u)[a-\u00E9]", "Unicode not allowed"},
      {"a{1000}{1000}", "size limit"},
      {"a{1000000}", "size limit"},
      {"\\w{1000}", "size limit"},
      {"a{4294967295}{4294967295}", "size limit"},
  };
  for (const Row& row : rows) {
    ParseResult r = parse_default(row.pattern);
    EXPECT_FALSE(r.ok()) << row.pattern;
    // A refusal leaves no partial tree behind, and its message has to stay on one line.
    EXPECT_EQ(r.root, nullptr);
    EXPECT_NE(r.error.find(row.fragment), std::string::npos) << row.pattern << " gave: " << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << row.pattern;
  }
}

TEST(RegexSyntaxTest, ErrorPrecedence) {
  struct Row {
    std::string pattern;
    const char* fragment;
  };
  // Errors are raised in stages, each covering the whole pattern. In (\p{foo} the unknown property
  // is complete before the end is reached, yet the unclosed group is reported, since property
  // errors wait until the syntax holds. \w{1000}\p{foo} reports the property because size comes
  // last. Swapping \p{foo} and (?-u:.) swaps the error, so those two share a stage and the
  // leftmost wins.
  const Row rows[] = {
      // The first syntax problem left to right; unclosed groups are found at the end.
      {"(a\\Z", "unrecognized escape"},
      {"\\Z\\e", "unrecognized escape"},
      {"a{3,2}[", "minimum above maximum"},
      {"(\\p{foo}", "unclosed group"},
      {"\\p{foo})", "unopened group"},
      {"(?-u:.)\\Z", "unrecognized escape"},
      // Nesting before properties and u-off problems; those before the size limit.
      {repeat("(", 251) + "\\p{foo}" + repeat(")", 251), "nesting limit"},
      {repeat("(", 251) + "(?-u:.)" + repeat(")", 251), "nesting limit"},
      {"\\w{1000}\\p{foo}", "not found"},
      {"\\w{1000}(?-u:.)", "invalid UTF-8"},
      {"\\p{foo}(?-u:.)", "not found"},
      {"(?-u:.)\\p{foo}", "invalid UTF-8"},
  };
  for (const Row& row : rows) {
    ParseResult r = parse_default(row.pattern);
    EXPECT_NE(r.error.find(row.fragment), std::string::npos)
        << row.pattern.substr(0, 40) << " gave: " << r.error;
  }
}

TEST(RegexSyntaxTest, NestingLimit) {
  // 250 groups around one literal are just allowed: each group is a level and the literal adds
  // none. With ab inside, the concatenation adds one, 250 + 1 = 251, and the pattern is refused.
  EXPECT_TRUE(parse_default(repeat("(", 250) + "a" + repeat(")", 250)).ok());
  EXPECT_FALSE(parse_default(repeat("(", 251) + "a" + repeat(")", 251)).ok());
  EXPECT_FALSE(parse_default(repeat("(", 250) + "ab" + repeat(")", 250)).ok());
  // Stacked quantifiers nest as well, each star wrapping the repeat before it.
  EXPECT_TRUE(parse_default("a" + repeat("*", 250)).ok());
  EXPECT_FALSE(parse_default("a" + repeat("*", 251)).ok());
  EXPECT_TRUE(parse_default(repeat("[", 250) + "a" + repeat("]", 250)).ok());
  EXPECT_FALSE(parse_default(repeat("[", 251) + "a" + repeat("]", 251)).ok());
  // [ab] is two levels (bracket and union), [a&&b] too.
  EXPECT_TRUE(parse_default(repeat("(", 248) + "[ab]" + repeat(")", 248)).ok());
  // One group more than the accepted case: 248 + 2 = 250 fits, 249 + 2 = 251 does not.
  EXPECT_FALSE(parse_default(repeat("(", 249) + "[ab]" + repeat(")", 249)).ok());
  EXPECT_FALSE(parse_default(repeat("(", 249) + "[a&&b]" + repeat(")", 249)).ok());
  // A flag-set is an item of its concatenation.
  EXPECT_FALSE(parse_default(repeat("(", 250) + "(?i)a" + repeat(")", 250)).ok());
  // Far beyond the limit: refused without exhausting the stack.
  EXPECT_FALSE(parse_default(repeat("(", 200000) + "a" + repeat(")", 200000)).ok());
  // Quantifiers, nested classes, groups left open and nested class operations reach great depth by
  // different syntax, so the depth has to be bounded for each of them.
  EXPECT_FALSE(parse_default("a" + repeat("*", 200000)).ok());
  EXPECT_FALSE(parse_default(repeat("[", 200000) + "a" + repeat("]", 200000)).ok());
  EXPECT_FALSE(parse_default(repeat("(", 200000)).ok());
  EXPECT_FALSE(parse_default(repeat("[a&&", 100000) + "b" + repeat("]", 100000)).ok());
}

TEST(RegexSyntaxTest, SizeLimit) {
  // The limit is on the estimated compiled size, not on the count: a{100000} fits, but .{100000}
  // below does not, because the dot stands for a large set of characters.
  for (const char* ok : {"a{100000}", "\\w{100}", "(?:ab){50000}", "[a-z]{100000}", "(?i)k{20000}",
                         ".{5000}", "\\pL{100}", "(?:a*){100000}", "(a){50000}"}) {
    ParseResult r = parse_default(ok);
    EXPECT_TRUE(r.ok()) << ok << ": " << r.error;
    EXPECT_LE(r.estimated_size, kMaxCompiledSize);
  }
  // Repeating something that only matches empty costs one copy however large the count.
  for (const char* ok : {"(?:){4294967295}", "\\b{1000000}", "(?:^|\\b){4294967295}"}) {
    // \b{1000000} passes with the very count that a{1000000} fails on below.
    EXPECT_TRUE(parse_default(ok).ok()) << ok;
  }
  // Nested counts multiply, so a{1000}{1000} stands for 1,000,000 copies although each number is
  // small.
  for (const char* refused : {"a{1000}{1000}", "a{1000000}", "\\w{1000}", ".{100000}", "\\pL{1000}",
                              "\\d{10000}", "(a){400000}"}) {
    EXPECT_FALSE(parse_default(refused).ok()) << refused;
  }
}

TEST(RegexSyntaxTest, TreeShape) {
  struct Row {
    const char* pattern;
    bool icase;
    const char* tree;
  };
  // The gap 55296-57343 in the wide classes is the surrogate range, which holds no characters. In
  // [a-c&&b-d--c] the operators go left to right: a-c and b-d share b-c, and taking away c leaves
  // b, 98. In [^a-z&&b] the negation comes last, so everything but b remains. A flag set inside an
  // alternation carries on past the bar, which is why c is folded in a(?i)b|c, and it ends with
  // its group.
  const Row rows[] = {
      // Captures dropped; adjacent items concatenated.
      {"(a)(?:b)(?P<n>c)", false, "Cat(L(97),L(98),L(99))"},
      {"a", false, "L(97)"},
      // Folded literals become classes of their equivalents; caseless ones stay literals.
      {"k", true, "C[75-75,107-107,8490-8490]"},
      {"\u00E9", true, "C[201-201,233-233]"},
      {"1", true, "L(49)"},
      {"(?-u)k", true, "C[75-75,107-107]"},
      {"(?-u)\u00E9", true, "L(233)"},
      {"(?i:a)b", false, "Cat(C[65-65,97-97],L(98))"},
      // Dot and its flags.
      {".", false, "C[0-9,11-55295,57344-1114111]"},
      {"(?R).", false, "C[0-9,11-12,14-55295,57344-1114111]"},
      {"(?s).", false, "C[0-55295,57344-1114111]"},
      // Anchors by flag.
      {"^$", false, "Cat(A0,A1)"},
      {"(?m)^$", false, "Cat(A2,A3)"},
      {"(?mR)^$", false, "Cat(A4,A5)"},
      {"\\A\\z", false, "Cat(A0,A1)"},
      {"\\b\\B\\<\\>", false, "Cat(A6,A7,A8,A9)"},
      {"(?-u)\\b\\B\\b{start}\\b{end}\\b{start-half}\\b{end-half}", false,
       "Cat(A12,A13,A14,A15,A16,A17)"},
      // Quantifiers, lazy forms and U.
      {"a{2,5}?", false, "R{2,5,l}(L(97))"},
      {"(?U)a*", false, "R{0,inf,l}(L(97))"},
      {"(?U)a*?", false, "R{0,inf,g}(L(97))"},
      {"a{3,}", false, "R{3,inf,g}(L(97))"},
      {"a**", false, "R{0,inf,g}(R{0,inf,g}(L(97)))"},
      {"(?x)a* ?", false, "R{0,1,g}(R{0,inf,g}(L(97)))"},
      {"(?x)a{1 0} ?", false, "R{10,10,l}(L(97))"},
      {"(?x)a # comment\n b", false, "Cat(L(97),L(98))"},
      {"a{0}", false, "E"},
      {"a{1}", false, "L(97)"},
      {"\\b{5,}", false, "A6"},
      // Empty branches, alternation scope of flags.
      {"a|", false, "Alt(L(97),E)"},
      {"a(?i)b|c", false, "Alt(Cat(L(97),C[66-66,98-98]),C[67-67,99-99])"},
      {"(a(?i)b)|c", false, "Alt(Cat(L(97),C[66-66,98-98]),L(99))"},
      {"((?i)a)a", false, "Cat(C[65-65,97-97],L(97))"},
      // Classes: precedence, negation after folding, ASCII classes widened only by folding.
      {"[a-c&&b-d--c]", false, "C[98-98]"},
      {"[^a-z&&b]", false, "C[0-97,99-55295,57344-1114111]"},
      {"[a&&b]", false, "C[]"},
      {"(?i)[[:upper:]]", false, "C[65-90,97-122,383-383,8490-8490]"},
      {"[[:word:]]", false, "C[48-57,65-90,95-95,97-122]"},
      {"(?x)[a b]", false, "C[97-98]"},
      {"\\x{1F600}\\u00e9\\n", false, "Cat(L(128512),L(233),L(10))"},
  };
  // With the x flag a blank may separate a count from its lazy mark, so a{1 0} ? is a lazy repeat
  // of 10, whereas a* ? becomes an optional repeat around a*. Trivial repeats vanish: a{1} is just
  // a, a{0} is empty and \b{5,} is a single \b.
  for (const Row& row : rows) {
    EXPECT_EQ(dump_pattern(row.pattern, row.icase), row.tree) << row.pattern;
  }
}

TEST(RegexSyntaxTest, CaseFoldingEquivalenceClasses) {
  struct Row {
    const char* pattern;
    const char* tree;
  };
  const Row rows[] = {
      {"s", "C[83-83,115-115,383-383]"},
      {"\u00DF", "C[223-223,7838-7838]"},
      {"\u03C3", "C[931-931,962-963]"},
      {"\u01C6", "C[452-454]"},
      {"\u03A9", "C[937-937,969-969,8486-8486]"},
      {"\u0130", "L(304)"},
      {"\u0131", "L(305)"},
  };
  for (const Row& row : rows) EXPECT_EQ(dump_pattern(row.pattern, true), row.tree) << row.pattern;
}

TEST(RegexSyntaxTest, UnicodeClassesResolve) {
  // \w = Alphabetic + M + Nd + Pc + Join_Control; \s = White_Space; \d = Nd.
  EXPECT_EQ(dump_pattern("[\\s&&[\\x00-\\x{3000}]]"),
            "C[9-13,32-32,133-133,160-160,5760-5760,8192-8202,8232-8233,8239-8239,8287-8287,"
            "12288-12288]");
  // These code points lie at the edge of \w: U+200C and U+200D are in but U+200B is not, the
  // numeral U+2160 (8544) is in, and the superscript two U+00B2 is out.
  EXPECT_EQ(dump_pattern("[\\w&&[\\x{200B}-\\x{200D}\\x{B2}\\x{2160}_]]"),
            "C[95-95,8204-8205,8544-8544]");
  // U+0660 to U+0669 are the Arabic-Indic digits, 1632-1641, so \d is not limited to ASCII; the
  // letter a drops out.
  EXPECT_EQ(dump_pattern("[\\d&&[\\x{660}-\\x{669}a]]"), "C[1632-1641]");
  // A class joined with its complement must leave no gap, which makes it equal to the dot that
  // also takes LF.
  EXPECT_EQ(dump_pattern("[\\W\\w]"), dump_pattern("(?s)."));
  EXPECT_EQ(dump_pattern("[^\\s\\S]"), "C[]");
  EXPECT_EQ(dump_pattern("[^\\D]"), dump_pattern("\\d"));
  // \P and != each negate, so together they give the plain property back.
  EXPECT_EQ(dump_pattern("\\P{sc!=Greek}"), dump_pattern("\\p{Greek}"));
  EXPECT_EQ(dump_pattern("\\p{IsGreek}"), dump_pattern("\\p{Greek}"));
  EXPECT_EQ(dump_pattern("\\p{Lu}"), dump_pattern("\\p{uppercaseletter}"));
  EXPECT_EQ(dump_pattern("\\p{Cf}"), dump_pattern("\\p{gc=Format}"));
  EXPECT_EQ(dump_pattern("\\p{lc}"), dump_pattern("\\p{Cased_Letter}"));
  // U+0342 (834) belongs to Greek only through script extensions, so the plain script property
  // leaves it out and scx takes it in.
  EXPECT_EQ(dump_pattern("[\\p{Greek}&&\\x{342}]"), "C[]");
  EXPECT_EQ(dump_pattern("[\\p{scx=Greek}&&\\x{342}]"), "C[834-834]");
  EXPECT_EQ(dump_pattern("\\p{ascii}"), "C[0-127]");
  EXPECT_EQ(dump_pattern("[\\p{Alpha}&&[a1]]"), "C[97-97]");
}

TEST(RegexSyntaxTest, CanMatchEmptyAndClone) {
  struct Row {
    const char* pattern;
    bool empty;
  };
  // ^a has to consume an a, so its assertion does not make it empty, while \b alone does match an
  // empty span. [a&&b] matches nothing, not even the empty string. (?:a?b?)+ can be empty because
  // its one required pass can be.
  const Row rows[] = {{"a", false},  {"a*", true},      {"a+", false},  {"(?:a|)", true},
                      {"\\b", true}, {"[a&&b]", false}, {"a{0}", true}, {"(?:a?b?)+", true},
                      {"", true},    {"^a", false}};
  for (const Row& row : rows) {
    ParseResult r = parse_default(row.pattern);
    ASSERT_TRUE(r.ok()) << row.pattern;
    EXPECT_EQ(can_match_empty(*r.root), row.empty) << row.pattern;
    NodePtr copy = clone(*r.root);
    ASSERT_NE(copy, nullptr);
    // The copy is compared through its rendering, which covers the whole tree down to ranges,
    // counts and greediness.
    EXPECT_EQ(dump(*copy), dump(*r.root));
  }
}

TEST(RegexSyntaxTest, AssertionUse) {
  auto use = [](const char* pattern) {
    ParseResult r = parse_default(pattern);
    EXPECT_TRUE(r.ok()) << pattern;
    return assertion_use(*r.root);
  };
  // The \b sits inside a group, a repeat and an alternation, so the walk has to go through all of
  // them to find it. An ordinary \b counts as unicode_word and not as special_word.
  EXPECT_TRUE(use("a|(?:b\\b)+").unicode_word);
  EXPECT_FALSE(use("a|(?:b\\b)+").special_word);
  EXPECT_TRUE(use("(?-u:\\B)").ascii_word);
  EXPECT_TRUE(use("x\\<").special_word);
  // The special forms set special_word with Unicode off as well as on.
  EXPECT_TRUE(use("(?-u)\\b{end-half}").special_word);
  EXPECT_TRUE(use("(?mR)^").crlf_line);
  // line and crlf_line are kept apart: with the R flag, a multi-line ^ is reported as the second
  // and not as the first.
  EXPECT_FALSE(use("(?mR)^").line);
  EXPECT_TRUE(use("(?m)$").line);
  // Without the m flag, ^ is the start of the text, the same assertion as \A.
  EXPECT_TRUE(use("^a\\z").text);
  // Literals, classes and repeats alone leave all six flags clear.
  AssertionUse none = use("a+[b-c]");
  EXPECT_FALSE(none.unicode_word || none.ascii_word || none.special_word || none.line ||
               none.crlf_line || none.text);
}

TEST(RegexSyntaxTest, InvalidUtf8PatternIsRefused) {
  // The byte \xFF occurs in no UTF-8 sequence, so the valid a before it does not help.
  EXPECT_FALSE(parse_default(std::string("a\xFF")).ok());
  // These three bytes have the form of a three-byte sequence but would encode U+D800, and UTF-8
  // does not allow surrogates.
  EXPECT_FALSE(parse_default(std::string("\xED\xA0\x80")).ok());
}

}  // namespace
}  // namespace kelvane::platform::regex
