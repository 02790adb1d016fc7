#include "platform/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/tool.h"

namespace kelvane::platform {
namespace {

using testing::TempTree;

// Collects what every worker saw; checks that each visitor finishes exactly once.
struct Collected {
  std::mutex mutex;
  std::map<std::string, EntryType> entries;  // rel_path -> type
  std::vector<std::string> duplicates;
  std::vector<int> errors;
  std::atomic<int> built{0};
  std::atomic<int> finished{0};
  std::atomic<int> stat_failures{0};
};

class Recorder : public WalkVisitor {
 public:
  explicit Recorder(Collected& c) : c_(c) {}
  void visit(const DirEntry& e) override {
    // The parent directory is open while the entry is visited.
    struct stat st;
    if (::fstatat(e.dir_fd, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      c_.stat_failures++;
    }
    EXPECT_EQ(e.path.substr(e.path.size() - e.rel_path.size()), e.rel_path);
    local_.emplace_back(std::string(e.rel_path), e.type);
  }
  void visit_error(const WalkError& e) override {
    std::lock_guard<std::mutex> lock(c_.mutex);
    c_.errors.push_back(e.error_number);
  }
  void finish() override {
    std::lock_guard<std::mutex> lock(c_.mutex);
    for (auto& [rel, type] : local_) {
      if (!c_.entries.emplace(rel, type).second) c_.duplicates.push_back(rel);
    }
    c_.finished++;
  }

 private:
  Collected& c_;
  std::vector<std::pair<std::string, EntryType>> local_;
};

class RecorderBuilder : public WalkVisitorBuilder {
 public:
  explicit RecorderBuilder(Collected& c) : c_(c) {}
  std::unique_ptr<WalkVisitor> build() override {
    c_.built++;
    return std::make_unique<Recorder>(c_);
  }

 private:
  Collected& c_;
};

void walk(const std::string& root, size_t threads, Collected& c, EntryFilter filter = {},
          const OverrideGlobs* overrides = nullptr) {
  WalkOptions options;
  options.threads = threads;
  options.filter = std::move(filter);
  options.overrides = overrides;
  RecorderBuilder builder(c);
  walk_parallel(root, options, builder);
  EXPECT_EQ(c.built.load(), static_cast<int>(threads));
  EXPECT_EQ(c.finished.load(), static_cast<int>(threads));
  EXPECT_TRUE(c.duplicates.empty());
}

void make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(DirWalker, EveryEntryOnceWithAnyThreadCount) {
  TempTree t;
  std::set<std::string> expected;
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 15; ++f) {
      std::string rel = "d" + std::to_string(d) + "/s" + std::to_string(f % 3) + "/f" +
                        std::to_string(f) + ".txt";
      t.write(rel, "x");
      expected.insert(rel);
    }
  }
  t.write(".hidden/.env", "x");
  expected.insert(".hidden/.env");
  t.write(".gitignore", "*.txt\n");  // never read by the walker
  expected.insert(".gitignore");
  t.symlink("d0", "link-to-dir");
  t.symlink("missing", "dangling");
  t.symlink(".", "d1/loop");
  t.mkfifo("d2/fifo");
  make_socket(t.path("sock"));
  for (size_t threads : {1u, 2u, 8u, 33u}) {
    Collected c;
    walk(t.root(), threads, c);
    std::set<std::string> files;
    for (const auto& [rel, type] : c.entries) {
      if (type == EntryType::kFile) files.insert(rel);
    }
    EXPECT_EQ(files, expected) << threads;
    EXPECT_EQ(c.entries.at("link-to-dir"), EntryType::kSymlink);
    EXPECT_EQ(c.entries.at("dangling"), EntryType::kSymlink);
    EXPECT_EQ(c.entries.at("d1/loop"), EntryType::kSymlink);  // never followed
    EXPECT_EQ(c.entries.at("d2/fifo"), EntryType::kOther);
    EXPECT_EQ(c.entries.at("sock"), EntryType::kOther);
    EXPECT_EQ(c.entries.at("d3"), EntryType::kDirectory);
    EXPECT_EQ(c.entries.count(""), 0u);  // the root itself is not an entry
    EXPECT_EQ(c.stat_failures.load(), 0);
    EXPECT_TRUE(c.errors.empty());
  }
}

TEST(DirWalker, RootLinkIsResolvedAndFilterPrunes) {
  TempTree t;
  t.write("real/keep/a.c", "x");
  t.write("real/skip/b.c", "x");
  t.write("real/c.h", "x");
  t.symlink(t.path("real"), "root-link");
  Collected c;
  int filtered = 0;
  std::mutex m;
  walk(t.path("root-link"), 2, c, [&](const DirEntry& e) {
    std::lock_guard<std::mutex> lock(m);
    ++filtered;
    return e.rel_path != "skip";
  });
  EXPECT_EQ(filtered, 4);  // keep, skip, c.h, keep/a.c: once each, never the root
  EXPECT_EQ(c.entries.count("keep/a.c"), 1u);
  EXPECT_EQ(c.entries.count("skip"), 0u);
  EXPECT_EQ(c.entries.count("skip/b.c"), 0u);
}

TEST(DirWalker, OverrideGlobsDecideEveryEntry) {
  TempTree t;
  t.write("src/a.c", "x");
  t.write("src/a.o", "x");
  t.write("build/b.c", "x");
  auto built = OverrideGlobs::build({"*.c", "!build/"});
  ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(built));
  Collected c;
  walk(t.root(), 3, c, {}, &std::get<OverrideGlobs>(built));
  EXPECT_EQ(c.entries.size(), 2u);  // src and src/a.c
  EXPECT_EQ(c.entries.count("src/a.c"), 1u);
}

