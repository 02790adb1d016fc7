// The path rules that keep the server's searches inside the allowed directories.
#include "roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "config.h"
#include "platform/dir_walker.h"

namespace kelvane::mcp {
namespace {

TEST(FileUriPath, DecodesEachSegmentOfLocalFileUris) {
  struct Case {
    const char* uri;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"file:///home/me/project", "/home/me/project"},
      {"file://localhost/srv/x", "/srv/x"},
      {"file://LocalHost/srv/x", "/srv/x"},
      {"FILE:///srv/x", "/srv/x"},
      {"file:/srv/x", "/srv/x"},
      {"file:///", "/"},
      {"file:///a%20b/%C3%BC", "/a b/\xC3\xBC"},
      {"file:///a%2e%2E/b", "/a../b"},
      {"file:///srv/x%3Fy", "/srv/x?y"},
      {"file:///a?query#frag", "/a"},
      {"file:///a#frag/more", "/a"},
      // An encoded "/" is data inside one segment: it never separates, and no path holds it.
      {"file:///srv/allowed%2f..%2fsecret", nullptr},
      {"file:///srv/allowed%2F..%2Fsecret", nullptr},
      {"file:///a%00b", nullptr},
      {"file:///a%2", nullptr},
      {"file:///a%zz", nullptr},
      {"file:///a%", nullptr},
      {"file://otherhost/srv", nullptr},
      {"file://", nullptr},
      {"file://localhost", nullptr},
      {"file:relative/path", nullptr},
      {"file:", nullptr},
      {"https://example.com/x", nullptr},
      {"/plain/path", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> path = file_uri_path(c.uri);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.ok()) << c.uri << " gave " << (path.ok() ? path.value() : "");
      if (!path.ok()) {
        EXPECT_FALSE(path.error().empty());
      }
    } else {
      EXPECT_EQ(path.ok() ? path.value() : "<refused: " + path.error() + ">", c.path) << c.uri;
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

  // The refusal for roots typed as on the command line, relative to the allowed directory;
  // nullopt when they are opened (the descriptors are closed again).
  std::optional<std::string> check(std::vector<std::string> roots) {
    Config config;
    config.root_args = roots;
    for (const std::string& root : roots) {
      config.roots.push_back(root.front() == '/' ? root : top_ + "/allowed/" + root);
    }
    if (roots.size() > 1) config.common_root = top_;
    Result<std::vector<OpenedPath>> opened = open_roots(config, {top_ + "/allowed"});
    if (!opened.ok()) return opened.error();
    for (const OpenedPath& path : opened.value()) ::close(path.fd);
    return std::nullopt;
  }

  std::string top_;
};

TEST_F(RootsAllowed, InsideRootsPassAndMissingOnesAreLeftToTheSearch) {
  EXPECT_EQ(check({"sub"}), std::nullopt);
  EXPECT_EQ(check({"sub/f.txt"}), std::nullopt);
  EXPECT_EQ(check({"missing/deeper"}), std::nullopt);
}

TEST_F(RootsAllowed, OutsideRootsAreRefusedNamingOnlyTheRootAsGiven) {
  ASSERT_EQ(::symlink((top_ + "/no-such-place").c_str(), (top_ + "/allowed/gone").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", (top_ + "/allowed/sub/up").c_str()), 0);
  // Links to existing and to missing places outside give the same refusal.
  for (const char* root : {"out", "out/f.txt", "out/missing", "gone", "gone/deeper", "sub/up",
                           "../outside", "../allowed2", "/", "/proc/self/cwd", "/proc/self/exe"}) {
    // Without openat2 (kernels before 5.6; qemu-user before 9.1, as the arm64 tests run) the
    // walk by components leaves a link to a missing place to the search, which then says the
    // root does not exist: a known gap of that way, not checked there.
    if (std::string_view(root).starts_with("gone") &&
        ::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) < 0 && errno == ENOSYS) {
      continue;
    }
    std::optional<std::string> refusal = check({root});
    ASSERT_TRUE(refusal.has_value()) << root;
    EXPECT_EQ(*refusal, std::string("root is outside the allowed directories: ") + root);
  }
  // A file inside reached through a link whose directory is outside: its directory is read.
  const std::string through = top_ + "/outside/in";
  EXPECT_EQ(check({through}), "root is outside the allowed directories: " + through);
}

TEST_F(RootsAllowed, SeveralRootsMustShareAnAllowedDirectory) {
  std::optional<std::string> refusal = check({"sub", "sub/f.txt"});
  // Their common directory here is the test's top, which is not named.
  EXPECT_EQ(refusal,
            "roots must share one allowed directory: their common directory is outside "
            "the allowed directories");
}

// A root swapped for a link to outside while it is opened: whatever open_roots hands back is
// the very directory or file inside, never what the link leads to (no Landlock involved).
TEST_F(RootsAllowed, RootsOpenedDuringSwapsAreTheOnesInside) {
  ::mkdir((top_ + "/allowed/d").c_str(), 0755);
  std::ofstream(top_ + "/allowed/f") << "x\n";
  ASSERT_EQ(::symlink((top_ + "/outside").c_str(), (top_ + "/allowed/d.link").c_str()), 0);
  ASSERT_EQ(::symlink((top_ + "/outside/f.txt").c_str(), (top_ + "/allowed/f.link").c_str()), 0);
  struct stat outside_dir, outside_file;
  ASSERT_EQ(::stat((top_ + "/outside").c_str(), &outside_dir), 0);
  ASSERT_EQ(::stat((top_ + "/outside/f.txt").c_str(), &outside_file), 0);
  for (const char* name : {"d", "f"}) {
    for (const bool exchange : {true, false}) {
      const std::string real = top_ + "/allowed/" + name;
      const std::string link = real + ".link";
      const std::string saved = real + ".saved";
      std::atomic<bool> stop{false};
      std::thread swapper([&] {
        while (!stop.load()) {
          if (exchange) {
            (void)::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
          } else {
            (void)::rename(real.c_str(), saved.c_str());
            (void)::rename(link.c_str(), real.c_str());
            (void)::rename(real.c_str(), link.c_str());
            (void)::rename(saved.c_str(), real.c_str());
          }
        }
      });
      int opened = 0;
      int outside = 0;
      for (int i = 0; i < 2000; ++i) {
        Config config;
        config.root_args = {name};
        config.roots = {real};
        Result<std::vector<OpenedPath>> paths = open_roots(config, {top_ + "/allowed"});
        if (!paths.ok()) continue;
        for (const OpenedPath& path : paths.value()) {
          struct stat st;
          if (path.path == real && ::fstat(path.fd, &st) == 0) {
            ++opened;
            if ((st.st_dev == outside_dir.st_dev && st.st_ino == outside_dir.st_ino) ||
                (st.st_dev == outside_file.st_dev && st.st_ino == outside_file.st_ino)) {
              ++outside;
            }
          }
          ::close(path.fd);
        }
      }
      stop = true;
      swapper.join();
      // Put the real entry back in its place for the next case.
      struct stat st;
      if (::lstat(real.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (exchange) {
          ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
                    0);
        } else {
          ASSERT_EQ(::rename(real.c_str(), link.c_str()), 0);
        }
      }
      if (::lstat(saved.c_str(), &st) == 0) {
        ASSERT_EQ(::rename(saved.c_str(), real.c_str()), 0);
      }
      EXPECT_EQ(outside, 0) << name << (exchange ? " exchanged" : " renamed");
      EXPECT_GT(opened, 0) << name << (exchange ? " exchanged" : " renamed");
    }
  }
}

// A process restricted to reading beneath the allowed directory cannot open anything else,
// even by a plain open(2) that no check of ours sees.
TEST_F(RootsAllowed, LandlockRefusesEveryPathOutsideEvenWithoutOurChecks) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int dir = ::open((top_ + "/allowed").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || !restrict_to_reading({dir})) ::_exit(10);
    auto opens = [](const std::string& path, int flags) {
      const int fd = ::open(path.c_str(), flags);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    if (!opens(top_ + "/allowed/sub/f.txt", O_RDONLY)) ::_exit(11);
    if (!opens(top_ + "/allowed/sub", O_RDONLY | O_DIRECTORY)) ::_exit(12);
    // Outside, directly and through a link inside; and no writing inside either.
    if (opens(top_ + "/outside/f.txt", O_RDONLY)) ::_exit(13);
    if (opens(top_ + "/allowed/out/f.txt", O_RDONLY)) ::_exit(14);
    if (opens(top_ + "/outside", O_RDONLY | O_DIRECTORY)) ::_exit(15);
    if (opens("/etc/passwd", O_RDONLY)) ::_exit(16);
    if (opens(top_ + "/allowed/sub/f.txt", O_WRONLY)) ::_exit(17);
    if (opens(top_ + "/allowed/new.txt", O_WRONLY | O_CREAT)) ::_exit(18);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed, counting from 10";
}

// With every mount read-only, Landlock leaves truncation to the file system: a restricted
// process still reads what it read before, and can neither truncate nor change a file by any
// call, inside the allowed directory or outside it.
TEST_F(RootsAllowed, ReadOnlyViewLeavesEveryFileAsItWas) {
  if (landlock_abi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
  const std::string inside = top_ + "/allowed/sub/f.txt";
  const std::string outside = top_ + "/outside/f.txt";
  struct stat before;
  ASSERT_EQ(::stat(inside.c_str(), &before), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!read_only_view() || !seal_view()) ::_exit(77);
    const int dir = ::open((top_ + "/allowed").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || !restrict_to_reading({dir}, View::kReadOnly)) ::_exit(10);
    char byte = 0;
    const int fd = ::open(inside.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, &byte, 1) != 1 || byte != 'x') ::_exit(11);
    ::close(fd);
    for (const std::string& path : {inside, outside}) {
      const int truncated = ::open(path.c_str(), O_RDONLY | O_TRUNC);
      if (truncated >= 0) ::_exit(12);
      if (::truncate(path.c_str(), 0) == 0) ::_exit(13);
      if (::chmod(path.c_str(), 0600) == 0) ::_exit(14);
    }
    if (::open(outside.c_str(), O_RDONLY) >= 0) ::_exit(15);
    if (::open((top_ + "/allowed/new.txt").c_str(), O_WRONLY | O_CREAT, 0644) >= 0) ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no read-only view here (needs user namespaces or CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed, counting from 10";
  for (const std::string& path : {inside, outside}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2) << path;
    EXPECT_EQ(st.st_mode & 07777, before.st_mode & 07777) << path;
  }
}

// A view cut down to the allowed directory names nothing else, however it is asked: not by a
// path outside, a link inside that leads out, ".." from a descriptor opened inside, nor (as
// root) a handle to a file outside taken before. What is inside reads as before; nothing can be
// written; the process that made the view cannot be traced or signalled; a held file is found
// again without /proc, and only while it is the file held.
TEST_F(RootsAllowed, AViewOfTheAllowedDirectoriesAloneNamesNothingElse) {
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string inside = top_ + "/allowed/sub/f.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alignas(file_handle) unsigned char handle_bytes[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(handle_bytes);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    const bool have_handle =
        ::name_to_handle_at(AT_FDCWD, (top_ + "/outside/f.txt").c_str(), handle, &mount_id, 0) == 0;
    if (!read_only_view()) ::_exit(77);
    if (!show_only({top_ + "/allowed", top_ + "/allowed/sub", "/nonexistent-dir"})) {
      ::_exit(78);
    }
    if (!seal_view()) ::_exit(10);
    if (landlock_abi() > 0 && !restrict_to_reading({}, View::kAllowedOnly)) ::_exit(11);
    auto opens = [](const std::string& path, int flags) {
      const int fd = ::open(path.c_str(), flags, 0644);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    char byte = 0;
    const int fd = ::open(inside.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, &byte, 1) != 1 || byte != 'x') ::_exit(12);
    ::close(fd);
    if (opens(top_ + "/outside/f.txt", O_RDONLY)) ::_exit(13);
    if (opens(top_ + "/allowed/out/f.txt", O_RDONLY)) ::_exit(14);
    if (opens("/etc/passwd", O_RDONLY) || opens("/proc/self/status", O_RDONLY)) ::_exit(15);
    const int dir = ::open((top_ + "/allowed").c_str(), O_PATH | O_DIRECTORY);
    if (dir < 0) ::_exit(16);
    const int up = ::openat(dir, "../outside/f.txt", O_RDONLY);
    if (up >= 0) ::_exit(17);
    if (opens(inside, O_WRONLY) || opens(top_ + "/allowed/new.txt", O_WRONLY | O_CREAT) ||
        ::mkdir("/made", 0755) == 0) {
      ::_exit(18);
    }
    char cwd[64] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != "/") ::_exit(19);
    // Nor can it reach the process that started it.
    const pid_t parent = ::getppid();
    if (landlock_abi() > 0 && ::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr) == 0) {
      (void)::ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
      ::_exit(24);
    }
    if (landlock_abi() >= 6 && ::kill(parent, 0) == 0) ::_exit(25);
    if (have_handle) {
      const int mount_fd = ::open((top_ + "/allowed").c_str(), O_RDONLY | O_DIRECTORY);
      const int by_handle = ::open_by_handle_at(mount_fd, handle, O_RDONLY);
      if (by_handle >= 0) ::_exit(20);
    }
    // A held file, reopened by its name in its directory (there is no /proc here).
    const int file = ::open(inside.c_str(), O_PATH);
    const int sub = ::open((top_ + "/allowed/sub").c_str(), O_PATH | O_DIRECTORY);
    platform::hold_path(inside, file, sub, "f.txt");
    const int held = platform::open_held_path(inside, O_RDONLY);
    if (held < 0 || ::read(held, &byte, 1) != 1 || byte != 'x') ::_exit(21);
    ::close(held);
    // Once another file has taken its name, the name no longer leads to it.
    if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(22);
    if (platform::open_held_path(inside, O_RDONLY) >= 0 || errno != ENOENT) ::_exit(23);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) == 1) {
    std::ofstream(top_ + "/allowed/sub/g.txt") << "y\n";
    EXPECT_EQ(::rename((top_ + "/allowed/sub/g.txt").c_str(), inside.c_str()), 0);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(go[1]);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) {
    GTEST_SKIP() << "no view of the allowed directories alone here (needs user namespaces or "
                    "CAP_SYS_ADMIN, and the new mount calls)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed, counting from 10";
}

}  // namespace
}  // namespace kelvane::mcp
