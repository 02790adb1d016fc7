// Shared table of regular-expression cases: pattern, text and the expected successive
// non-overlapping match spans (byte offsets). Every engine of the dialect (the exact matcher,
// the RE2 translation) runs the same table.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::regex_cases {

// One row of the tables below. It is a plain aggregate of views into string literals, so the
// tables can be constexpr and nothing is owned or freed. Rows are filled by position: adding or
// reordering members means touching each row, except that the last member has a default and may be
// left out.
struct RegexCase {
  // Names the row; the second table uses descriptive names where the first uses its vector
  // numbers.
  std::string_view id;
  std::string_view pattern;
  // Offsets count UTF-8 bytes of this text and not characters: in V60 the Kelvin sign U+212A takes
  // three bytes, which gives the span 2-5. The text may be empty; "\\B" on "" expects the single
  // empty match 0-0.
  std::string_view text;
  // "error" when compiling fails; otherwise the spans as "start-end" separated by spaces
  // ("" when nothing matches).
  std::string_view expected;
  // Asks for case folding from outside the pattern. Rows that switch it on with an inline (?i),
  // such as V60, leave this false, so both ways of folding are covered.
  bool case_insensitive = false;
};

// Ask this before parsing the spans, because the parser does not recognise the word: "error" would
// come out as five 0-0 spans, one for each letter. An empty `expected` is a different case, a
// pattern that compiles and matches nothing.
inline bool expects_error(const RegexCase& c) { return c.expected == "error"; }

// Parses the `expected` spans of a case (not meaningful for an error case).
inline std::vector<std::pair<size_t, size_t>> expected_spans(const RegexCase& c) {
  // Stays empty for an empty `expected`, while "0-0" yields one entry: no match and an empty match
  // are kept apart.
  std::vector<std::pair<size_t, size_t>> out;
  std::string_view s = c.expected;
  size_t i = 0;
  // Reads decimal digits from the shared index `i` and leaves it on the first character that is
  // not a digit. With no digit there it returns 0 and does not move.
  auto number = [&] {
    size_t v = 0;
    // The bound is tested before s[i] is read, since the last number runs up to the end of the
    // view.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + static_cast<size_t>(s[i++] - '0');
    return v;
  };
  // "0-5 6-12" is read as 0, dash, 5, then a space, then 6, dash, 12, which gives (0,5) and
  // (6,12).
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    // Start and end are read in separate statements because both calls advance `i`; as two
    // arguments of one call their order would be unspecified.
    size_t a = number();
    // Steps over one character without looking at it, so a row has to be written strictly as
    // start-end.
    ++i;  // '-'
    // The end is exclusive: "0-3" covers bytes 0 to 2, and equal numbers mean an empty match.
    size_t b = number();
    out.emplace_back(a, b);
  }
  // Table order is kept, so results can be compared as whole lists. An empty match that touches
  // the end of the match before it is not listed: V05, `a*` on "baaa", gives 0-0 and 1-4 but no
  // 4-4. V03 and V04 show that branch order matters too, with three empty matches for `(|a)+`
  // against one match 0-2 for `(a|)+`.
  return out;
}

