// Hostile trees and input against the real binary: every run must finish within its bound,
// print one valid document (or one message) and lose nothing the fixture holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models.h"
#include "support/json.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::JsonValue;
using testing::parse_json;
using testing::run_tool;
using testing::RunOptions;
using testing::RunResult;
using testing::TempTree;

// The run printed exactly one valid JSON line, nothing on standard error, status 0.
JsonValue expect_document(const RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
  if (r.out.empty()) return {};
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line";
  std::string body = r.out.substr(0, r.out.size() - 1);
  auto doc = parse_json(body);
  EXPECT_TRUE(doc.has_value()) << body.substr(0, 400);
  return doc.value_or(JsonValue{});
}

// The run printed one message line on standard error and nothing else, status 2.
void expect_message(const RunResult& r, const std::string& prefix) {
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
}

// Repeats `step` in a child process until destroyed. A process rather than a thread: the tests
// start the tool with fork, which a user-mode emulator (the arm64 suite) can deadlock while
// another thread of the forking process runs.
class Churn {
 public:
  explicit Churn(const std::function<void()>& step) : pid_(::fork()) {
    if (pid_ == 0) {
      while (true) step();
    }
    EXPECT_GT(pid_, 0);
  }
  ~Churn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

 private:
  pid_t pid_;
};

RunOptions bounded(double seconds) {
  RunOptions o;
  o.timeout_seconds = seconds;
  return o;
}

// Creates `depth` nested directories named "d" below `root` with openat (paths far beyond
// PATH_MAX), putting a file "f<level>.txt" holding "needle\n" every `file_every` levels and at
// the bottom. Returns the number of files made.
int make_deep_tree(const std::string& root, int depth, int file_every) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  int files = 0;
  for (int level = 1; level <= depth; ++level) {
    EXPECT_EQ(::mkdirat(fd, "d", 0755), 0) << std::strerror(errno);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(next, 0);
    ::close(fd);
    fd = next;
    if (level % file_every == 0 || level == depth) {
      std::string name = "f" + std::to_string(level) + ".txt";
      int f = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      EXPECT_GE(f, 0);
      EXPECT_EQ(::write(f, "needle\n", 7), 7);
      ::close(f);
      ++files;
    }
  }
  ::close(fd);
  return files;
}

// Removes a tree made by make_deep_tree without ever building a long path: descend to the
// bottom with one descriptor, then climb back through ".." removing each level.
void remove_deep_tree(const std::string& root) {
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cur, 0);
  int levels = 0;
  for (;;) {
    int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) break;
    ::close(cur);
    cur = next;
    ++levels;
  }
  for (; levels > 0; --levels) {
    ::unlinkat(cur, ("f" + std::to_string(levels) + ".txt").c_str(), 0);  // may not exist
    int parent = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ::close(cur);
    EXPECT_EQ(::unlinkat(parent, "d", AT_REMOVEDIR), 0) << std::strerror(errno);
    cur = parent;
  }
  ::close(cur);
}

TEST(Fault, PipesSocketsAndLinkLoopsAreNeverOpened) {
  for (int files : {3, 200}) {  // small-tree walk and parallel walk
    TempTree t;
    for (int i = 0; i < files; ++i) t.write("src/f" + std::to_string(i) + ".c", "int needle;\n");
    t.mkfifo("src/pipe.c");
    t.symlink("loop_b", "src/loop_a");
    t.symlink("loop_a", "src/loop_b");
    t.symlink(".", "src/self");
    t.symlink("f0.c", "src/link.c");
    // A listening unix socket inside the tree.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = t.path("src/sock.c");
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(sock, 1);
    auto r = run_tool({"--pattern", "needle", "--root", t.root(), "--mode", "count"}, bounded(30));
    ::close(sock);
    JsonValue doc = expect_document(r);
    EXPECT_EQ(doc["total_files"].num(), static_cast<uint64_t>(files)) << files;
    EXPECT_EQ(doc["count"].num(), static_cast<uint64_t>(files));
    EXPECT_EQ(doc["skipped"]["errors"].num(), 0u);
  }
}

