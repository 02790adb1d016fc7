/*
 * Checks OverrideGlobs in two independent ways. The broad tests run it over a shared set of paths
 * and compare each decision with ref_decide, a second matcher that takes the glob list directly,
 * so no expected results are stored for them. A table of hand-written decisions then pins down the
 * rules themselves, which would expose a mistake that both matchers share. A last test covers
 * lists that must not build at all. Paths are passed as plain strings together with an is_dir
 * flag, so nothing has to exist on disk.
 */
#include "platform/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reference_glob.h"

namespace kelvane::platform {
namespace {

using testing::glob_reference::ref_decide;

// Paths are relative, with no leading "/". Several hold glob characters as ordinary bytes ("[x",
// "a*b", "{a}", "a,b"), and others hold two-byte UTF-8 characters or a lone 0xff, which is not
// valid UTF-8. The interleaved test picks entries by index modulo the size, so the list must not
// be empty, and adding or moving an entry changes which queries that test makes.
const std::vector<std::string> kPaths = {
    "a",           "b",           "ab",           "abc",
    "a.c",         "x.h",         "x.o",          "src/a.c",
    "src/a.h",     "src/sub/a.c", "a/b",          "a/b/c",
    "a/x/b",       "a/x/y/b",     "x/a/b",        "build",
    "src/build",   "build/x",     "dist",         "a/dist",
    "dist/x",      ".DS_Store",   "d/.DS_Store",  "src/a.tmp",
    "src/a/b.tmp", "a.tmp",       "[x",           "a[b",
    "a\xff.c",     "\xc3\xa9.c",  "\xc3\xbc",     "a,b",
    "{a}",         "a*b",         "test/ab",      "tent/ab",
    ".hidden",     "x/.hidden",   "node_modules", "p/node_modules/q/r.js",
    "-",           "]",           "x]",           "c",
    "ac",          "bc",          "src",          "src/x/y"};

// Each entry must build, both as written and with "!" in front, because the test below asserts it.
// Unclosed brackets such as "[a-" belong here since they are accepted; globs that build refuses go
// in MalformedGlobsRejectTheList.
const std::vector<std::string> kGlobs = {"*.c",
                                         "*.[ch]",
                                         "[!a]*",
                                         "[^a-c]",
                                         "[]x]*",
                                         "[a-",
                                         "a[b",
                                         "**",
                                         "**/b",
                                         "a/**",
                                         "a/**/b",
                                         "/dist",
                                         "dist/",
                                         "src/*.tmp",
                                         "src/**/*.tmp",
                                         "?",
                                         "??c",
                                         "{a,b}",
                                         "*.{c,h}",
                                         "a/{b,x/*}",
                                         "\\*",
                                         "a\\[b",
                                         "build",
                                         "**/build/**",
                                         "*",
                                         "a*b",
                                         "\xc3\xa9*",
                                         "[\xc3\xa9\xc3\xbc]*",
                                         "?.c",
                                         "src",
                                         "src/",
                                         "/src/*",
                                         "a/b",
                                         "*/b",
                                         "**/*.c",
                                         "te?t/*",
                                         "{,a}b",
                                         "a{b,{c,x/*}}",
                                         "node_modules/**",
                                         "**/node_modules/**",
                                         ".*",
                                         "!*.o",
                                         "/a/**",
                                         "*b*",
                                         "[a-c][!b]",
                                         "[-]",
                                         "[\\]]",
                                         "x/**/",
                                         "a/*/b",
                                         "*/",
                                         "***",
                                         "a**",
                                         "**a"};

TEST(OverrideGlobs, EachGlobAgreesWithTheReferenceMatcher) {
  for (const std::string& glob : kGlobs) {
    // Runs each glob once to keep and once to drop. The entry "!*.o" is already a drop-glob, so
    // its second form is "!!*.o", which covers a doubled mark.
    for (const std::string& keep_or_drop : {glob, "!" + glob}) {
      auto built = OverrideGlobs::build({keep_or_drop});
      // build returns either the matcher or an error string. The streamed std::get<std::string> is
      // evaluated only when the assertion fails; on success it would throw.
      ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(built))
          << keep_or_drop << ": " << std::get<std::string>(built);
      const auto& m = std::get<OverrideGlobs>(built);
      for (const std::string& path : kPaths) {
        for (bool is_dir : {false, true}) {
          EXPECT_EQ(m.decide(path, is_dir), ref_decide({keep_or_drop}, path, is_dir))
              << "glob " << keep_or_drop << " path " << path << " dir " << is_dir;
        }
      }
    }
  }
}

TEST(OverrideGlobs, ListsAgreeWithTheReferenceAndLastMatchDecides) {
  // The first two lists hold the same globs in opposite order, so order alone separates them: for
  // the file "src/a.c" both globs match, and the first list drops it while the second keeps it.
  const std::vector<std::vector<std::string>> lists = {
      {"*.c", "!src/*.c"},
      {"!src/*.c", "*.c"},
      {"*.txt", "!a/**", "!build", "!build/**", "!**/build", "!**/build/**"},
      {"!.*", "!*.o", "!/dist", "src/**"},
      {"a/b", "!**/b", "b"},
      {"!dist/", "dist"},
  };
  for (const auto& list : lists) {
    auto built = OverrideGlobs::build(list);
    ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(built));
    const auto& m = std::get<OverrideGlobs>(built);
    for (const std::string& path : kPaths) {
      for (bool is_dir : {false, true}) {
        EXPECT_EQ(m.decide(path, is_dir), ref_decide(list, path, is_dir))
            << list.front() << "... path " << path << " dir " << is_dir;
      }
    }
  }
}

