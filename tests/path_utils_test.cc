/*
 * Pins down the path helpers of path_utils.h with rows of input and expected result. The
 * absolute_path tests need real directories, so they build a temporary tree, and one of them moves
 * the process into it for the length of the test; the other helpers get plain strings. The shared
 * rule is that paths are handled as text: links are not followed, and `..` is resolved by dropping
 * a component.
 */
#include "path_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/tool.h"

namespace kelvane {
namespace {

// Runs the body with the working directory switched to `dir`, restoring it afterwards.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) {
    char buffer[4096];
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_NE(::getcwd(buffer, sizeof buffer), nullptr);
    saved_ = buffer;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~CurrentDirectory() { (void)::chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

TEST(AbsolutePath, IsLexicallyNormalAndNeverClimbsAboveTheRoot) {
  testing::TempTree tree;
  tree.mkdir("home/u/w");
  // Declared after `tree`, so it is destroyed first: the process has left the directory by the
  // time the tree's own destructor runs.
  CurrentDirectory cd(tree.path("home/u/w"));
  // The directory as the process sees it (the temporary directory may lie behind a link).
  char buffer[4096];
  ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
  const std::string w = buffer;
  // Cuts the two characters of "/w", and the next line those of "/u", which gives the parents
  // without calling the helper under test.
  const std::string u = w.substr(0, w.size() - 2);
  const std::string home = u.substr(0, u.size() - 2);
  struct Case {
    std::string input;
    std::string expected;
  };
  // In "/a/../../b" the first `..` removes "a" and the second finds nothing left to remove, so the
  // result is "/b". Three dots are an ordinary name and stay.
  const Case cases[] = {
      {".", w},
      {"", w},
      {"src/../lib/./x", w + "/lib/x"},
      {"./a", w + "/a"},
      {"../", u},
      {"../../x/", home + "/x"},
      {"../../../../../../../../../../../../../../../../../../../..", "/"},
      {"/a//b/", "/a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(absolute_path(c.input), c.expected) << c.input;
}

TEST(AbsolutePath, DoesNotResolveSymbolicLinks) {
  testing::TempTree tree;
  tree.mkdir("a");
  tree.mkdir("elsewhere/deep");
  // Following the link would turn "a/link/.." into "elsewhere"; the lexical answer is "a".
  tree.symlink(tree.path("elsewhere/deep"), "a/link");
  EXPECT_EQ(absolute_path(tree.path("a/link/..")), tree.path("a"));
  EXPECT_EQ(absolute_path(tree.path("a/link")), tree.path("a/link"));
}

TEST(RelativePath, StripsAComponentWiseLeadingBase) {
  struct Case {
    std::string path;
    std::string base;
    std::string expected;
  };
  // "/r/srcx/f" merely shares characters with "/r/src", not a whole component, so it comes back
  // whole, as it does for an empty base.
  const Case cases[] = {
      {"/r/src/main.c", "/r", "src/main.c"},
      {"/r/src/main.c", "/r/", "src/main.c"},
      {"/r/src/main.c", "/r/src/main.c", ""},
      {"/r/src/main.c", "/other", "/r/src/main.c"},
      {"/r/srcx/f", "/r/src", "/r/srcx/f"},
      {"/r/src", "/r/src/deeper", "/r/src"},
      {"/a/b", "/", "a/b"},
      {"/", "/", ""},
      {"/r//src/f", "/r", "src/f"},
      {"/r/f", "", "/r/f"},
      // The result goes through normalize_relpath: backslashes become "/".
      {"/r/we\\ird.c", "/r", "we/ird.c"},
      {"/r/./x", "/r", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relative_path(c.path, c.base), c.expected) << c.path << " against " << c.base;
  }
}

TEST(RelativePath, ReplacesInvalidUtf8) {
  // The literals are split because a hex escape takes in each hex digit that follows: "\xffb"
  // would be read as one escape.
  EXPECT_EQ(relative_path("/r/a\xff"
                          "b.c",
                          "/r"),
            "a\xEF\xBF\xBD"
            "b.c");
  EXPECT_EQ(relative_path("/r/\xC3\xA9.c", "/r"), "\xC3\xA9.c");
  // A truncated sequence at the end is one replacement character.
  EXPECT_EQ(relative_path("/r/x\xE2\x82", "/r"), "x\xEF\xBF\xBD");
}

TEST(NormalizeRelpath, OnlyFixesSeparatorsAndLeadingDots) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only leading "./" pairs go, one after another: ".//a" loses two characters and keeps "/a",
  // while "a/./b" is untouched.
  const Case cases[] = {
      {"./src/*.c", "src/*.c"},
      {"././a", "a"},
      {"./", ""},
      {".", ""},
      {"..", ".."},
      {".//a", "/a"},
      {"a\\b\\c", "a/b/c"},
      {".\\x", "x"},
      {"a/./b", "a/./b"},
      {"", ""},
      {"a/", "a/"},
      {"/a", "/a"},
      {"a//b", "a//b"},
      {"../x", "../x"},
      {"./.", ""},
      {"./..", ".."},
      {".a", ".a"},
      {"./.git", ".git"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_relpath(c.input), c.expected) << c.input;
}

TEST(ParentAndJoin, AreLexical) {
  EXPECT_EQ(parent_path("/x/y/file.txt"), "/x/y");
  EXPECT_EQ(parent_path("/file"), "/");
  EXPECT_EQ(parent_path("file"), ".");
  EXPECT_EQ(parent_path("a//b"), "a");
  EXPECT_EQ(parent_path("/a/b/"), "/a");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace kelvane