// The numbered vectors V01-V84 of the dialect (V81 and V82, which need generated patterns, are
// covered by the nesting tests).
inline constexpr RegexCase kDialectVectors[] = {
    {"V01", "sam|samwise", "samwise", "0-3"},
    {"V02", "|a", "a", "0-0 1-1"},
    {"V03", "(|a)+", "aa", "0-0 1-1 2-2"},
    {"V04", "(a|)+", "aa", "0-2"},
    {"V05", "a*", "baaa", "0-0 1-4"},
    {"V06", "x*", "xax", "0-1 2-3"},
    {"V07", "a{2,3}", "aaaaaaa", "0-3 3-6"},
    {"V08", "a{2,3}?", "aaaaa", "0-2 2-4"},
    {"V09", "(?U)a+", "aaa", "0-1 1-2 2-3"},
    {"V10", "(?U)a+?", "aaa", "0-3"},
    {"V11", "a{ 2 }", "aaaa", "0-2 2-4"},
    {"V12", "a{,3}", "aaa", "error"},
    {"V13", "a{3,2}", "aaa", "error"},
    {"V14", "a{x}", "a{x}", "error"},
    {"V15", "x}", "x}", "0-2"},
    {"V16", "*a", "a", "error"},
    {"V17", "a**", "aaa", "0-3"},
    {"V18", "(a", "a", "error"},
    {"V19", "a)", "a", "error"},
    {"V20", "\\/\\%\\-\\~\\#\\&", "/%-~#&", "0-6"},
    {"V21", "\\Z", "a", "error"},
    {"V22", "\\0", "a", "error"},
    {"V23", "\\x41\\u0042\\U00000043\\x{44}\\u{1F600}", "ABCD\U0001F600", "0-8"},
    {"V24", "\\x{D800}", "a", "error"},
    {"V25", "\\<\\w+\\>", "hi there", "0-2 3-8"},
    {"V26", "[a-y&&xyz]", "wxyz", "1-2 2-3"},
    {"V27", "[ab&&bc]", "abc", "1-2"},
    {"V28", "[a-c&&b-d--c]", "abcd", "1-2"},
    {"V29", "[a-g~~b-h]", "abgh", "0-1 3-4"},
    {"V30", "[^a-z&&b]", "ab-", "0-1 2-3"},
    {"V31", "[x[^xyz]]", "xyza", "0-1 3-4"},
    {"V32", "[]-a]", "^-", "1-2"},
    {"V33", "[a--]", "a-", "0-1"},
    {"V34", "[a&&b]", "ab", ""},
    {"V35", "[]", "a", "error"},
    {"V36", "[z-a]", "a", "error"},
    {"V37", "[[:^alpha:]]", "a1", "1-2"},
    {"V38", "[[:alpha]]", "a:]", "0-1 1-2"},
    {"V39", "(?x)a b\\ c#d", "ab c", "0-4"},
    {"V40", "(?x)[a b]", " b", "1-2"},
    {"V41", "(?x)[a#]]", "#", "error"},
    {"V42", "(?x:a b)c d", "abc d", "0-5"},
    {"V43", "\\w+", "caf\u00E9", "0-5"},
    {"V44", "(?-u:\\w)+", "caf\u00E9", "0-3"},
    {"V45", "\\bcaf\\b", "caf\u00E9", ""},
    {"V46", "(?-u:\\b)caf(?-u:\\b)", "caf\u00E9", "0-3"},
    {"V47", "\\d+", "a\u06634", "1-4"},
    {"V48", "\\s", "\x1C\u0085", "1-3"},
    {"V49", "\\w", "\u00B2\u2160", "2-5"},
    {"V50", "\\b", "\u00E9", "0-0 2-2"},
    {"V51", "\\b{start}\\w", "ab cd", "0-1 3-4"},
    {"V52", "\\b{start-half}-", "a- -", "3-4"},
    {"V53", "-\\b{end-half}", "-a - ", "3-4"},
    {"V54", "-\\b{end}", "-a - ", ""},
    {"V55", "a$", "a\n", ""},
    {"V56", "(?m)a$", "a\r\na", "3-4"},
    {"V57", "(?mR)a$", "a\r\na", "0-1 3-4"},
    {"V58", "(?mR)^", "\r\n", "0-0 2-2"},
    {"V59", "(?R).", "a\rb\nc", "0-1 2-3 4-5"},
    {"V60", "(?i)k", "kK\u212A", "0-1 1-2 2-5"},
    {"V61", "(?i)s", "\u017F", "0-2"},
    {"V62", "(?i)\\x{DF}", "\u1E9ESS", "0-3"},
    {"V63", "(?i)[^k]", "\u212A", ""},
    {"V64", "(?i)\\P{Ll}", "A1", "1-2"},
    {"V65", "(?i)[[:upper:]]", "\u017F", "0-2"},
    {"V66", "(?-u)(?i)k", "\u212AK", "3-4"},
    {"V67", "\\p{Greek}", "\u0342\u03B1", "2-4"},
    {"V68", "\\p{scx=Greek}", "\u0342", "0-2"},
    {"V69", "\\pLu", "Au", "0-2"},
    {"V70", "\\p{is_greek}", "\u03B1", "0-2"},
    {"V71", "\\P{sc!=Greek}", "a\u03B1", "1-3"},
    {"V72", "\\p{LC}", "a\u01C5\u02B0", "0-1 1-3"},
    {"V73", "\\p{L&}", "a", "error"},
    {"V74", "\\p{^Greek}", "a", "error"},
    {"V75", "(?-u:.)", "a", "error"},
    {"V76", "(?-u)[a&&[^b]]", "a", "error"},
    {"V77", "(?P<n>a)(?<n>b)", "ab", "error"},
    {"V78", "(?P<a.b[0]>x)", "x", "0-1"},
    {"V79", "(?=a)", "a", "error"},
    {"V80", "a(?i)b|c", "C", "0-1"},
    {"V83", "(?i-i)a", "a", "error"},
    {"V84", "a{1000}{1000}", "a", "error"},
};