TEST(Fault, FileSwappedForPipeDuringTheRunNeverHangs) {
  TempTree t;
  for (int i = 0; i < 300; ++i) t.write("f" + std::to_string(i) + ".txt", "needle\n");
  const std::string target = t.path("f150.txt");
  Churn swapper([&] {
    ::unlink(target.c_str());
    ::mkfifo(target.c_str(), 0644);
    ::unlink(target.c_str());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "needle\n", 7);
      ::close(fd);
    }
  });
  for (int run = 0; run < 10; ++run) {
    auto r = run_tool({"--pattern", "needle", "--root", t.root()}, bounded(30));
    JsonValue doc = expect_document(r);
    uint64_t found = doc["total_files"].num();
    EXPECT_GE(found, 299u);
    EXPECT_LE(found, 300u);
  }
}

TEST(Fault, DirectoryRemovedWhileWalking) {
  TempTree t;
  for (int i = 0; i < 300; ++i) t.write("keep/f" + std::to_string(i) + ".txt", "needle\n");
  const std::string dir = t.path("churn");
  Churn churn([&] {
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 20; ++i) {
      std::string f = dir + "/x" + std::to_string(i) + ".txt";
      int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    for (int i = 0; i < 20; ++i) ::unlink((dir + "/x" + std::to_string(i) + ".txt").c_str());
    ::rmdir(dir.c_str());
  });
  for (int run = 0; run < 10; ++run) {
    auto r = run_tool({"--pattern", "needle", "--root", t.root()}, bounded(30));
    JsonValue doc = expect_document(r);
    EXPECT_EQ(doc["total_files"].num(), 300u);
  }
}

TEST(Fault, ThousandDirectoriesDeepFindsEveryFile) {
  TempTree t;
  int files = make_deep_tree(t.root(), 1000, 100);
  auto r = run_tool({"--pattern", "needle", "--root", t.root()}, bounded(60));
  JsonValue doc = expect_document(r);
  EXPECT_EQ(doc["total_files"].num(), static_cast<uint64_t>(files));
  remove_deep_tree(t.root());
}

TEST(Fault, TenThousandDirectoriesDeepBeyondPathMax) {
  for (int extra : {0, 200}) {  // small-tree walk, then enough files for the parallel walk
    TempTree t;
    for (int i = 0; i < extra; ++i) t.write("top/f" + std::to_string(i) + ".txt", "needle\n");
    int files = make_deep_tree(t.root(), 10000, 1000);
    auto r = run_tool({"--pattern", "needle", "--root", t.root(), "--mode", "count"}, bounded(120));
    JsonValue doc = expect_document(r);
    EXPECT_EQ(doc["total_files"].num(), static_cast<uint64_t>(files + extra)) << extra;
    remove_deep_tree(t.root());
  }
}