// Decisions are remembered per directory and thread; interleaving lists, directories and the
// file/directory kind in every order must not change any of them.
TEST(OverrideGlobs, InterleavedQueriesAgreeWithTheReference) {
  const std::vector<std::vector<std::string>> lists = {
      {"!**/build/**", "**/src/**", "!a/**"},
      {"a/**", "!**/x/**", "!**/b"},
      {"!src/**", "src/sub/**"},
  };
  // All matchers are built before the first query and stay alive together, so that queries can
  // switch between them. built[i] must stay paired with lists[i], as the loop uses one index for
  // both.
  std::vector<OverrideGlobs> built;
  for (const auto& list : lists) {
    auto b = OverrideGlobs::build(list);
    ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(b));
    built.push_back(std::get<OverrideGlobs>(std::move(b)));
  }
  // A fixed seed repeats the same queries on every run, so a failure can be reproduced.
  uint32_t seed = 11;
  for (int round = 0; round < 4000; ++round) {
    // Unsigned arithmetic wraps modulo 2^32, as this generator needs. The first step turns 11 into
    // 3548745448, which selects list 0, path 40 ("-") and is_dir false.
    seed = seed * 1103515245u + 12345u;
    // The picks shift the low bits away because they repeat with short periods in such a
    // generator; the lowest one merely alternates.
    const size_t which = (seed >> 8) % lists.size();
    const std::string& path = kPaths[(seed >> 12) % kPaths.size()];
    const bool is_dir = ((seed >> 20) & 1) != 0;
    // Stops at the first mismatch instead of reporting up to 4000 of them.
    ASSERT_EQ(built[which].decide(path, is_dir), ref_decide(lists[which], path, is_dir))
        << "list " << which << " path " << path << " dir " << is_dir;
  }
}

TEST(OverrideGlobs, DocumentedDecisions) {
  struct Case {
    std::vector<std::string> globs;
    std::string path;
    bool is_dir;
    bool kept;
  };
  // Each row holds a single glob, so the default for unmatched paths shows too: a lone drop-glob
  // keeps what it does not match, while a lone keep-glob drops unmatched files.
  const std::vector<Case> cases = {
      {{"*.[ch]"}, "x.c", false, true},              // a class, not literal brackets
      {{"*.[ch]"}, "x.o", false, false},             // a keep-glob drops unmatched files
      {{"*.[ch]"}, "src", true, true},               // ... but never a directory
      {{"!src/*.tmp"}, "src/a/b.tmp", false, true},  // "*" does not cross "/"
      {{"!src/*.tmp"}, "src/b.tmp", false, false},
      {{"!/dist"}, "dist", true, false},  // anchored at the root
      {{"!/dist"}, "a/dist", true, true},
      {{"!dist"}, "a/dist", true, false},   // no "/": any depth
      {{"!dist/"}, "dist", false, true},    // trailing "/": directories only
      {{"!build"}, "build", false, false},  // no trailing "/": files too
      {{"!.DS_Store"}, ".DS_Store", true, false},
      {{"!a/**/b"}, "a/b", false, false},
      {{"!a/**/b"}, "a/x/y/b", false, false},
      {{"!a[b"}, "a[b", false, false},  // unclosed "[" is literal
      {{"!*.{c,h}"}, "x.h", false, false},
      {{"!A*"}, "abc", false, true},  // case-sensitive
      {{"!"}, "a", false, true},      // an empty glob matches nothing
      {{""}, "a", false, false},      // ... but still is a keep-glob
  };
  for (const Case& c : cases) {
    auto built = OverrideGlobs::build(c.globs);
    ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(built)) << c.globs[0];
    EXPECT_EQ(std::get<OverrideGlobs>(built).keeps(c.path, c.is_dir), c.kept)
        << c.globs[0] << " on " << c.path;
  }
}

TEST(OverrideGlobs, MalformedGlobsRejectTheList) {
  // An unclosed "{" is an error, unlike an unclosed "[". The last entry is a negated class with a
  // non-ASCII member; the plain class of such characters in kGlobs does build.
  for (std::string bad : {"a\\", "{a,b", "a}", "[z-a]", "ok/{x", "[!\xc3\xa9]"}) {
    // The valid "*.c" comes first to show that one bad glob fails the whole list rather than being
    // skipped.
    auto built = OverrideGlobs::build({"*.c", bad});
    EXPECT_TRUE(std::holds_alternative<std::string>(built)) << bad;
  }
}

}  // namespace
}  // namespace kelvane::platform
