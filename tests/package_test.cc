// The Debian package built by scripts/package: its files, its Depends (the packages holding
// exactly the shared libraries the programs load), lintian, and the unpacked tool printing the
// same documents and messages as the tool in the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/tool.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::run_tool;
using testing::RunOptions;
using testing::RunResult;
using testing::TempTree;

const std::string kName = "kelvane-explore-tamrel";
const std::string kDoc = "usr/share/doc/kelvane-explore-tamrel/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs a command that must succeed and returns its standard output.
std::string output_of(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  const RunResult r = run_program(argv, options);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r.out;
}

// The package names of a Depends field, version constraints dropped.
std::set<std::string> depended_packages(const std::string& depends) {
  std::set<std::string> names;
  std::istringstream in(depends);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t start = item.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const size_t end = item.find_first_of(" (|", start);
    names.insert(item.substr(start, end == std::string::npos ? end : end - start));
  }
  return names;
}

// The packages holding the shared libraries `program` names as NEEDED.
std::set<std::string> packages_of_needed_libraries(const std::string& program) {
  const std::string multiarch = KELVANE_TARGET_MULTIARCH;
  std::set<std::string> packages;
  for (const std::string& line : split_lines(output_of({"readelf", "-d", program}))) {
    const size_t open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    const size_t from = line.find('[');
    const size_t to = line.find(']', from);
    const std::string soname = line.substr(from + 1, to - from - 1);
    const std::string owner = output_of({"dpkg", "-S", "*/" + multiarch + "/" + soname});
    for (const std::string& entry : split_lines(owner)) {
      std::string package = entry.substr(0, entry.find(':'));
      packages.insert(package);
    }
  }
  return packages;
}

TEST(Package, HoldsTheProgramsAndRunsLikeTheBuildTree) {
  TempTree out;
  RunOptions package_options;
  package_options.env = {std::string("KELVANE_BUILD_DIR=") + KELVANE_BUILD_DIR,
                         "KELVANE_PACKAGE_DIR=" + out.root(), "KELVANE_PACKAGE_NO_BUILD=1",
                         "KELVANE_PACKAGE_COMPRESSION=gzip"};
  package_options.timeout_seconds = 300;
  const RunResult built =
      run_program({std::string(KELVANE_SOURCE_DIR) + "/scripts/package"}, package_options);
  ASSERT_EQ(built.status, 0) << built.err;
  // The architecture the programs were compiled for (a cross build's is not this machine's).
  const std::string arch = trimmed(output_of(
      {"dpkg-architecture", std::string("-t") + KELVANE_TARGET_MULTIARCH, "-qDEB_HOST_ARCH"}));
  const std::string deb = out.path(kName + "_" + KELVANE_VERSION + "_" + arch + ".deb");
  ASSERT_EQ(built.out, deb + "\n");

  // Control fields.
  const std::vector<std::string> fields =
      split_lines(output_of({"dpkg-deb", "-f", deb, "Package", "Version", "Architecture"}));
  EXPECT_EQ(fields, (std::vector<std::string>{"Package: " + kName,
                                              std::string("Version: ") + KELVANE_VERSION,
                                              "Architecture: " + arch}));

  // The files: the programs built here, their pages, and the documentation.
  const std::vector<std::string> programs = {kName, kName + "-mcp"};
  std::set<std::string> expected = {kDoc + "README.md", kDoc + "copyright",
                                    kDoc + "document.schema.json", kDoc + "changelog.gz",
                                    "usr/share/lintian/overrides/" + kName};
  for (const std::string& program : programs) {
    expected.insert("usr/bin/" + program);
    expected.insert("usr/share/man/man1/" + program + ".1.gz");
  }
  std::set<std::string> files;
  for (const std::string& line : split_lines(output_of({"dpkg-deb", "-c", deb}))) {
    if (line.empty() || line[0] == 'd') continue;
    std::string path = line.substr(line.rfind(' ') + 1);
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    files.insert(path);
  }
  EXPECT_EQ(files, expected);

  TempTree unpacked;
  output_of({"dpkg-deb", "-x", deb, unpacked.root()});
  EXPECT_EQ(read_file(unpacked.path(kDoc + "document.schema.json")),
            read_file(std::string(KELVANE_SOURCE_DIR) + "/schema/document.schema.json"));
  EXPECT_EQ(read_file(unpacked.path(kDoc + "README.md")),
            read_file(std::string(KELVANE_SOURCE_DIR) + "/README.md"));

  // Depends names exactly the packages of the libraries the programs load.
  std::set<std::string> needed;
  for (const std::string& program : programs) {
    needed.merge(packages_of_needed_libraries(unpacked.path("usr/bin/" + program)));
  }
  const std::string depends = trimmed(output_of({"dpkg-deb", "-f", deb, "Depends"}));
  // A program that loads shared libraries at all loads the C library's.
  if (!needed.empty()) {
    EXPECT_TRUE(needed.count("libc6"));
  }
  EXPECT_EQ(depended_packages(depends), needed) << depends;

  // The unpacked tool prints what the build tree's tool prints.
  TempTree tree;
  tree.write("src/main.c", "int main(void) {\n  open_file(\"x\");\n  return 0;\n}\n");
  tree.write("src/open_file.c", "void open_file(const char *name) {}\n");
  tree.write("tests/open_test.c", "/* open_file */\n");
  tree.write("blob.bin", std::string("open_file\0\0", 11));
  RunOptions in_tree;
  in_tree.cwd = tree.root();
  const std::string installed = unpacked.path("usr/bin/" + kName);
  const std::vector<std::vector<std::string>> cases = {
      {"--pattern", "open_file"},
      {"--pattern", "open", "--target", "content_or_path", "--mode", "snippets", "--context-lines",
       "1", "--limit", "2"},
      {"--pattern", "open", "--target", "path", "--mode", "count", "--root", "src", "--root",
       "tests"},
      {"--pattern", "x", "--limit", "0"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {installed};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult from_package = run_program(argv, in_tree);
    const RunResult from_build = run_tool(args, in_tree);
    EXPECT_EQ(from_package.out, from_build.out) << args[1];
    EXPECT_EQ(from_package.err, from_build.err) << args[1];
    EXPECT_EQ(from_package.status, from_build.status) << args[1];
  }

  // lintian, where installed: no errors (warnings are shown).
  if (run_program({"sh", "-c", "command -v lintian"}).status != 0) {
    GTEST_SKIP() << "lintian is not installed (scripts/setup installs it)";
  }
  RunOptions lintian_options;
  lintian_options.timeout_seconds = 300;
  const RunResult lint = run_program({"lintian", "--no-tag-display-limit", deb}, lintian_options);
  std::cout << lint.out;
  for (const std::string& line : split_lines(lint.out)) {
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
  EXPECT_EQ(lint.status, 0) << lint.err;
}

}  // namespace
}  // namespace kelvane
