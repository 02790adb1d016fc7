// The path rules that keep the server's searches inside the allowed directories.
#include "roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config.h"

namespace kelvane::mcp {
namespace {

TEST(PathInside, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},  {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},   {"/x", "/", true},        {"/", "/", true},
      {"/a/b/", "/a/b", true}, {"", "/", false},         {"/a/b-c/d", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
  }
}

TEST(FileUriPath, DecodesLocalFileUrisOnly) {
  struct Case {
    const char* uri;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"file:///home/me/project", "/home/me/project"},
      {"file://localhost/srv/x", "/srv/x"},
      {"FILE:///srv/x", "/srv/x"},
      {"file:///a%20b/%C3%BC", "/a b/\xC3\xBC"},
      {"file:///a%2", "/a%2"},
      {"file:///a%zz", "/a%zz"},
      {"file:///a?query#frag", "/a"},
      {"file://otherhost/srv", nullptr},
      {"file://", nullptr},
      {"file:///a%00b", nullptr},
      {"https://example.com/x", nullptr},
      {"/plain/path", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> path = file_uri_path(c.uri);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.uri;
    } else {
      EXPECT_EQ(path.value_or("<refused>"), c.path) << c.uri;
    }
  }
}

class RootsAllowed : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-roots-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = resolve_directory(tmpl).value();
    ::mkdir((top_ + "/allowed").c_str(), 0755);
    ::mkdir((top_ + "/allowed/sub").c_str(), 0755);
    ::mkdir((top_ + "/allowed2").c_str(), 0755);
    ::mkdir((top_ + "/outside").c_str(), 0755);
    std::ofstream(top_ + "/allowed/sub/f.txt") << "x\n";
    std::ofstream(top_ + "/outside/f.txt") << "x\n";
    ASSERT_EQ(::symlink((top_ + "/outside").c_str(), (top_ + "/allowed/out").c_str()), 0);
    ASSERT_EQ(::symlink((top_ + "/allowed/sub/f.txt").c_str(), (top_ + "/outside/in").c_str()), 0);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + top_ + "'").c_str()); }

  // The refusal for roots typed as on the command line, relative to the allowed directory.
  std::optional<std::string> check(std::vector<std::string> roots) {
    Config config;
    config.root_args = roots;
    for (const std::string& root : roots) {
      config.roots.push_back(root.front() == '/' ? root : top_ + "/allowed/" + root);
    }
    if (roots.size() > 1) config.common_root = top_;
    if (roots.size() == 1) config.common_root.reset();
    return check_roots_allowed(config, {top_ + "/allowed"});
  }

  std::string top_;
};

TEST_F(RootsAllowed, InsideRootsPassAndMissingOnesAreLeftToTheSearch) {
  EXPECT_EQ(check({"sub"}), std::nullopt);
  EXPECT_EQ(check({"sub/f.txt"}), std::nullopt);
  EXPECT_EQ(check({"missing/deeper"}), std::nullopt);
}

TEST_F(RootsAllowed, OutsideRootsAreRefusedHoweverReached) {
  for (const char* root : {"out", "out/f.txt", "../outside", "../allowed2", "/"}) {
    std::optional<std::string> refusal = check({root});
    ASSERT_TRUE(refusal.has_value()) << root;
    EXPECT_EQ(refusal->rfind("root is outside the allowed directories: ", 0), 0u) << *refusal;
  }
  // A missing path below an outside link is still outside.
  EXPECT_TRUE(check({"out/missing"}).has_value());
  // A file inside reached through a link whose directory is outside: its directory is read.
  EXPECT_TRUE(check({top_ + "/outside/in"}).has_value());
}

TEST_F(RootsAllowed, SeveralRootsMustShareAnAllowedDirectory) {
  std::optional<std::string> refusal = check({"sub", "sub/f.txt"});
  ASSERT_TRUE(refusal.has_value());  // their common directory here is the test's top
  EXPECT_NE(refusal->find("common directory"), std::string::npos) << *refusal;
}

}  // namespace
}  // namespace kelvane::mcp
