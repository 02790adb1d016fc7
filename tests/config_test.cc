/*
 * Feeds argument lists to parse_args and pins the resulting Config fields or the exact error text.
 * Lists meant to succeed go through parse_ok, while lists meant to fail call parse_args directly
 * so that the message can be compared. The number rule is tested on its own first, because the
 * expectations for limits, cursors and context lines build on it. Only the last test creates
 * files, since the common root depends on what a root is on disk.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "path_utils.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using Args = std::vector<std::string>;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// the caller goes on with a default Config, so its own comparisons may report further failures.
Config parse_ok(const Args& args) {
  Result<Config> result = parse_args(args);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? result.value() : Config{};
}

// One optional plus sign, then ASCII digits only. The limit is on the value, not the length: 21
// digits with a leading zero still give UINT64_MAX, while one more than UINT64_MAX is refused
// instead of wrapping to 0.
TEST(ParseNumber, FollowsTheNumberRule) {
  struct Case {
    std::string text;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"+0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_number(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseArgs, SinglePositionalGivesTheDefaults) {
  Config c = parse_ok({"foo"});
  EXPECT_EQ(c.pattern, "foo");
  EXPECT_FALSE(c.regex);
  EXPECT_EQ(c.target, "content");
  EXPECT_EQ(c.path_scope, "path");
  EXPECT_EQ(c.root_args, Args{"."});
  EXPECT_EQ(c.roots, Args{absolute_path(".")});
  // Set only when more than one root is given; even the same root given twice produces one, as the
  // next test shows.
  EXPECT_FALSE(c.common_root.has_value());
  EXPECT_EQ(c.mode, "files");
  EXPECT_EQ(c.case_mode, "smart");
  EXPECT_TRUE(c.globs.empty());
  EXPECT_TRUE(c.excludes.empty());
  EXPECT_EQ(c.limit, 50u);
  EXPECT_FALSE(c.cursor_text.has_value());
  EXPECT_EQ(c.cursor, 0u);
  EXPECT_EQ(c.context_lines, 0u);
}

// Mixed-case values show which options are lowercased: "PATH" becomes "path", but the pattern
// "Needle" keeps its capital.
TEST(ParseArgs, ReadsEveryOption) {
  Config c =
      parse_ok({"--pattern",  "Needle",  "--regex",   "--target", "PATH",     "--path-scope",
                "BaseName",   "--root",  "/a",        "--mode",   "Snippets", "--case",
                "IGNORECASE", "--glob",  "./src/*.c", "--glob",   "a\\b",     "--exclude",
                "./.",        "--limit", "7",         "--cursor", "+20",      "--context-lines",
                "3",          "--root",  "/a"});
  EXPECT_EQ(c.pattern, "Needle");
  EXPECT_TRUE(c.regex);
  EXPECT_EQ(c.target, "path");
  EXPECT_EQ(c.path_scope, "basename");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(c.root_args, (Args{"/a", "/a"}));
  EXPECT_EQ(c.roots, (Args{"/a", "/a"}));  // duplicates kept
  EXPECT_EQ(c.common_root, "/a");
  EXPECT_EQ(c.mode, "snippets");
  EXPECT_EQ(c.case_mode, "ignorecase");
  // A leading "./" is dropped and a backslash becomes a slash.
  EXPECT_EQ(c.globs, (Args{"src/*.c", "a/b"}));
  // One empty entry, not an empty list: "./." is reduced to nothing but keeps its place.
  EXPECT_EQ(c.excludes, Args{""});
  EXPECT_EQ(c.limit, 7u);
  EXPECT_EQ(c.cursor_text, "+20");
  EXPECT_EQ(c.cursor, 20u);
  EXPECT_EQ(c.context_lines, 3u);
}

TEST(ParseArgs, PatternAndPositionals) {
  // The option replaces a positional that came before it. In the opposite order the positional is
  // an error, which Failures checks.
  EXPECT_EQ(parse_ok({"foo", "--pattern", "x"}).pattern, "x");
  EXPECT_EQ(parse_ok({"--pattern", "a", "--pattern", "b"}).pattern, "b");
  // A value is taken whatever it looks like.
  Config c = parse_ok({"--pattern", "--regex"});
  EXPECT_EQ(c.pattern, "--regex");
  EXPECT_FALSE(c.regex);
  EXPECT_EQ(parse_ok({"--pattern", ""}).pattern, "");
  EXPECT_EQ(parse_ok({"-"}).pattern, "-");
  EXPECT_EQ(parse_ok({"-x"}).pattern, "-x");
  EXPECT_EQ(parse_ok({""}).pattern, "");
  // The "-h" is consumed as the value of --root, so it does not ask for help.
  EXPECT_EQ(parse_ok({"--root", "-h", "p"}).root_args, Args{"-h"});
  // The pattern is kept exactly: no trimming, no case change.
  EXPECT_EQ(parse_ok({" Foo\t"}).pattern, " Foo\t");
}

// The bytes C3 89 are a capital E with acute accent; lowercasing it would change the second byte
// to A9. The results also show that parse_args neither trims these values nor refuses unknown
// ones.
TEST(ParseArgs, LowercasingIsAsciiOnly) {
  Config c = parse_ok({"p", "--case", "\xC3\x89XACT", "--mode", " FILES "});
  EXPECT_EQ(c.case_mode, "\xC3\x89xact");
  EXPECT_EQ(c.mode, " files ");
}

TEST(ParseArgs, NumbersAndCursor) {
  EXPECT_EQ(parse_ok({"p", "--limit", "+7"}).limit, 7u);
  EXPECT_EQ(parse_ok({"p", "--limit", "007"}).limit, 7u);
  EXPECT_EQ(parse_ok({"p", "--limit", "1000"}).limit, 1000u);
  // Larger limits are lowered to 1000 without an error, whereas context lines below keep even
  // UINT64_MAX.
  EXPECT_EQ(parse_ok({"p", "--limit", "5000"}).limit, 1000u);
  EXPECT_EQ(parse_ok({"p", "--limit", "18446744073709551615"}).limit, 1000u);
  EXPECT_EQ(parse_ok({"p", "--limit", "3", "--limit", "9"}).limit, 9u);
  EXPECT_EQ(parse_ok({"p", "--context-lines", "0"}).context_lines, 0u);
  EXPECT_EQ(parse_ok({"p", "--context-lines", "18446744073709551615"}).context_lines, UINT64_MAX);

  struct CursorCase {
    std::string text;
    uint64_t expected;
  };
  // Unlike the other numeric options, a cursor that breaks the number rule is no error: it counts
  // as 0 and its text is kept.
  const CursorCase cursors[] = {
      {"abc", 0}, {"-5", 0}, {"+20", 20}, {"", 0}, {"18446744073709551616", 0}, {"007", 7},
  };
  for (const CursorCase& k : cursors) {
    Config c = parse_ok({"p", "--cursor", k.text});
    EXPECT_EQ(c.cursor_text, k.text);
    EXPECT_EQ(c.cursor, k.expected) << k.text;
  }
  // The last cursor wins, both as text and as number.
  Config c = parse_ok({"p", "--cursor", "5", "--cursor", "x"});
  EXPECT_EQ(c.cursor_text, "x");
  EXPECT_EQ(c.cursor, 0u);
}

// Every failure of parse_args, with the argument lists that must produce it.
TEST(ParseArgs, Failures) {
  // Help comes back through the error channel, with the usage text as the message.
  const std::string usage = kUsageText;
  struct Case {
    Args args;
    std::string message;
  };
  // Arguments are handled left to right and the first problem wins: "-h" before a bad limit gives
  // the usage text, after it the limit error. A missing pattern is reported only once the whole
  // list has been read, so "-h" alone still gives usage. Option names must match whole and in
  // case.
  const Case cases[] = {
      {{}, "missing --pattern"},
      {{"--regex"}, "missing --pattern"},
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"-h", "--limit", "0"}, usage},
      {{"p", "--bogus", "-h"}, "unknown option: --bogus"},
      {{"--limit", "0", "-h"}, "limit must be a positive integer"},
      {{"foo", "bar"}, "unexpected positional argument: bar"},
      {{"--pattern", "x", "foo"}, "unexpected positional argument: foo"},
      {{"foo", "-"}, "unexpected positional argument: -"},
      {{"foo", ""}, "unexpected positional argument: "},
      {{"--pattern=x"}, "unknown option: --pattern=x"},
      {{"p", "--"}, "unknown option: --"},
      {{"p", "--Regex"}, "unknown option: --Regex"},
      {{"p", "--lim", "3"}, "unknown option: --lim"},
      {{"p", "--HELP"}, "unknown option: --HELP"},
  };
  for (const Case& c : cases) {
    Result<Config> r = parse_args(c.args);
    // Stops here on an unexpected success, so error() is read only from a failed result.
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error(), c.message) << ::testing::PrintToString(c.args);
  }
  for (const char* option : {"--pattern", "--target", "--path-scope", "--root", "--mode", "--case",
                             "--glob", "--exclude", "--limit", "--cursor", "--context-lines"}) {
    Result<Config> r = parse_args({"p", option});
    ASSERT_FALSE(r.ok()) << option;
    EXPECT_EQ(r.error(), std::string("missing value for ") + option);
  }
  // "00" is a valid number refused for being zero, while "1e3" is no number at all; both give the
  // same message. A value past UINT64_MAX is refused too, not lowered to 1000.
  for (const char* bad : {"0", "-3", "+", "", "1e3", " 5", "00", "18446744073709551616"}) {
    Result<Config> r = parse_args({"p", "--limit", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "limit must be a positive integer") << bad;
  }
  for (const char* bad : {"-1", "+", "", "x", "1.5", "18446744073709551616"}) {
    Result<Config> r = parse_args({"p", "--context-lines", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "context-lines must be a non-negative integer") << bad;
  }
}

// The whole list is checked before any option is interpreted, so bad bytes in argument 2 win over
// a "-h" or an unknown option in argument 1. Positions count from 1 and include option names and
// their values.
TEST(ParseArgs, InvalidUtf8IsRefusedBeforeAnythingElse) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"\xFF"}, "argument 1 is not valid UTF-8"},
      {{"--root", "/tmp", "a\xC3"}, "argument 3 is not valid UTF-8"},
      {{"-h", "\xED\xA0\x80"}, "argument 2 is not valid UTF-8"},   // an encoded surrogate
      {{"--bogus", "\xC0\xAF"}, "argument 2 is not valid UTF-8"},  // an overlong form
  };
  for (const Case& c : cases) {
    Result<Config> r = parse_args(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(parse_ok({"caf\xC3\xA9"}).pattern, "caf\xC3\xA9");
}

TEST(ParseArgs, RootsAreAbsoluteAndShareACommonRoot) {
  testing::TempTree tree;
  tree.mkdir("x/y");
  tree.mkdir("x/z");
  tree.write("x/y/file.txt", "hello\n");
  const std::string x = tree.path("x");

  Config two = parse_ok({"p", "--root", x + "/y", "--root", x + "/z/"});
  EXPECT_EQ(two.root_args, (Args{x + "/y", x + "/z/"}));
  // The trailing slash is gone from the absolute form, while root_args keeps what was typed.
  EXPECT_EQ(two.roots, (Args{x + "/y", x + "/z"}));
  EXPECT_EQ(two.common_root, x);

  // A root that is a regular file stands for its parent directory.
  EXPECT_EQ(parse_ok({"p", "--root", x + "/y/file.txt", "--root", x + "/z"}).common_root, x);
  // This pair proves the parent rule: compared as plain paths, two equal roots would give the file
  // itself. The pair above would give the same answer either way.
  EXPECT_EQ(parse_ok({"p", "--root", x + "/y/file.txt", "--root", x + "/y/file.txt"}).common_root,
            x + "/y");
  // Missing roots are compared as they stand; run() refuses them later.
  EXPECT_EQ(parse_ok({"p", "--root", x + "/gone/a", "--root", x + "/gone/b"}).common_root,
            x + "/gone");
  EXPECT_EQ(parse_ok({"p", "--root", "/x", "--root", "/y"}).common_root, "/");
  EXPECT_EQ(parse_ok({"p", "--root", "/", "--root", "/y"}).common_root, "/");
  // Components are compared whole: /ab is not inside /a.
  EXPECT_EQ(parse_ok({"p", "--root", x + "/ab", "--root", x + "/a"}).common_root, x);
  EXPECT_FALSE(parse_ok({"p", "--root", x}).common_root.has_value());

  // Relative roots are joined to the current directory, and neither name has to exist there.
  Config relative = parse_ok({"p", "--root", "a", "--root", "b"});
  const std::string cwd = absolute_path(".");
  EXPECT_EQ(relative.root_args, (Args{"a", "b"}));
  EXPECT_EQ(relative.roots, (Args{cwd + "/a", cwd + "/b"}));
  EXPECT_EQ(relative.common_root, cwd);
}

}  // namespace
}  // namespace kelvane
