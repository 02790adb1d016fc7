#include "platform/batch_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/tool.h"

namespace kelvane::platform {
namespace {

using kelvane::testing::TempTree;

// One batch over a directory of regular files and things that are not: a regular file that
// ended within its slot is complete, with its exact bytes; one with bytes beyond its slot is
// longer; everything else is left to the ordinary read. Skipped where io_uring is unavailable
// (the caller then never batches).
TEST(BatchReader, CompleteOnlyWhenTheFileEndedWithinItsSlot) {
  std::unique_ptr<BatchReader> reader = BatchReader::create();
  if (reader == nullptr) GTEST_SKIP() << "io_uring unavailable";
  TempTree tree;
  struct Case {
    std::string name;
    size_t capacity;
    BatchRead read;
    std::string bytes;
  };
  tree.write("d/small", "hello\n");
  tree.write("d/page", std::string(4095, 'p'));
  tree.write("d/pages", std::string(3 * 4096, 'q'));
  tree.write("d/full", std::string(100, 'f'));
  tree.write("d/over", std::string(101, 'o'));
  tree.write("d/largest", std::string(kBatchLargestSlot, 'l'));
  tree.write("d/empty", "");
  tree.mkfifo("d/fifo");
  tree.mkdir("d/sub");
  tree.symlink("small", "d/link");
  const std::vector<Case> cases = {
      {"small", kBatchSlotBytes, BatchRead::kComplete, "hello\n"},
      {"page", kBatchSlotBytes, BatchRead::kComplete, std::string(4095, 'p')},
      {"pages", kBatchSlotBytes, BatchRead::kComplete, std::string(3 * 4096, 'q')},
      {"full", 100, BatchRead::kComplete, std::string(100, 'f')},  // fills its slot exactly
      {"over", 100, BatchRead::kLonger, ""},
      {"largest", kBatchLargestSlot, BatchRead::kComplete, std::string(kBatchLargestSlot, 'l')},
      {"largest", kBatchSlotBytes, BatchRead::kLonger, ""},
      {"empty", kBatchSlotBytes, BatchRead::kFailed, ""},
      {"fifo", 4, BatchRead::kFailed, ""},
      {"sub", 4, BatchRead::kFailed, ""},
      {"link", 6, BatchRead::kFailed, ""},
      {"missing", 3, BatchRead::kFailed, ""},
  };
  const int dir_fd = ::open(tree.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (int round = 0; round < 3; ++round) {  // slots and descriptors are reused cleanly
    SCOPED_TRACE(round);
    size_t queued = 0;
    // The cases do not all fit one batch: run it whenever it is full.
    while (queued < cases.size()) {
      size_t first = queued;
      while (queued < cases.size() &&
             reader->add(dir_fd, cases[queued].name, cases[queued].capacity)) {
        ++queued;
      }
      ASSERT_GT(queued, first);
      ASSERT_EQ(reader->size(), queued - first);
      reader->run();
      for (size_t k = first; k < queued; ++k) {
        SCOPED_TRACE(cases[k].name + " in " + std::to_string(cases[k].capacity));
        std::string_view bytes;
        EXPECT_EQ(reader->result(k - first, bytes), cases[k].read);
        if (cases[k].read == BatchRead::kComplete) {
          EXPECT_EQ(bytes, cases[k].bytes);
        }
      }
      reader->clear();
      EXPECT_EQ(reader->size(), 0u);
    }
  }
  ::close(dir_fd);
}

// A slot larger than the largest is refused; a full batch refuses the next file until it has
// run.
TEST(BatchReader, RefusesWhatItCannotHold) {
  std::unique_ptr<BatchReader> reader = BatchReader::create();
  if (reader == nullptr) GTEST_SKIP() << "io_uring unavailable";
  TempTree tree;
  tree.write("f", "x");
  const int dir_fd = ::open(tree.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  EXPECT_FALSE(reader->add(dir_fd, "f", 0));
  EXPECT_FALSE(reader->add(dir_fd, "f", kBatchLargestSlot + 1));
  size_t queued = 0;
  while (reader->add(dir_fd, "f", 1)) ++queued;
  EXPECT_GT(queued, 0u);
  reader->run();
  for (size_t k = 0; k < queued; ++k) {
    std::string_view bytes;
    ASSERT_EQ(reader->result(k, bytes), BatchRead::kComplete);
    EXPECT_EQ(bytes, "x");
  }
  reader->clear();
  EXPECT_TRUE(reader->add(dir_fd, "f", 1));
  ::close(dir_fd);
}

// A read that would wait fails at once instead of being parked in the ring until the file turns
// readable: a pipe whose writer stays silent, and (as root, where it can be opened) the kernel
// log with nothing new. The batch runs in a child process, so that a batch that waits fails
// the test instead of hanging it.
TEST(BatchReader, FileThatWouldBlockFailsAtOnce) {
  if (BatchReader::create() == nullptr) GTEST_SKIP() << "io_uring unavailable";
  TempTree tree;
  tree.mkfifo("fifo");
  tree.write("plain", "text\n");
  // Opened for reading and writing, the pipe has a writer that never writes.
  const int writer = ::open(tree.path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<BatchReader> reader = BatchReader::create();
    const int dir_fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string results;
    if (reader != nullptr && dir_fd >= 0) {
      reader->add(dir_fd, "fifo", 16);
      reader->add(dir_fd, "plain", 16);
      if (proc_fd >= 0) reader->add(proc_fd, "kmsg", 4096);
      reader->run();
      for (size_t k = 0; k < reader->size(); ++k) {
        std::string_view bytes;
        results.push_back(static_cast<char>('0' + static_cast<int>(reader->result(k, bytes))));
      }
    }
    (void)!::write(report[1], results.data(), results.size());
    ::_exit(0);
  }
  ::close(report[1]);
  pollfd p{report[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 30000);
  std::string results(8, '\0');
  ssize_t n = ready == 1 ? ::read(report[0], results.data(), results.size()) : -1;
  if (ready != 1) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(report[0]);
  ::close(writer);
  ASSERT_EQ(ready, 1) << "the batch waited for a file that blocks";
  ASSERT_GE(n, 2);
  results.resize(static_cast<size_t>(n));
  EXPECT_EQ(results[0], '0' + static_cast<int>(BatchRead::kFailed));    // the silent pipe
  EXPECT_EQ(results[1], '0' + static_cast<int>(BatchRead::kComplete));  // its neighbour
}

}  // namespace
}  // namespace kelvane::platform