TEST(Fault, HundredThousandEntriesInOneDirectory) {
  TempTree t;
  t.mkdir("many");
  int dir = ::open(t.path("many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < 100000; ++i) {
    std::string name = "e" + std::to_string(i);
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(dir);
  auto r = run_tool({"--pattern", "", "--target", "path", "--root", t.root(), "--mode", "count"},
                    bounded(120));
  JsonValue doc = expect_document(r);
  EXPECT_EQ(doc["total_files"].num(), 100000u);
  EXPECT_EQ(doc["scanned_files"].num(), 100000u);
}

TEST(Fault, AwkwardFileNamesStayValidJson) {
  TempTree t;
  t.write(std::string("new\nline.txt"), "needle\n");
  t.write("back\\slash.txt", "needle\n");
  t.write("quo\"te.txt", "needle\n");
  t.write(std::string("bad\xff\xfe.txt"), "needle\n");
  auto r = run_tool({"--pattern", "needle", "--root", t.root(), "--mode", "snippets"}, bounded(30));
  JsonValue doc = expect_document(r);
  EXPECT_EQ(doc["total_files"].num(), 4u);
  std::vector<std::string> paths;
  for (const auto& m : doc["matches"].arr()) paths.push_back(m["path"].str());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected = {"back/slash.txt", "bad\xef\xbf\xbd\xef\xbf\xbd.txt",
                                       "new\nline.txt", "quo\"te.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

TEST(Fault, FiveMebibyteSingleLineInSnippetsMode) {
  TempTree t;
  std::string line(5242880 - 1, 'a');
  line.replace(4000000, 6, "needle");
  line.push_back('\n');
  t.write("one.txt", line);
  auto r = run_tool(
      {"--pattern", "needle", "--root", t.root(), "--mode", "snippets", "--context-lines", "3"},
      bounded(60));
  JsonValue doc = expect_document(r);
  ASSERT_EQ(doc["matches"].arr().size(), 1u);
  const auto& m = doc["matches"].arr()[0];
  EXPECT_EQ(m["line"].num(), 1u);
  EXPECT_EQ(m["snippet"].str(), std::string(179, 'a') + "\xe2\x80\xa6");
  EXPECT_EQ(doc["scanned_bytes"].num(), 5242880u);
}

// /proc is full of files that report size 0 and never end (the page map yields 8 bytes for
// every page of the address space): a search over the tool's own /proc entry ends with one
// document, in bounded time (a guard only) and memory.
TEST(Fault, OwnProcEntryEndsWithOneDocument) {
  struct stat st;
  if (::stat("/proc/self/status", &st) != 0) GTEST_SKIP() << "/proc is not mounted";
  for (const char* mode : {"count", "snippets"}) {
    auto r = run_tool({"--pattern", "zzqq", "--root", "/proc/self", "--mode", mode}, bounded(120));
    JsonValue doc = expect_document(r);
    EXPECT_GT(doc["scanned_files"].num(), 0u) << mode;
    EXPECT_LT(r.peak_rss_kb, 256 * 1024) << mode;
  }
}

// The whole of /proc ends with one document: beside files that never end, it holds files whose
// reads wait (the kernel log with nothing new, readable by root), which are counted as errors at
// once on every read path, the parallel walk's batched reads included. Also /sys, whose files
// report a size of 4096 whatever they hold.
TEST(Fault, WholeProcAndSysEndWithOneDocument) {
  struct stat st;
  if (::stat("/proc/self/status", &st) != 0) GTEST_SKIP() << "/proc is not mounted";
  for (const char* root : {"/proc", "/sys"}) {
    if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::printf("[  SKIPPED ] %s: absent on this machine\n", root);
      continue;
    }
    // A container or chroot may leave /sys an empty directory, or one without sysfs: what is
    // there is searched all the same, but it need not hold any file.
    struct statfs fs;
    const bool mounted =
        std::string_view(root) == "/proc" || (::statfs(root, &fs) == 0 && fs.f_type == SYSFS_MAGIC);
    if (!mounted) std::printf("[  SKIPPED ] %s: no sysfs mounted, no file expected\n", root);
    for (const char* mode : {"count", "snippets"}) {
      SCOPED_TRACE(std::string(root) + " " + mode);
      auto r = run_tool({"--pattern", "zzqq", "--root", root, "--mode", mode}, bounded(120));
      JsonValue doc = expect_document(r);
      if (mounted) {
        EXPECT_GT(doc["scanned_files"].num(), 0u);
      }
    }
  }
  // The kernel log on its own, through the ordinary read and through a parallel walk's batch.
  if (::access("/proc/kmsg", R_OK) == 0) {
    for (const char* threads : {"1", "2"}) {
      RunOptions options = bounded(60);
      options.env = {std::string("KELVANE_EXPLORE_THREADS=") + threads};
      auto r = run_tool({"--pattern", "zzqq", "--root", "/proc", "--glob", "kmsg"}, options);
      JsonValue doc = expect_document(r);
      EXPECT_EQ(doc["scanned_files"].num(), 1u) << threads;
    }
  }
}

// A file of size 0 that delivers more than 5 MiB is huge, like one whose size says so: here
// the memory map of this test process, grown past the limit with one mapping per page of a
// file with a long name.
TEST(Fault, FileReportingSizeZeroThatPassesTheLimitIsHuge) {
  struct stat st;
  const std::string maps = "/proc/" + std::to_string(::getpid()) + "/maps";
  if (::stat(maps.c_str(), &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc maps";
  TempTree t;
  const std::string name(200, 'm');
  t.write(name, std::string(4096, 'x'));
  const int fd = ::open(t.path(name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each page maps the file's first page: no two neighbours can merge into one mapping.
  const size_t pages = kMaxFileSize / (t.path(name).size() + 40) + 1000;
  const size_t page = 4096;
  void* region = ::mmap(nullptr, pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  for (size_t i = 0; i < pages; ++i) {
    void* at = static_cast<char*>(region) + i * page;
    ASSERT_EQ(::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), at) << i;
  }
  ::close(fd);
  auto r = run_tool({"--pattern", "zzqq", "--root", maps, "--mode", "count"}, bounded(120));
  ::munmap(region, pages * page);
  JsonValue doc = expect_document(r);
  EXPECT_EQ(doc["skipped"]["huge"].num(), 1u);
  EXPECT_EQ(doc["scanned_files"].num(), 0u);
  EXPECT_EQ(doc["scanned_bytes"].num(), 0u);
  EXPECT_LT(r.peak_rss_kb, 256 * 1024);
}

TEST(Fault, PathologicalRegexesRunInLinearTime) {
  TempTree t;
  t.write("a.txt", std::string(100000, 'a') + "\n");
  for (const char* pattern : {"(a|aa)*c", "(a+)+b", "(a*)*b", "(?:a?){50}a{50}c"}) {
    auto r = run_tool({"--pattern", pattern, "--regex", "--root", t.root(), "--mode", "count"},
                      bounded(60));
    JsonValue doc = expect_document(r);
    EXPECT_EQ(doc["count"].num(), 0u) << pattern;
  }
}

TEST(Fault, RegexOverTheSizeLimitIsRefused) {
  TempTree t;
  t.write("a.txt", "a\n");
  for (const char* pattern : {"a{1000}{1000}", "\\w{1000}", "((((a{100}){100}){100}){100})"}) {
    auto r = run_tool({"--pattern", pattern, "--regex", "--root", t.root()}, bounded(60));
    expect_message(r, "invalid regex: ");
  }
}

// Runs the tool with its standard output a pipe from which one byte is read before the read
// end is closed.
TEST(Fault, StandardOutputClosedAfterOneByte) {
  TempTree t;
  std::string long_line = "needle " + std::string(300, 'x') + "\n";
  for (int i = 0; i < 1000; ++i) t.write("f" + std::to_string(i) + ".txt", long_line);
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::string binary = testing::tool_binary();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::execl(binary.c_str(), binary.c_str(), "--pattern", "needle", "--root", t.root().c_str(),
            "--mode", "snippets", "--limit", "1000", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  char byte;
  ASSERT_EQ(::read(out[0], &byte, 1), 1);
  EXPECT_EQ(byte, '{');
  ::close(out[0]);
  std::string err_text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) err_text.append(buffer, n);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_FALSE(err_text.empty());
}

TEST(Fault, MillionMatchingLines) {
  TempTree t;
  std::string text;
  text.reserve(3000000);
  for (int i = 0; i < 1000000; ++i) text.append("ab\n");
  t.write("m.txt", text);
  for (const char* mode : {"count", "snippets"}) {
    auto r = run_tool({"--pattern", "ab", "--root", t.root(), "--mode", mode}, bounded(60));
    JsonValue doc = expect_document(r);
    EXPECT_EQ(doc["count"].num(), 1000000u) << mode;
  }
  auto r = run_tool({"--pattern", "a[b]", "--regex", "--root", t.root(), "--mode", "count"},
                    bounded(60));
  EXPECT_EQ(expect_document(r)["count"].num(), 1000000u);
}

TEST(Fault, ThreadCountExtremesGiveTheSameResult) {
  TempTree t;
  for (int i = 0; i < 400; ++i) {
    t.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
            i % 3 == 0 ? "needle needle\n" : "hay\n");
  }
  std::string baseline;
  for (const char* threads : {"1", "2", "64"}) {
    RunOptions o = bounded(60);
    o.env = {std::string("KELVANE_EXPLORE_THREADS=") + threads};
    auto r = run_tool({"--pattern", "needle", "--root", t.root(), "--limit", "1000"}, o);
    JsonValue doc = expect_document(r);
    EXPECT_EQ(doc["total_files"].num(), 134u) << threads;
    EXPECT_EQ(doc["count"].num(), 268u) << threads;
    if (baseline.empty()) {
      baseline = r.out;
    } else {
      EXPECT_EQ(r.out, baseline) << threads;  // ranked output does not depend on threads
    }
  }
}

}  // namespace
}  // namespace kelvane
