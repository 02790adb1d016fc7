// The path matcher: literal (byte-exact or full case folding) and regular expression, over the
// whole relative path or its basename.
#include "matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// With scope "basename" just the part after the last slash is tested, so "^src/" cannot match
// "src/a.c" there. The path is a std::string, while pattern and scope point to string literals.
struct PathCase {
  const char* pattern;
  bool regex;
  bool case_sensitive;
  std::string path;
  const char* scope;
  bool expected;
};

TEST(PathMatcher, Table) {
  // Ignoring case differs by mode. A literal uses full folding, where ß equals ss, so "STRASSE"
  // finds "straße"; a regex folds one character to one, so "ß" misses "SS". The Kelvin sign U+212A
  // folds to k in both. An invalid byte in a path is matched as U+FFFD, and é counts as a word
  // character, so "\bmain\b" misses "mainé". "aab" on "x/AAAB" fails at offset 2 and must be tried
  // again at 3.
  const std::vector<PathCase> cases = {
      {"main", false, false, "src/Main.c", "path", true},
      {"main", false, true, "src/Main.c", "path", false},
      {"src", false, true, "src/app/main.c", "basename", false},
      {"src", false, true, "src/app/main.c", "path", true},
      {"^src/", true, true, "src/a.c", "path", true},
      {"^src/", true, true, "lib/src/a.c", "path", false},
      {"^src/", true, true, "src/a.c", "basename", false},
      {"STRASSE", false, false, "docs/straße.txt", "path", true},
      {"ß", false, false, "CLASS.txt", "path", true},
      {"ß", false, true, "CLASS.txt", "path", false},
      {"ΣΑΣ", false, false, "σας.md", "path", true},
      {"", false, true, "a/b.c", "path", true},
      {"", true, true, "a/b.c", "basename", true},
      {".*", true, false, "a/b.c", "path", true},
      {"a.c", false, true, "a.c", "basename", true},
      {"^a\\.c$", true, true, "a.c", "path", true},
      {"\\.c$", true, true, "dir.c/readme", "basename", false},
      {"É", true, false, "docs/é.txt", "path", true},
      {"ß", true, false, "SS.txt", "path", false},  // simple folding only
      {"k", true, false, "\u212A.txt", "path", true},
      {"\\bmain\\b", true, true, "src/main.c", "path", true},
      {"\\bmain\\b", true, true, "src/mainé.c", "path", false},
      {"\\<main", true, true, "src/xmain.c", "path", false},
      {"x?", true, true, "a", "path", true},  // no empty-span check for paths
      {"\uFFFD", true, true, "bad\xFF.c", "path", true},
      // Case-insensitive literals on ASCII paths, compared in place.
      {"SusPend", false, false, "kernel/power/SUSPEND.c", "path", true},
      {"aab", false, false, "x/AAAB", "path", true},
      {"c/d", false, false, "A/B/C/D", "path", true},
      {"a/b/c/dd", false, false, "A/B/C/D", "path", false},
      {"é", false, false, "cafe.txt", "path", false},
      {"K", false, false, "\u212A.txt", "path", true},
      {"\u212A", false, false, "k.txt", "path", true},
      {"z", false, false, "abc", "path", false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.path + " (" + c.scope + ")");
    auto m = PathMatcher::create(c.pattern, c.regex, c.case_sensitive);
    // Stops the test when a pattern is refused, before value() is read from a failed result.
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m.value().is_match(c.path, c.scope), c.expected);
  }
}

TEST(PathMatcher, InvalidRegexIsRefused) {
  auto m = PathMatcher::create("src/(", true, true);
  ASSERT_FALSE(m.ok());
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(m.error().rfind("invalid regex: ", 0), 0u) << m.error();
  EXPECT_TRUE(PathMatcher::create("src/(", false, true).ok());  // a literal cannot fail
}

}  // namespace
}  // namespace kelvane
