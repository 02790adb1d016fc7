/*
 * Checks how search results are ranked, from the parts up to the whole. Path classification and
 * RankingContext, which splits a pattern into lower-case terms and a compact form, come first;
 * path relevance then scores a path against that context, and the sort keys combine classes,
 * relevance, counts, lines and path text. Smaller values rank earlier throughout, so a relevance
 * of 0 is the best score in the table and 50 the worst. A change to one of the early parts can
 * therefore move the later tables too.
 */
#include "ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

using Strings = std::vector<std::string>;

// Three independent answers per path: "vendor/tests/a_test.go" is test, source and generated at
// once. The sort keys rely on this, since each class fills its own element.
TEST(PathClassification, TableOfPaths) {
  struct Case {
    const char* path;
    bool test, source, generated;
  };
  // Markers need their delimiter: "test_util.py" and "util_test.go" are tests, while "contest.py",
  // "latest.py" and a bare "test.py" are not. In "app.spec" the marker is the extension and not
  // part of the stem. Directory names must match as a whole segment, so "vendor2" and "testing" do
  // not count.
  const Case cases[] = {
      // Source extensions; upper case folds; no extension, dot-only names, empty extension.
      {"src/Foo.PY", false, true, false},
      {"Makefile", false, false, false},
      {".bashrc", false, false, false},
      {"notes.", false, false, false},
      {"..", false, false, false},
      {"docs/readme.md", false, true, false},
      {"config.toml", false, true, false},
      {"data.json", false, true, false},
      {"a.scala", false, true, false},
      {"a.txt", false, false, false},
      {"a.cxx", false, false, false},
      // Test directories (segments, case folded) and stem markers.
      {"tests/util.py", true, true, false},
      {"a/__tests__/b.js", true, true, false},
      {"Spec/x.rb", true, true, false},
      {"test", true, false, false},
      {"test_util.py", true, true, false},
      {"util_test.go", true, true, false},
      {"app.test.ts", true, true, false},
      {"app.spec.js", true, true, false},
      {"src/Util_Test.CC", true, true, false},
      {"contest.py", false, true, false},
      {"latest.py", false, true, false},
      {"testing/x.py", false, true, false},
      {"app.spec", false, false, false},
      {"test.py", false, true, false},
      {"a/test_", true, false, false},
      // Generated: minified scripts, source maps, dependency and coverage directories.
      {"app.min.js", false, true, true},
      {"APP.MIN.JS", false, true, true},
      {"style.css.map", false, false, true},
      {"app.min.css", false, false, false},
      {"lib/vendor/x.c", false, true, true},
      {"site-packages/pkg/mod.py", false, true, true},
      {"coverage", false, false, true},
      {"vendor2/x.c", false, true, false},
      {"a/Third_Party/b.h", false, true, true},
      {"vendor/tests/a_test.go", true, true, true},
  };
  for (const Case& c : cases) {
    // Adds the path to each failure below, which would otherwise show only two booleans.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_test_path(c.path), c.test);
    EXPECT_EQ(is_source_path(c.path), c.source);
    EXPECT_EQ(is_generated_path(c.path), c.generated);
  }
}

