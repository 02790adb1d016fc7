#include "ignore_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "platform/glob.h"
#include "support/tool.h"
#include "walker.h"

namespace kelvane {
namespace {

using testing::TempTree;

TEST(IgnoreRules, WildcardAndPathPatterns) {
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"a/node_modules/x.js", "node_modules", true},  // a literal segment at any depth
      {"a/b.min.js", "*.min.js", true},               // "*" crosses "/"
      {"build", "build/", true},                      // prefix rule
      {"build/x/y", "build/**", true},
      {"a/build", "build/**", false},  // prefix rule is anchored
      {"a/build/x", "build/", false},
      {"src/gen/x", "src/gen", true},
      {"a/src/gen", "src/gen", false},
      {"dist", "/dist", false},  // a leading "/" never matches
      {"x.c", "*.[ch]", false},  // brackets are literal
      {"x.[ch]", "*.[ch]", true},
      {"ab", "a?", true},
      {"a/", "a?", true},  // "?" takes "/" too
      {"a*b", "a*b", true},
      {"anything", "", false},  // empty pattern never matches
      {"src/a/b.tmp", "src/*.tmp", true},
      {"x/.env", ".env", true},
      {"abc", "a*c*", true},
      {"abd", "a*c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_matches_pattern(c.path, c.pattern), c.match) << c.path << " ~ " << c.pattern;
  }
  // A "*" in the pattern facing a "*" in the text is consumed as an ordinary byte first.
  EXPECT_TRUE(wildcard_match("a*", "a*"));
  EXPECT_FALSE(wildcard_match("ab", "a"));
}

TEST(IgnoreRules, GlobFilter) {
  EXPECT_TRUE(matches_glob("anything", {}));
  EXPECT_TRUE(matches_glob("a/b.txt", {"*.txt"}));
  EXPECT_FALSE(matches_glob("a/b.txt.bak", {"*.txt"}));
  EXPECT_FALSE(matches_glob("x.c", {"*.[ch]"}));
  EXPECT_TRUE(matches_glob("a/b/c", {"*"}));
  EXPECT_FALSE(matches_glob("a", {""}));  // --glob '.' normalises to the empty text
  EXPECT_TRUE(matches_glob("src/x.rs", {"*.c", "src"}));
}

TEST(IgnoreRules, PatternTargetsPathOrDescendant) {
  EXPECT_TRUE(pattern_targets_path_or_descendant("src", "src/gen"));
  EXPECT_TRUE(pattern_targets_path_or_descendant("src", "src/gen/**"));
  EXPECT_TRUE(pattern_targets_path_or_descendant("docs", "docs"));
  EXPECT_TRUE(pattern_targets_path_or_descendant("/docs/", "./docs/"));
  EXPECT_FALSE(pattern_targets_path_or_descendant("docs", "*.log"));
  EXPECT_FALSE(pattern_targets_path_or_descendant("src", "srcx/a"));
  EXPECT_FALSE(pattern_targets_path_or_descendant("", "src"));
  EXPECT_FALSE(pattern_targets_path_or_descendant("src", "/"));
}

TEST(IgnoreRules, IgnoreFileSyntax) {
  std::vector<std::string> override_patterns;
  const std::string text =
      "# comment\n"
      "   # indented comment\n"
      "!keep.txt\n"
      "\n"
      "  *.log  \r\n"
      "build\\\n"
      "\\#x\n"
      "./src/gen/\n"
      "/\n"
      ".\n"
      "./\n"
      "/dist\n"
      "\xe2\x80\x83tail\xe2\x80\x83";  // EM SPACE is Unicode white space; no final LF
  EXPECT_EQ(parse_ignore_text(text, &override_patterns),
            (std::vector<std::string>{"*.log", "build", "build/**", "/#x", "src/gen", "src/gen/**",
                                      "", "/**", "", "", "/dist", "tail"}));
  // Lines naming the walk root itself ("/", ".", "./") give the override list nothing.
  EXPECT_EQ(override_patterns,
            (std::vector<std::string>{"*.log", "build", "build/**", "/#x", "src/gen", "src/gen/**",
                                      "/dist", "tail"}));
  // One invalid byte anywhere: no patterns at all.
  EXPECT_TRUE(parse_ignore_text("*.log\nbad\xff\n", nullptr).empty());
}

TEST(IgnoreRules, LoadsDrelkignoreBeforeGitignore) {
  TempTree t;
  t.write(".gitignore", "g1\ng2/\n");
  t.write(".drelkignore", "d1\n");
  t.write("sub/.gitignore", "ignored-here\n");
  EXPECT_EQ(load_ignore_patterns(t.root()), (std::vector<std::string>{"d1", "g1", "g2", "g2/**"}));
  EXPECT_TRUE(load_ignore_patterns(t.path("missing")).empty());
  // Ignore files that are not regular files are never read (no hang, no endless read).
  TempTree odd;
  odd.mkfifo(".drelkignore");
  odd.symlink("/dev/zero", ".gitignore");
  EXPECT_TRUE(load_ignore_patterns(odd.root()).empty());
}

TEST(IgnoreRules, EntryDecisionBuiltInNames) {
  const std::vector<std::string> none;
  for (std::string_view name : kIgnoredDirNames) {
    const std::string n(name);
    EXPECT_TRUE(is_common_ignored_dir(n));
    EXPECT_TRUE(should_ignore_path_with_common_rel(n, n, true, none, none, none)) << n;
    EXPECT_TRUE(should_ignore_path_with_common_rel("a/" + n, "a/" + n, true, none, none, none));
    // A file of that name is searched under the entry decision.
    EXPECT_FALSE(should_ignore_path_with_common_rel(n, n, false, none, none, none)) << n;
  }
  EXPECT_EQ(kIgnoredDirNames.size(), 22u);
  EXPECT_FALSE(is_common_ignored_dir("Build"));
  EXPECT_FALSE(is_common_ignored_dir("node_modules2"));
  for (std::string_view name : kIgnoredFileNames) {
    const std::string n(name);
    EXPECT_TRUE(should_ignore_path_with_common_rel("x/" + n, "x/" + n, false, none, none, none));
    // A directory named like them is not affected by the entry decision.
    EXPECT_FALSE(should_ignore_path_with_common_rel(n, n, true, none, none, none));
  }
  // --exclude and common patterns go against common_rel, root patterns against root_rel.
  EXPECT_TRUE(should_ignore_path_with_common_rel("docs/src", "src", true, {}, {"src"}, {}));
  EXPECT_TRUE(should_ignore_path_with_common_rel("r/a.tmp", "a.tmp", false, {"r/*.tmp"}, {}, {}));
  EXPECT_FALSE(should_ignore_path_with_common_rel("r/a.tmp", "a.tmp", false, {}, {}, {"r/*"}));
  EXPECT_TRUE(should_ignore_path_with_common_rel("r/a.tmp", "a.tmp", false, {}, {}, {"a.*"}));
}

TEST(IgnoreRules, OverrideListHolds92BuiltInGlobs) {
  const auto list = build_override_list({"*.c"}, {"x"}, {"y/"});
  ASSERT_EQ(list.size(), 3u + 92u);
  EXPECT_EQ(list[0], "*.c");
  EXPECT_EQ(list[1], "!x");
  EXPECT_EQ(list[2], "!y/");
  EXPECT_EQ(list[3], "!.git");
  EXPECT_EQ(list[4], "!.git/**");
  EXPECT_EQ(list[5], "!**/.git");
  EXPECT_EQ(list[6], "!**/.git/**");
  EXPECT_EQ(list[list.size() - 2], "!Thumbs.db");
  EXPECT_EQ(list.back(), "!**/Thumbs.db");
  auto built = platform::OverrideGlobs::build(list);
  ASSERT_TRUE(std::holds_alternative<platform::OverrideGlobs>(built));
}

// The override form of every built-in name agrees with the entry decision, except for the
// documented differences: a file named like a directory entry is dropped, and so is a
// directory named like a file entry.
TEST(IgnoreRules, OverrideFormOfBuiltInNames) {
  auto built = platform::OverrideGlobs::build(build_override_list({}, {}, {}));
  const auto& m = std::get<platform::OverrideGlobs>(built);
  const std::vector<std::string> none;
  for (std::string_view name : kIgnoredDirNames) {
    for (const std::string& rel : {std::string(name), "a/b/" + std::string(name)}) {
      EXPECT_FALSE(m.keeps(rel, true)) << rel;
      EXPECT_FALSE(m.keeps(rel, false)) << rel;  // differs: the entry decision searches it
      EXPECT_FALSE(should_ignore_path_with_common_rel(rel, rel, false, none, none, none));
    }
  }
  for (std::string_view name : kIgnoredFileNames) {
    EXPECT_FALSE(m.keeps("a/" + std::string(name), false));
    EXPECT_FALSE(m.keeps(std::string(name), true));  // differs: the entry decision enters it
  }
  EXPECT_TRUE(m.keeps("src/main.c", false));
  EXPECT_TRUE(m.keeps(".github", true));
  EXPECT_TRUE(m.keeps(".env", false));
  EXPECT_TRUE(m.keeps("builds/x", false));
}

TEST(IgnoreRules, CommonRootPatternsExample) {
  TempTree t;
  t.write("a/.gitignore", "src/gen/\n*.log\ndocs\n");
  t.mkdir("a/src");
  t.mkdir("a/docs");
  Config config;
  config.roots = {t.path("a/src"), t.path("a/docs")};
  config.common_root = t.path("a");
  IgnorePatterns src = ignore_patterns_for_filter_root(config, t.path("a/src"));
  EXPECT_EQ(src.common_patterns, (std::vector<std::string>{"*.log", "docs"}));
  IgnorePatterns docs = ignore_patterns_for_filter_root(config, t.path("a/docs"));
  EXPECT_EQ(docs.common_patterns, (std::vector<std::string>{"*.log", "src/gen", "src/gen/**"}));
  // The pattern 'docs' drops 'a/src/docs' (its common_rel 'src/docs' ends in 'docs') but
  // never hides the root 'a/docs' itself.
  EXPECT_TRUE(should_ignore_path_with_common_rel("src/docs", "docs", true, {}, src.common_patterns,
                                                 src.root_patterns));
}

TEST(IgnoreRules, RootPatternsSortedOnlyWithACommonRoot) {
  TempTree t;
  t.write("r/.gitignore", "b\na\nb\n");
  Config single;
  single.roots = {t.path("r")};
  EXPECT_EQ(ignore_patterns_for_filter_root(single, t.path("r")).root_patterns,
            (std::vector<std::string>{"b", "a", "b"}));
  Config two = single;
  two.roots.push_back(t.path("s"));
  two.common_root = t.root();
  EXPECT_EQ(ignore_patterns_for_filter_root(two, t.path("r")).root_patterns,
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kelvane
