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

// One batch over a directory of regular files and things that are not: only a regular file
// whose read ended exactly at its recorded size is complete, with its exact bytes; everything
// else is left to the ordinary read. Skipped where io_uring is unavailable (the caller then
// never batches).
TEST(BatchReader, CompleteOnlyWhenTheReadEndsAtTheRecordedSize) {
  std::unique_ptr<BatchReader> reader = BatchReader::create();
  if (reader == nullptr) GTEST_SKIP() << "io_uring unavailable";
  TempTree tree;
  struct Case {
    std::string name;
    uint64_t recorded;
    bool complete;
    std::string bytes;
  };
  tree.write("d/small", "hello\n");
  tree.write("d/page", std::string(4095, 'p'));
  tree.write("d/pages", std::string(3 * 4096, 'q'));
  tree.write("d/grown", "grown since the walk\n");
  tree.write("d/shrunk", "ab");
  tree.mkfifo("d/fifo");
  tree.mkdir("d/sub");
  tree.symlink("small", "d/link");
  const std::vector<Case> cases = {
      {"small", 6, true, "hello\n"},
      {"page", 4095, true, std::string(4095, 'p')},
      {"pages", 3 * 4096, true, std::string(3 * 4096, 'q')},
      {"grown", 5, false, ""},
      {"shrunk", 10, false, ""},
      {"fifo", 4, false, ""},
      {"sub", 4, false, ""},
      {"link", 6, false, ""},
      {"missing", 3, false, ""},
  };
  const int dir_fd = ::open(tree.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (int round = 0; round < 3; ++round) {  // slots and descriptors are reused cleanly
    SCOPED_TRACE(round);
    for (const Case& c : cases) {
      ASSERT_TRUE(reader->accepts(c.recorded));
      ASSERT_TRUE(reader->add(dir_fd, c.name, c.recorded));
    }
    ASSERT_EQ(reader->size(), cases.size());
    reader->run();
    for (size_t k = 0; k < cases.size(); ++k) {
      SCOPED_TRACE(cases[k].name);
      std::string_view bytes;
      EXPECT_EQ(reader->complete(k, bytes), cases[k].complete);
      if (cases[k].complete) {
        EXPECT_EQ(bytes, cases[k].bytes);
      }
    }
    reader->clear();
    EXPECT_EQ(reader->size(), 0u);
  }
  ::close(dir_fd);
}

// Empty and large files are never queued; a full batch refuses the next file until it has run.
TEST(BatchReader, RefusesWhatItCannotHold) {
  std::unique_ptr<BatchReader> reader = BatchReader::create();
  if (reader == nullptr) GTEST_SKIP() << "io_uring unavailable";
  EXPECT_FALSE(reader->accepts(0));
  EXPECT_FALSE(reader->accepts(uint64_t{5} << 20));
  TempTree tree;
  tree.write("f", "x");
  const int dir_fd = ::open(tree.path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  size_t queued = 0;
  while (reader->add(dir_fd, "f", 1)) ++queued;
  EXPECT_GT(queued, 0u);
  reader->run();
  for (size_t k = 0; k < queued; ++k) {
    std::string_view bytes;
    ASSERT_TRUE(reader->complete(k, bytes));
    EXPECT_EQ(bytes, "x");
  }
  reader->clear();
  EXPECT_TRUE(reader->add(dir_fd, "f", 1));
  ::close(dir_fd);
}

}  // namespace
}  // namespace kelvane::platform