// Terms come out in pattern order, with the compact form added last when it is new and long
// enough. A pattern that is not identifier-like has an empty compact form but can still have
// terms.
TEST(RankingContext, TermSplitting) {
  struct Case {
    const char* pattern;
    Strings terms;
    const char* compact;
    bool mentions_tests;
  };
  // In "HTTPServer2Go" the run of capitals ends before the one that starts "Server", and a digit
  // stays with the term before it: http, server2, go. For "x.y" the single letters are dropped as
  // too short, yet the compact "xy" is kept. The letters of an escape or of a \p{...} name are no
  // terms, so "\\p{Lu}+Name" leaves just "name". "latest" does not mention tests, because whole
  // terms are compared.
  const Case cases[] = {
      {"parseJSONResponse",
       {"parse", "json", "response", "parsejsonresponse"},
       "parsejsonresponse",
       false},
      {"get_user_id2", {"get", "user", "id2", "getuserid2"}, "getuserid2", false},
      {"utf8Decoder", {"utf8", "decoder", "utf8decoder"}, "utf8decoder", false},
      {"foo\\s+bar", {"foo", "bar"}, "", false},
      {"\\p{Lu}+Name", {"name"}, "", false},
      {"\\P{Greek}ab", {"ab"}, "", false},
      {"\\p{Lu", {}, "", false},
      {"x.y", {"xy"}, "xy", false},
      {"TestUser", {"test", "user", "testuser"}, "testuser", true},
      {"latest", {"latest"}, "latest", false},
      {"user_user", {"user", "useruser"}, "useruser", false},
      {"UserService", {"user", "service", "userservice"}, "userservice", false},
      {"HTTPServer2Go", {"http", "server2", "go", "httpserver2go"}, "httpserver2go", false},
      {"mock_db", {"mock", "db", "mockdb"}, "mockdb", true},
      {"a", {}, "a", false},
      {"", {}, "", false},
      {"ab\\", {"ab"}, "", false},
      // A non-ASCII letter splits terms and makes the pattern not identifier-like.
      {"fooÄbar", {"foo", "bar"}, "", false},
      // Invalid UTF-8 is a separator.
      {"ab\xff"
       "cd",
       {"ab", "cd"},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const RankingContext ctx = RankingContext::create(c.pattern);
    EXPECT_EQ(ctx.terms, c.terms);
    EXPECT_EQ(ctx.compact_pattern, c.compact);
    EXPECT_EQ(ctx.mentions_tests, c.mentions_tests);
  }
  // Lowering is ASCII-only, so "Ä" keeps its case. It is also blind to regex syntax: the S of the
  // escape is lowered like a letter of a word.
  EXPECT_EQ(RankingContext::create("Foo\\S+ÄBar").pattern_lower, "foo\\s+Äbar");
}

// Terms shorter than two bytes are ignored and duplicates are compared by exact case, so "AB" is
// added next to "ab". Callers that want folded terms have to lower them first.
TEST(RankingContext, PushUniqueKeepsFirstOccurrenceAndDropsShortTerms) {
  Strings terms;
  push_unique(terms, "ab");
  push_unique(terms, "a");
  push_unique(terms, "");
  push_unique(terms, "ab");
  push_unique(terms, "AB");
  EXPECT_EQ(terms, (Strings{"ab", "AB"}));
  // Separators `_`, `-` and `.` vanish and letters are lowered, which lets differently styled
  // spellings of one name compare equal.
  EXPECT_EQ(compact_form("Base64_Codec-x.rb"), "base64codecxrb");
}

TEST(PathRelevance, TableOfScores) {
  struct Case {
    const char* pattern;
    const char* path;
    int32_t score;
  };
  // For the whole pattern, the file name is tried before the directories. "main" scores 0 as the
  // full name, 5 as its start, and "loop" 10 further inside it; "util" scores 15 at the start of a
  // directory name and "til" 20 inside one; "c/x" scores 30 by matching across a separator. The
  // one-letter pattern "a" has no terms at all and still scores 0 on "a.txt", so this step does
  // not depend on the terms. "foo\\s+bar" has no compact form and gets its 8 from terms alone.
  const Case cases[] = {
      // The worked example.
      {"UserService", "src/services/user_service.py", 0},
      {"UserService", "src/UserService.cc", 0},
      {"UserService", "src/user/service_impl.py", 18},
      {"UserService", "lib/auth.py", 50},
      // Whole-pattern steps.
      {"", "anything.py", 50},
      {"a", "a.txt", 0},
      {"a", "b.txt", 50},
      {"main", "src/main", 0},
      {"main", "src/main_loop.c", 5},
      {"loop", "src/main_loop.c", 10},
      {"env", ".env", 10},
      {".env", ".env", 0},
      {"util", "util/x.c", 15},
      {"util", "utils/x.c", 15},
      {"til", "utils/x.c", 20},
      {"x", "a/b", 50},
      {"c/x", "src/x.c", 30},
      {"Parse", "src/PARSER.rs", 5},
      // Backslashes are separators.
      {"util", "a\\util\\x.c", 15},
      // Compact steps.
      {"user-service", "UserService.java", 0},
      {"user-service", "user_service_impl.go", 5},
      {"user-service", "old_user_service.go", 10},
      // Term scores.
      {"parseJSONResponse", "src/json/parse_response.ts", 12},
      {"parseJSONResponse", "parse/json/response/x.ts", 15},
      {"parseJSONResponse", "json/parse/response/x.ts", 26},
      {"getUser", "lib/get/user_ids.go", 18},
      {"getUser", "api/get/a.go", 26},
      {"getUser", "api/user.go", 22},
      {"userId", "user/id/x.c", 15},
      {"getUserName", "get/x/user_name.c", 12},
      {"fooBarBaz", "foo/x_bar.c", 22},
      {"fooBarBaz", "x/bar.c", 22},
      {"fooBarBaz", "foo/x.c", 26},
      {"fooBarBaz", "x/y.foo", 35},
      {"fooBarBaz", "x.c", 50},
      {"foo\\s+bar", "foo_bar.c", 8},
      {"foo\\s+bar", "foo/x.c", 26},
      {"foo\\s+bar", "lib/food.c", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " | " + c.path);
    // A fresh context per row, so no row can depend on the one before it.
    EXPECT_EQ(path_relevance_with_context(c.path, RankingContext::create(c.pattern)), c.score);
  }
}

TEST(SortKeys, DefinitionLines) {
  // Leading white space is skipped by the Unicode property and not just as ASCII blanks, and
  // keywords are compared without regard to case.
  const char* definitions[] = {
      "    Export Default Async Function load() {",
      "def f():",
      "\t\u00a0\u3000class A:",  // tab, no-break space, ideographic space
      "\u0085fn main() {",       // next line is White_Space
      "PUB(CRATE) FN x()",
      "pub(super) async fn x()",
      "impl Foo {",
      "let x = 1;",
      "export interface X {",
  };
  // A keyword counts only as a whole word followed by white space: "defined", "fn(x)" and a lone
  // "impl" fail. U+200B is not White_Space, so it is not skipped and hides the `def` behind it, as
  // does the invalid byte.
  const char* others[] = {
      "defined = 1",   "classify(x)", "impl",           "",
      "   ",           "x = def f",   "\u200bdef f():",  // zero width
      "\xff def f():", "fn(x)",       "constant = 2",
  };
  for (const char* line : definitions) EXPECT_TRUE(is_definition_line(line)) << line;
  for (const char* line : others) EXPECT_FALSE(is_definition_line(line)) << line;
}

// Fills in just the fields the ordering tests vary; the last two members stay empty.
FileMatch file(std::string path, uint64_t count, uint64_t first_line) {
  return FileMatch{std::move(path), count, first_line, {}, {}};
}

// `line` 0 stands for a match on the path alone, and the text decides whether the snippet counts
// as a definition.
SnippetMatch snippet(std::string path, uint64_t line, std::string text) {
  return SnippetMatch{std::move(path), line, std::move(text), {}, {}, {}};
}

TEST(SortKeys, FileOrderings) {
  struct Case {
    const char* pattern;
    FileMatch earlier, later;
  };
  const Case cases[] = {
      // Source files first; generated files last, whatever follows in the key.
      {"zzz", file("src/lib.rs", 20, 9), file("docs/guide.txt", 1, 1)},
      {"zzz", file("docs/guide.txt", 1, 1), file("vendor/x.rs", 1, 1)},
      {"parse", file("docs/x.txt", 9, 9), file("vendor/parse.py", 1, 1)},
      {"parse", file("a.min.js", 1, 1), file("a.js.map", 1, 1)},  // both generated: relevance
      // Tests after non-tests unless the query mentions tests.
      {"parse", file("src/util.py", 5, 5), file("tests/parse_test.py", 1, 1)},
      {"test_parse", file("tests/parse_test.py", 1, 1), file("src/util.py", 1, 1)},
      {"TestUser", file("tests/user_test.go", 1, 1), file("src/misc.go", 1, 1)},
      // Relevance before counts.
      {"UserService", file("src/user_service.py", 20, 50), file("src/user/service_impl.py", 1, 1)},
      // Fewer matches first, counts of 20 and more equal; then the earlier first line.
      {"zzz", file("b.c", 3, 9), file("a.c", 25, 1)},
      {"zzz", file("a.c", 25, 1), file("b.c", 20, 1)},
      {"zzz", file("b.c", 20, 1), file("a.c", 25, 2)},
      {"zzz", file("b.c", 1, 0), file("a.c", 1, 1)},  // a path-only match first
      // Then the shorter path, then the path text (bytes, unsigned).
      {"zzz", file("zz.c", 1, 1), file("a/b.c", 1, 1)},
      {"zzz", file("a/b.c", 1, 1), file("a/c.c", 1, 1)},
      {"zzz", file("a/z.c", 1, 1), file("a/\xc3.c", 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " | " + c.earlier.path + " < " + c.later.path);
    const RankingContext ctx = RankingContext::create(c.pattern);
    // Strictly less: two equal keys would fail the row, so each row proves that some element tells
    // its files apart.
    EXPECT_LT(file_sort_key(ctx, c.earlier), file_sort_key(ctx, c.later));
  }
  const RankingContext ctx = RankingContext::create("zzz");
  // Counts are capped at 20 inside the key, so 20 and 99 give identical keys and not merely
  // neighbouring ones.
  EXPECT_EQ(file_sort_key(ctx, file("a.c", 20, 1)), file_sort_key(ctx, file("a.c", 99, 1)));
}

TEST(SortKeys, SnippetOrderings) {
  struct Case {
    const char* pattern;
    SnippetMatch earlier, later;
  };
  // A snippet key compares the line number before the path length, so snippets of different files
  // mix by line. The definition bonus sits behind classes and relevance: "parse.rs" with an
  // ordinary line still precedes "util.rs" with a definition of parse.
  const Case cases[] = {
      // Definition lines first within the same file and class of file.
      {"parse", snippet("a.rs", 9, "pub fn parse() {"), snippet("a.rs", 2, "parse();")},
      // Snippets of different files interleave by line number.
      {"zzz", snippet("b.rs", 3, "x"), snippet("a.rs", 7, "x")},
      {"zzz", snippet("a.rs", 7, "x"), snippet("b.rs", 8, "x")},
      // A path-only snippet (line 0) before content lines.
      {"zzz", snippet("bb.rs", 0, ""), snippet("a.rs", 1, "x")},
      // The definition bonus never outranks the path classes or the relevance.
      {"zzz", snippet("a.rs", 5, "x"), snippet("a.txt", 1, "def zzz():")},
      {"zzz", snippet("a.txt", 5, "x"), snippet("vendor/a.rs", 1, "def zzz():")},
      {"zzz", snippet("a.rs", 5, "x"), snippet("a_test.rs", 1, "fn zzz() {")},
      {"parse", snippet("parse.rs", 9, "x"), snippet("util.rs", 1, "fn parse() {")},
      // Equal up to the line: the shorter path, then the path text.
      {"zzz", snippet("z.rs", 4, "x"), snippet("ab.rs", 4, "x")},
      {"zzz", snippet("ab.rs", 4, "x"), snippet("ac.rs", 4, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " | " + c.earlier.path + ":" +
                 std::to_string(c.earlier.line) + " < " + c.later.path + ":" +
                 std::to_string(c.later.line));
    const RankingContext ctx = RankingContext::create(c.pattern);
    EXPECT_LT(ctx.snippet_sort_key(c.earlier), ctx.snippet_sort_key(c.later));
  }
}

TEST(SortKeys, KeyElements) {
  const RankingContext ctx = RankingContext::create("UserService");
  const FileSortKey f = file_sort_key(ctx, file("vendor/tests/user_service.txt", 42, 7));
  EXPECT_EQ(f, (FileSortKey{10, 5, 5, 0, 20, 7, 29, "vendor/tests/user_service.txt"}));
  const SnippetSortKey s =
      ctx.snippet_sort_key(snippet("src/user/service_impl.py", 12, "  class UserService:"));
  // The definition bonus is -10, negative so that definitions sort ahead of other lines. It takes
  // the place of the match count, and 12 and 24 are the line and the path length.
  EXPECT_EQ(s, (SnippetSortKey{0, 0, 0, 18, -10, 12, 24, "src/user/service_impl.py"}));
  // Relevance reads a backslash as a separator; the path classes do not.
  const FileSortKey b = file_sort_key(ctx, file("tests\\UserService.txt", 1, 1));
  // With a backslash there is no "tests" segment for the classes, hence 0 in the third element,
  // while relevance still finds "UserService" as the file name and gives 0.
  EXPECT_EQ(b, (FileSortKey{0, 5, 0, 0, 1, 1, 21, "tests\\UserService.txt"}));
}

}  // namespace
}  // namespace kelvane
