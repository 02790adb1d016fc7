/*
 * Checks that --help exits with status 2 and writes only to standard error.
 */
#include <gtest/gtest.h>

#include "support/tool.h"

namespace kelvane {
namespace {

using testing::run_tool;

TEST(Smoke, HelpGoesToStandardErrorWithStatusTwo) {
  auto r = run_tool({"--help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
}

}  // namespace
}  // namespace kelvane
