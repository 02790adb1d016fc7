// Regression tests for faults found by the sanitizer runs, the fuzz targets and the fault tests.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app.h"
#include "ignore_rules.h"
#include "platform/glob.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::run_tool;

TEST(HostileInput, MessageLineEscapesControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown option: --a", "unknown option: --a"},
      {"unknown option: --a\nb", "unknown option: --a\\nb"},
      {std::string("x\r\n\x01\x1f\tz\x7f", 8), "x\\r\\n\\u0001\\u001f\tz\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [message, line] : cases) EXPECT_EQ(message_line(message), line) << line;
}

// An argument holding a line break must not split the one message line on standard error.
TEST(HostileInput, MessagesQuotingArgumentsStayOneLine) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--pattern", "x", "--bad\nsecond line"},
                                             {"--pattern", "x", "extra\r\npositional"},
                                             {"--pattern", "x", "--root", "/nonexistent/a\nb"},
                                             {"--pattern", "(\n", "--regex", "--root", "/"}}) {
    auto r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  }
}

// A "*" in an ignore pattern stays the wildcard where the path holds a "*" too (found by
// fuzzing: "*" did not match "*x").
TEST(HostileInput, IgnoreWildcardStarBeforeLiteralStar) {
  EXPECT_TRUE(wildcard_match("*x", "*"));
  EXPECT_TRUE(wildcard_match("a*b", "a*"));
  EXPECT_TRUE(wildcard_match("**", "*"));
  EXPECT_TRUE(wildcard_match("x*.log", "*.log"));
  EXPECT_FALSE(wildcard_match("*x", "*y"));
  EXPECT_TRUE(path_matches_pattern("dir/we*rd.tmp", "*.tmp"));
}

// "?" and a negated class take one whole character: never the two bytes of one character
// (found by fuzzing: "??" matched "\u00e9").
TEST(HostileInput, OverrideGlobQuestionMarkTakesWholeCharacters) {
  struct Case {
    const char* glob;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"??", "\xc3\xa9", false},
      {"?", "\xc3\xa9", true},
      {"[!a][!a]", "\xc3\xa9", false},
      {"[!a]", "\xc3\xa9", true},
      {"x??", "x\xc3\xa9\xc3\xa9", true},
      {"x?", "x\xc3\xa9\xc3\xa9", false},
      {"*?", "\xc3\xa9", true},
      {"a?c",
       "a\xff"
       "c",
       true},
  };
  for (const Case& c : cases) {
    auto built = platform::OverrideGlobs::build({c.glob});
    ASSERT_TRUE(std::holds_alternative<platform::OverrideGlobs>(built)) << c.glob;
    const auto& set = std::get<platform::OverrideGlobs>(built);
    EXPECT_EQ(set.decide(c.path, false) == platform::GlobDecision::kKeep, c.matches)
        << c.glob << " " << c.path;
  }
}

// Case-insensitive regex prefilters search both cases of their anchor byte in one scan: the
// search stays linear when one case is on every line and the other nowhere (it rescanned the
// rest of the file for the absent case at every line: minutes for these files).
TEST(HostileInput, FoldedRegexPrefilterOverManyMatchingLines) {
  testing::TempTree t;
  std::string text;
  for (int i = 0; i < 300000; ++i) text.append("ab\n");
  t.write("m.txt", text);
  for (const char* pattern : {"ab", "a.", "b$", "x|ab", "a[b]"}) {
    testing::RunOptions o;
    o.timeout_seconds = 30;
    auto r = run_tool({"--pattern", pattern, "--regex", "--root", t.root(), "--mode", "count"}, o);
    EXPECT_EQ(r.status, 0) << pattern;
    EXPECT_NE(r.out.find("\"count\":300000,"), std::string::npos) << pattern;
  }
}

}  // namespace
}  // namespace kelvane
