// The condition the index derives from a search's pattern, printed: which literal texts a
// matching file must hold (each at least four bytes long), pattern by pattern.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quadgram.h"

namespace kelvane::mcp {
namespace {

struct Golden {
  std::string_view pattern;
  bool regex;
  bool case_sensitive;
  std::string_view printed;
};

TEST(ConditionFor, PrintsTheTextsEveryMatchNeeds) {
  const Golden table[] = {
      // Literals: the whole text, whatever its case rule; nothing below four bytes, nor from a text
      // with a byte of U+FFFD.
      {"kmalloc_array", false, true, R"("kmalloc_array")"},
      {"KMalloc_Array", false, false, R"("KMalloc_Array")"},
      {"abcd", false, true, R"("abcd")"},
      {"abc", false, true, "true"},
      {"", false, true, "true"},
      {"say \"hi\"\\n", false, true, R"("say \"hi\"\\n")"},
      {"\xC3\xBCn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9",
       false, false, R"("\xc3\xbcn\xc3\xafc\xc3\xb6d\xc3\xa9")"},
      {"caf\xC3\xA9", false, true, R"("caf\xc3\xa9")"},
      {"\xEF\xBF\xBD"
       "abcd",
       false, true, "true"},
      // A text a match of which may take bytes of an inserted U+FFFD (EF BF BD): at its start
      // or its end; a byte of it in the middle of other bytes is the file's own.
      {"\xBF\xBD"
       "abcd",
       false, true, "true"},
      {"abcd\xEF\xBF", false, true, "true"},
      {"ab\xBF"
       "cd",
       false, true, R"("ab\xbfcd")"},
      // Regular expressions: the whole expression and each part of a top-level sequence; a letter
      // whose case folds to a character outside ASCII (k: KELVIN SIGN, s: LONG S) gives a choice
      // of texts, or ends one where the prefilter keeps no more choices.
      {"kmalloc_array", true, true, R"("kmalloc_array")"},
      {"kmalloc_array", true, false, R"("malloc_array")"},
      {"(?i)Kelvin", true, true, R"("elvin")"},
      {"Kelvin", true, false, R"("elvin")"},
      {"sss", true, false, "true"},
      {"ask_", true, false, R"(("ask_"|"as\xe2\x84\xaa_"|"a\xc5\xbfk_"|"a\xc5\xbf\xe2\x84\xaa_"))"},
      // Alternation: a choice of texts, or nothing when one choice is too short.
      {"fooo|barbaz", true, true, R"(("barbaz"|"fooo"))"},
      {"foo|barbaz", true, true, "true"},
      {"(read|write)_lock", true, true, R"("_lock" & ("read"|"write"))"},
      {"x(?:yz|wv)q", true, true, R"(("xwvq"|"xyzq"))"},
      // Classes and repetition: a class or a repeated part ends a text; counted repetition gives
      // none today.
      {"sched_[a-z]+_fair", true, true, R"("sched_" & "_fair")"},
      {"spin_lock[_ ]irq", true, true, R"("spin_lock")"},
      {"[A-Z]{4}_[0-9]+_MAGIC", true, true, R"("_MAGIC")"},
      {"\\w+", true, true, "true"},
      {"a.c", true, true, "true"},
      {"(abc)+def", true, true, "true"},
      {"(abcd)*efgh", true, true, R"("efgh")"},
      {"(abcd)?efgh", true, true, R"("efgh")"},
      {"ab{3}cd", true, true, "true"},
      {"x{4}", true, true, "true"},
      {"struct\\s+bpf_prog_aux\\b", true, true, R"("bpf_prog_aux" & "struct")"},
      // Anchors and word boundaries match no bytes.
      {"^#include <linux", true, true, R"("#include <linux")"},
      {"EXPORT_SYMBOL\\(\\w+\\);$", true, true, R"("EXPORT_SYMBOL(")"},
      {"\\bstatic\\b", true, true, R"("static")"},
      // Unicode: bytes as they are; a folded letter keeps only the bytes its cases share.
      {"Caf\xC3\xA9", true, false, R"("caf\xc3")"},
      {"\xC3\xBCn\xC3\xAF"
       "c\xC3\xB6"
       "d\xC3\xA9",
       true, true, R"("\xc3\xbcn\xc3\xafc\xc3\xb6d\xc3\xa9")"},
      {"\\p{Greek}+ alpha", true, true, R"(" alpha")"},
      {"caf.", true, true, "true"},
      // No condition: invalid, empty, or nothing literal of four bytes.
      {"(", true, true, "true"},
      {"", true, true, "true"},
      {".*", true, true, "true"},
      {"[0-9]{8}", true, true, "true"},
  };
  for (const Golden& g : table) {
    EXPECT_EQ(condition_string(condition_for(g.pattern, g.regex, g.case_sensitive)), g.printed)
        << "pattern " << g.pattern << (g.regex ? " (regex" : " (literal")
        << (g.case_sensitive ? ", sensitive)" : ", insensitive)");
  }
}

// Conditions made by hand (the index's own, for a path search) may lack texts or hold a part
// that no file meets.
TEST(ConditionString, PrintsPartsWithoutTexts) {
  QuadgramCondition nothing;
  nothing.none = false;
  nothing.all_of.emplace_back();
  EXPECT_EQ(condition_string(nothing), "false");
  QuadgramCondition keys = condition_for("abcdef", false, true);
  keys.all_of.push_back({{1, 2}, {3}});
  EXPECT_EQ(condition_string(keys), R"("abcdef" & (<2 keys>|<1 keys>))");
}

}  // namespace
}  // namespace kelvane::mcp
