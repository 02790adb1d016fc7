/*
 * Feeds resolve_case a table of mode and pattern pairs and checks the sensitivity flag together
 * with the effective_case word that must agree with it. The rows for explicit modes use patterns
 * for which the smart rule would answer the opposite, so a mode that fell through to that rule
 * would fail.
 */
#include "case.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

TEST(ResolveCase, ModesAndTheSmartRule) {
  struct Case {
    std::string mode, pattern;
    bool sensitive;
  };
  // The smart rows treat the pattern as plain text, not as a regex: \W+ counts as upper case
  // because of its W, while \w+ does not.
  const Case cases[] = {
      {"sensitive", "foo", true},
      {"case-sensitive", "foo", true},
      {"exact", "foo", true},
      {"insensitive", "Foo", false},
      {"case-insensitive", "Foo", false},
      {"ignore", "Foo", false},
      {"ignorecase", "Foo", false},
      {"i", "FOO", false},
      {"smart", "foo", false},
      {"smart", "Foo", true},
      {"smart", "fooZ", true},
      {"smart", "\xC3\xA9t\xC3\xA9", false},  // été
      {"smart", "\xC3\x89T\xC3\x89", true},   // ÉTÉ
      {"smart", "x\xC3\x89", true},           // É after a lower-case letter
      {"smart", "\xE2\x85\xAB", true},        // Ⅻ: Other_Uppercase
      {"smart", "\xE2\x92\xB6", true},        // Ⓐ: Other_Uppercase
      {"smart", "\xC7\x85", false},           // ǅ: title case, not Uppercase
      {"smart", "\\w+", false},
      {"smart", "\\W+", true},
      {"smart", "\\p{Lu}", true},
      {"smart", "0123-_.()[]", false},
      {"smart", "", false},
      {"smart", "\xFF\xC3", false},  // invalid UTF-8 is not upper case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.pattern);
    const CaseResolution r = resolve_case(c.mode, c.pattern);
    EXPECT_EQ(r.case_sensitive, c.sensitive);
    EXPECT_EQ(r.effective_case, c.sensitive ? "sensitive" : "insensitive");
  }
}

}  // namespace
}  // namespace kelvane
