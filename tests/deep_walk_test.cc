// Deep trees through the directory walker: every form of walk opens each directory relative to
// an open ancestor, so a chain far beyond PATH_MAX is walked completely, and a tree that keeps
// directories waiting at every depth never holds more anchors than the budget.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/dir_walker.h"
#include "support/tool.h"
#include "walker.h"

namespace kelvane::platform {
namespace {

using testing::TempTree;

size_t open_descriptor_count() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

void touch_at(int dir, const char* name) {
  int f = ::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0) << std::strerror(errno);
  ::close(f);
}

// Builds `depth` levels below `root`: each level holds a file "f", a leaf directory "e" holding
// a file "g" (when `comb`), and the next level "d". Returns the number of files.
size_t make_deep(const std::string& root, int depth, bool comb) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  size_t files = 0;
  for (int level = 1; level <= depth; ++level) {
    EXPECT_EQ(::mkdirat(fd, "d", 0755), 0);
    touch_at(fd, "f");
    ++files;
    if (comb) {
      EXPECT_EQ(::mkdirat(fd, "e", 0755), 0);
      int e = ::openat(fd, "e", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      touch_at(e, "g");
      ::close(e);
      ++files;
    }
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  return files;
}

// Removes everything below `root` without building long paths, recursion or a descriptor per
// level: empty what can be emptied, enter the first directory that is not empty, climb back
// through ".." when a directory is done.
void remove_deep(const std::string& root) {
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cur, 0);
  size_t depth = 0;
  for (;;) {
    DIR* d = ::fdopendir(::dup(cur));
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, e->d_type == DT_DIR);
    }
    ::closedir(d);
    bool entered = false;
    for (const auto& [name, is_dir] : entries) {
      if (!is_dir) {
        ::unlinkat(cur, name.c_str(), 0);
      } else if (::unlinkat(cur, name.c_str(), AT_REMOVEDIR) != 0) {
        int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        ASSERT_GE(next, 0);
        ::close(cur);
        cur = next;
        ++depth;
        entered = true;
        break;
      }
    }
    if (entered) continue;
    if (depth == 0) break;
    int parent = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ::close(cur);
    cur = parent;
    --depth;
  }
  ::close(cur);
}

struct Seen {
  std::atomic<size_t> files{0};
  std::atomic<size_t> errors{0};
  std::atomic<size_t> max_anchors{0};
  std::atomic<size_t> max_descriptors{0};
  std::atomic<size_t> visits{0};
};

void raise_to(std::atomic<size_t>& slot, size_t value) {
  size_t now = slot.load();
  while (value > now && !slot.compare_exchange_weak(now, value)) {
  }
}

class Counter : public WalkVisitor {
 public:
  explicit Counter(Seen& s) : s_(s) {}
  void visit(const DirEntry& e) override {
    if (e.type == EntryType::kFile) s_.files++;
    raise_to(s_.max_anchors, open_anchor_count());
    if (s_.visits++ % 64 == 0) raise_to(s_.max_descriptors, open_descriptor_count());
  }
  void visit_error(const WalkError&) override { s_.errors++; }
  void finish() override {}

 private:
  Seen& s_;
};

class CounterBuilder : public WalkVisitorBuilder {
 public:
  explicit CounterBuilder(Seen& s) : s_(s) {}
  std::unique_ptr<WalkVisitor> build() override { return std::make_unique<Counter>(s_); }

 private:
  Seen& s_;
};

TEST(DeepWalk, ChainBeyondPathMaxHoldsFewAnchors) {
  TempTree t;
  const size_t files = make_deep(t.root(), 3000, false);  // paths of about 6000 bytes
  for (size_t threads : {1, 4}) {
    Seen seen;
    CounterBuilder builder(seen);
    WalkOptions options;
    options.threads = threads;
    walk_parallel(t.root(), options, builder);
    EXPECT_EQ(seen.files.load(), files) << threads;
    EXPECT_EQ(seen.errors.load(), 0u) << threads;
    // Each level's anchor is let go once its only subdirectory is open.
    EXPECT_LE(seen.max_anchors.load(), 2 * threads) << threads;
    EXPECT_EQ(open_anchor_count(), 0u);
  }
  remove_deep(t.root());
}

TEST(DeepWalk, WaitingDirectoriesAtEveryDepthStayWithinTheBudget) {
  TempTree t;
  const size_t files = make_deep(t.root(), 700, true);  // beyond the budget of anchors
  const size_t before = open_descriptor_count();
  for (size_t threads : {1, 3}) {
    Seen seen;
    CounterBuilder builder(seen);
    WalkOptions options;
    options.threads = threads;
    walk_parallel(t.root(), options, builder);
    EXPECT_EQ(seen.files.load(), files) << threads;
    EXPECT_EQ(seen.errors.load(), 0u) << threads;
    EXPECT_LE(seen.max_anchors.load(), kAnchorBudget) << threads;
    EXPECT_LE(seen.max_descriptors.load(), before + kAnchorBudget + 2 * threads + 2) << threads;
    EXPECT_EQ(open_anchor_count(), 0u);
    EXPECT_EQ(open_descriptor_count(), before);
  }
  remove_deep(t.root());
}

TEST(DeepWalk, PrescanAndListerReachTheBottomOfADeepChain) {
  TempTree t;
  make_deep(t.root(), 3000, false);  // 3000 files, the deepest beyond PATH_MAX
  EXPECT_TRUE(kelvane::prescan_exceeds_limit(t.root()));
  // Listing by hand the way the small-tree walk does: every level is reached.
  DirectoryLister lister;
  std::vector<PendingDirectory> stack{PendingDirectory{t.root(), nullptr}};
  size_t levels = 0;
  size_t longest = 0;
  while (!stack.empty()) {
    PendingDirectory dir = std::move(stack.back());
    stack.pop_back();
    ASSERT_EQ(lister.list(dir, t.root().size() + 1, levels == 0,
                          [&](const DirEntry& e) {
                            if (e.type == EntryType::kDirectory) stack.push_back(lister.pending(e));
                            longest = std::max(longest, e.path.size());
                            return true;
                          }),
              0);
    ++levels;
  }
  EXPECT_EQ(levels, 3001u);
  EXPECT_GT(longest, 4096u);
  EXPECT_EQ(open_anchor_count(), 0u);
  remove_deep(t.root());
}

}  // namespace
}  // namespace kelvane::platform