// Unicode classes, case folding and word boundaries around non-ASCII text; these are the
// cases where a byte-oriented or ASCII-only engine goes wrong.
inline constexpr RegexCase kUnicodeCases[] = {
    // Case folding: simple folds only.
    {"fold-e-acute", "\u00E9", "\u00C9\u00E9", "0-2 2-4", true},
    {"fold-E-acute-class", "[\u00C9]", "\u00E9", "0-2", true},
    {"fold-sharp-s-not-ss", "\u00DF", "SS ss", "", true},
    {"fold-strasse", "Stra\u00DFe", "STRASSE", "", true},
    {"fold-kelvin", "k", "\u212A", "0-3", true},
    {"fold-kelvin-class-range", "[a-z]", "\u212A\u017F", "0-3 3-5", true},
    {"fold-sigma", "\u03C3", "\u03A3\u03C2\u03C3", "0-2 2-4 4-6", true},
    {"fold-dotted-I-not-i", "i", "\u0130\u0131I", "4-5", true},
    {"fold-off", "k", "K\u212A", ""},
    {"fold-scoped", "((?i)a)a", "Aa AA", "0-2"},
    {"fold-negated-class-range", "[^a-z]", "K\u212A1", "4-5", true},
    {"fold-ascii-class-u-off", "(?-u)[[:upper:]]", "\u017Fs", "2-3", true},
    // Unicode classes.
    {"class-letters", "\\pL+", "\u00E9t\u00E9 \u65E5\u672C", "0-5 6-12"},
    {"class-not-letter", "\\PL", "a1", "1-2"},
    {"class-greek-block", "\\p{Greek}+", "\u03B1\u03B2c", "0-4"},
    {"class-script-short", "\\p{sc=Grek}", "\u03C9", "0-2"},
    {"class-gc-long", "\\p{Uppercase_Letter}", "a\u00C9", "1-3"},
    {"class-gc-value", "\\p{gc=Nd}", "x\u0967", "1-4"},
    {"class-binary", "\\p{White_Space}", "a\u3000", "1-4"},
    // Circled letters are Other_Alphabetic as well as Other_Uppercase/Other_Lowercase.
    {"class-other-alphabetic-circled", "\\p{Other_Alphabetic}", "A\u24B6\u24E9", "1-4 4-7"},
    {"class-other-alphabetic-squared", "\\p{Other_Alphabetic}", "\U0001F130\U0001F189", "0-4 4-8"},
    // U+0345 is Other_Alphabetic; under (?i) so are its case partners U+03B9, U+0399, U+1FBE.
    {"class-other-alphabetic-ypogegrammeni", "\\p{Other_Alphabetic}", "\u0345\u03B9", "0-2"},
    {"fold-other-alphabetic-ypogegrammeni", "(?i)\\p{Other_Alphabetic}",
     "\u0345\u03B9\u0399\u1FBEx", "0-2 2-4 4-6 6-9"},
    {"class-loose-name", "\\p{G_R-E e k}", "\u03B1", "0-2"},
    {"class-any", "\\p{Any}", "\U0001F600", "0-4"},
    {"class-currency-sc", "\\p{sc}", "$\u20AC", "0-1 1-4"},
    {"class-age", "\\p{age=1.1}", "a\u20AC", "0-1"},
    {"class-wb", "\\p{WB=ALetter}", "1a", "1-2"},
    {"class-set-ops", "[\\pL--[\\p{Greek}&&\\p{Lu}]]", "\u0391\u03B1", "2-4"},
    {"class-unknown", "\\p{foo}", "a", "error"},
    {"class-property-not-binary", "\\p{Script}", "a", "error"},
    {"class-surrogate-gc", "\\p{Cs}", "a", "error"},
    {"class-binary-with-value", "\\p{Alphabetic=yes}", "a", "error"},
    {"class-unknown-script-value", "\\p{sc=Zzzz}", "a", "error"},
    {"class-isc", "\\p{isc}", "a", "error"},
    {"class-leading-space-is", "\\p{ IsGreek }", "a", "error"},
    {"class-leading-space", "\\p{ Greek }", "\u03B1", "0-2"},
    {"dot-non-ascii", ".", "\u00E9\n\U0001F600", "0-2 3-7"},
    {"dot-s", "(?s).", "\n", "0-1"},
    {"space-not-zwsp", "\\s", "\u200B\uFEFF\u00A0", "6-8"},
    {"word-combining", "\\w+", "e\u0301x", "0-4"},
    // Word boundaries next to non-ASCII letters.
    {"wb-between-letters", "\\bna\\b", "na\u00EFve na", "7-9"},
    {"wb-after-accented", "\u00E9\\b", "caf\u00E9 ", "3-5"},
    {"wb-not-inside", "\\Bf\u00E9\\B", "caf\u00E9s", "2-5"},
    {"wb-greek", "\\b\\p{Greek}+\\b", "\u03B1\u03B2 \u03B3", "0-4 5-7"},
    {"wb-ascii-mode", "(?-u:\\b)\u00E9", "a\u00E9", "1-3"},
    {"wb-start-end", "\\<\u00E9t\u00E9\\>", "\u00E9t\u00E9", "0-5"},
    {"wb-start-nonascii", "\\b{start}t", "\u00E9t t", "4-5"},
    {"wb-end-half", "t\\b{end-half}", "t\u00E9 t", "4-5"},
    {"wb-start-half", "\\b{start-half}t", "\u00E9t t", "4-5"},
    {"wb-not-boundary-edge", "\\B", "", "0-0"},
    {"wb-crlf-multiline", "(?mR)^b", "a\rb", "2-3"},
    {"wb-crlf-end", "(?mR)a$", "a\rb", "0-1"},
    {"anchor-start-only", "^a", "aa", "0-1"},
    {"anchor-multiline", "(?m)^a", "a\na", "0-1 2-3"},
    {"anchor-multiline-end-lf", "(?m)^", "a\n", "0-0 2-2"},
    {"empty-pattern-nonascii", "", "\u00E9", "0-0 2-2"},
};

}  // namespace kelvane::regex_cases
