#include "platform/batch_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace kelvane::platform
