// Regression tests for faults found by the sanitizer runs, the fuzz targets and the fault tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.h"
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

}  // namespace
}  // namespace kelvane