TEST(DirWalker, MissingRootIsAnErrorForTheVisitor) {
  TempTree t;
  Collected c;
  walk(t.path("nope"), 4, c);
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.errors, std::vector<int>{ENOENT});
}

// Builds a chain of `depth` directories named `name` below `root` with a file at the bottom,
// using descriptors so that no path exceeds PATH_MAX. Returns the rel path of the file.
std::string make_deep_chain(const std::string& root, const std::string& name, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rel;
  for (int i = 0; i < depth; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    rel += name + "/";
  }
  int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0644);
  ::close(file);
  ::close(fd);
  return rel + "leaf.txt";
}

// Cuts the chain into pieces moved up to `root`, so that the usual removal can handle them.
void cut_deep_chain(const std::string& root, const std::string& name, int depth, int every) {
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  int fd = ::dup(root_fd);
  int piece = 0;
  for (int i = 1; i < depth; ++i) {
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (next < 0) break;
    if (i % every == 0) {
      std::string moved = "piece" + std::to_string(piece++);
      ::renameat(fd, name.c_str(), root_fd, moved.c_str());
    }
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  ::close(root_fd);
}

TEST(DirWalker, DeepTreeBeyondPathMaxWithFewDescriptors) {
  TempTree t;
  const int depth = 150;
  const std::string name(40, 'd');
  const std::string leaf = make_deep_chain(t.root(), name, depth);
  ASSERT_GT(leaf.size(), 4096u * 1.5);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Room for what the process already holds plus a few per worker, far below the depth.
  int open_now = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++open_now;
    ::closedir(d);
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(open_now + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (size_t threads : {1u, 8u}) {
    Collected c;
    walk(t.root(), threads, c);
    EXPECT_EQ(c.entries.count(leaf), 1u) << threads;
    EXPECT_EQ(c.entries.size(), static_cast<size_t>(depth) + 1);
    EXPECT_TRUE(c.errors.empty());
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  cut_deep_chain(t.root(), name, depth, 50);
}

// True when this kernel (or the emulator the tests run under: qemu-user before 9.1 has no
// openat2) offers openat2; without it open_beneath takes the walk by components.
bool have_openat2() {
  return !(::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) < 0 && errno == ENOSYS);
}

// Opening beneath a directory: what each way may open, and that neither ever leaves it. The
// walk by components (for kernels without openat2) refuses every link and "..", so it opens less.
TEST(OpenBeneath, NeitherWayLeavesTheDirectory) {
  TempTree t;
  t.write("top/a/f.txt", "inside\n");
  t.mkdir("top/a/b");
  t.write("outside/secret.txt", "secret\n");
  t.symlink("a", "top/in-rel");
  t.symlink(t.path("top/a"), "top/in-abs");
  t.symlink("../outside", "top/out-rel");
  t.symlink(t.path("outside"), "top/out-abs");
  t.symlink("loop", "top/loop");
  const int top = ::open(t.path("top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  struct stat inside;
  ASSERT_EQ(::stat(t.path("top/a/f.txt").c_str(), &inside), 0);
  struct Case {
    const char* rel;
    bool by_openat2;     // opens the file inside
    bool by_components;  // likewise
    bool no_links;       // by openat2 with BeneathLinks::kNone
  };
  const Case cases[] = {
      {"a/f.txt", true, true, true},
      {"/a/f.txt", true, true, true},  // a leading "/" is dropped, never the file system's root
      {"a/b/../f.txt", true, false, true},
      {"in-rel/f.txt", true, false, false},
      {"in-abs/f.txt", false, false, false},
      {"../outside/secret.txt", false, false, false},
      {"a/../../outside/secret.txt", false, false, false},
      {"out-rel/secret.txt", false, false, false},
      {"out-abs/secret.txt", false, false, false},
      {"loop", false, false, false},
      {"a/missing", false, false, false},
  };
  enum Way { kOpenat2, kNoLinks, kComponents };
  for (const Case& c : cases) {
    for (const Way way : {kOpenat2, kNoLinks, kComponents}) {
      const int fd = way == kComponents ? open_beneath_by_components(top, c.rel, O_RDONLY)
                     : way == kNoLinks  ? open_beneath(top, c.rel, O_RDONLY, BeneathLinks::kNone)
                                        : open_beneath(top, c.rel, O_RDONLY);
      const bool expected = way == kComponents || !have_openat2() ? c.by_components
                            : way == kNoLinks                     ? c.no_links
                                                                  : c.by_openat2;
      EXPECT_EQ(fd >= 0, expected) << c.rel << " way " << way;
      if (fd < 0) continue;
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      EXPECT_EQ(st.st_ino, inside.st_ino) << c.rel;
      ::close(fd);
    }
  }
  // O_PATH opens a final link itself where links are not followed: unless the link itself is
  // asked for (O_NOFOLLOW), the walk by components refuses it, on the way as at the end (a root
  // that is a link to a missing place outside was once taken for a root inside).
  for (const char* rel : {"out-abs", "out-rel", "loop", "in-rel", "out-abs/missing"}) {
    errno = 0;
    EXPECT_EQ(open_beneath_by_components(top, rel, O_PATH), -1) << rel;
    EXPECT_EQ(errno, ELOOP) << rel;
  }
  ::close(top);
}

// At or below: whole components only, "/" and "" holding everything of their kind.
TEST(PathAtOrBelow, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* dir;
    bool below;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/x", "/", true},        {"/", "/", true},
      {"/a/b/", "/a/b", true},  {"", "/", false},         {"/a/b-c/d", "/a/b", false},
      {"src/x.c", "src", true}, {"srcx", "src", false},   {"src", "", true},
      {"", "", true},           {"a", "a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_at_or_below(c.path, c.dir), c.below) << c.path << " in " << c.dir;
  }
}

// Once a path is held, names are reached through it, and nothing below no held path at all.
// Run in a child: holding is for the rest of the process.
TEST(HeldPaths, NamesResolveThroughTheHeldDescriptorsOnly) {
  TempTree t;
  t.write("top/a/f.txt", "inside\n");
  t.write("outside/secret.txt", "secret\n");
  t.symlink(t.path("outside"), "top/out-abs");
  t.symlink("a", "top/in-rel");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    hold_path(t.path("top"), ::open(t.path("top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A file held under a name that exists nowhere is read through its descriptor.
    hold_path("/nowhere/f.txt", ::open(t.path("top/a/f.txt").c_str(), O_PATH | O_CLOEXEC));
    auto opens = [](const std::string& path) {
      const int fd = open_held_path(path, O_RDONLY | O_CLOEXEC);
      char byte = 0;
      const bool read = fd >= 0 && ::read(fd, &byte, 1) == 1 && byte == 'i';
      if (fd >= 0) ::close(fd);
      return read;
    };
    struct stat st;
    if (!paths_held()) ::_exit(10);
    if (!opens(t.path("top/a/f.txt"))) ::_exit(11);
    if (!opens("/nowhere/f.txt") || !opens("/nowhere/f.txt")) ::_exit(12);
    if (opens(t.path("outside/secret.txt")) || errno != EACCES) ::_exit(13);
    if (opens(t.path("top/out-abs/secret.txt"))) ::_exit(14);
    if (stat_held_path(t.path("top/in-rel"), st, false) != 0 || !S_ISLNK(st.st_mode)) ::_exit(15);
    // A link inside is followed by openat2; the walk by components refuses every link.
    if ((stat_held_path(t.path("top/in-rel"), st, true) == 0 && S_ISDIR(st.st_mode)) !=
        have_openat2()) {
      ::_exit(16);
    }
    if (stat_held_path(t.path("outside"), st, true) == 0) ::_exit(17);
    const int dir = open_directory(t.path("top/a"), false);
    if (dir < 0) ::_exit(18);
    ::close(dir);
    if (open_directory(t.path("top/out-abs"), true) >= 0) ::_exit(19);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed, counting from 10";
}

}  // namespace
}  // namespace kelvane::platform
