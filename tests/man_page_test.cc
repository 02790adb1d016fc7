// The manual pages: every option the parser accepts is described in the tool's page (taken
// from the parser's own usage text, not from a list kept here), every option the page
// describes is one the parser knows, the README's option table names the same options, and
// the pages render without warnings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::run_program;
using testing::RunOptions;

const std::string kToolPage = std::string(KELVANE_BUILD_DIR) + "/man/kelvane-explore-tamrel.1";
const std::string kServerPage =
    std::string(KELVANE_BUILD_DIR) + "/man/kelvane-explore-tamrel-mcp.1";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool option_char(char c) { return c == '-' || (c >= 'a' && c <= 'z'); }

// Every option spelling in `text`: a run of '-' and lower-case letters that starts with '-', is
// not preceded by a letter, digit or '-', and holds a letter ("--limit", "-h").
std::set<std::string> options_in(std::string_view text) {
  std::set<std::string> options;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-') continue;
    const char before = i > 0 ? text[i - 1] : ' ';
    if (option_char(before) || (before >= 'A' && before <= 'Z') ||
        (before >= '0' && before <= '9')) {
      continue;
    }
    size_t end = i;
    while (end < text.size() && option_char(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (run.find_first_not_of('-') != std::string_view::npos) options.insert(std::string(run));
    i = end;
  }
  return options;
}

// The page as man shows it, in plain ASCII and wide enough that no option is broken.
testing::RunResult render(const std::string& page) {
  RunOptions options;
  options.env = {"LC_ALL=C", "MANWIDTH=200", "MANPAGER=cat", "PAGER=cat"};
  options.unset = {"MAN_KEEP_FORMATTING", "MANOPT"};
  return run_program({"man", "--warnings", "-l", page}, options);
}

// The options named in the tag lines of the OPTIONS section ("--limit N", "-h, --help").
std::set<std::string> described_options(const std::string& rendered) {
  std::set<std::string> options;
  std::istringstream lines(rendered);
  std::string line;
  bool in_options = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ') in_options = (line == "OPTIONS");
    if (!in_options || line.rfind("       -", 0) != 0) continue;
    // A tag line: the options, each followed by its value's name ("-h, --help", "--limit N").
    options.merge(options_in(line));
  }
  return options;
}

// The options of the parser's usage text, and the two help spellings it answers with it.
std::set<std::string> parser_options() {
  const std::string usage = kUsageText;
  std::set<std::string> options = options_in(usage);
  for (const char* help : {"-h", "--help"}) {
    auto parsed = parse_args({help});
    EXPECT_FALSE(parsed.ok());
    if (!parsed.ok() && parsed.error() == usage) options.insert(help);
  }
  return options;
}

TEST(ManPage, DescribesEveryOptionTheParserAccepts) {
  const testing::RunResult r = render(kToolPage);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> described = described_options(r.out);
  const std::set<std::string> accepted = parser_options();
  ASSERT_GE(accepted.size(), 10u);  // the usage text was read
  for (const std::string& option : accepted) {
    EXPECT_TRUE(described.count(option)) << option << " is not described under OPTIONS";
  }
  // And nothing the parser does not know: alone, each option either wants its value, wants a
  // pattern, or is the help request.
  for (const std::string& option : described) {
    auto parsed = parse_args({option});
    ASSERT_FALSE(parsed.ok()) << option;
    EXPECT_TRUE(parsed.error() == "missing value for " + option ||
                parsed.error() == "missing --pattern" || parsed.error() == kUsageText)
        << option << ": " << parsed.error();
  }
}

TEST(ManPage, AgreesWithTheReadmeOptionTable) {
  const testing::RunResult r = render(kToolPage);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> in_readme;
  std::istringstream lines(read_file(std::string(KELVANE_SOURCE_DIR) + "/README.md"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("| `-", 0) != 0) continue;
    in_readme.merge(options_in(line.substr(0, line.find(" |", 2))));
  }
  EXPECT_EQ(in_readme, described_options(r.out));
}

TEST(ManPage, PagesRenderWithoutWarnings) {
  std::vector<std::string> pages = {kToolPage};
  if (std::filesystem::exists(kServerPage)) pages.push_back(kServerPage);
  for (const std::string& page : pages) {
    const testing::RunResult r = render(page);
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.err, "") << page;
    EXPECT_NE(r.out.find("\nNAME\n"), std::string::npos) << page;
    EXPECT_NE(r.out.find(std::string("kelvane-explore-tamrel ") + KELVANE_VERSION),
              std::string::npos)
        << page;
  }
}

}  // namespace
}  // namespace kelvane
