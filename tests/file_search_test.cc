#include "file_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/tool.h"

namespace kelvane {
namespace {

using testing::TempTree;

CandidateFile candidate_for(const TempTree& tree, const std::string& rel, uint64_t size) {
  CandidateFile c;
  c.path = tree.path(rel);
  c.rel_path = rel;
  c.size = size;
  return c;
}

SearchMatcher literal(const std::string& needle) { return LiteralMatcher::create(needle, true); }

// Contents and what a literal search for "hit" makes of them, through one reused buffer.
TEST(FileSearch, OutcomesOfFileContents) {
  struct Case {
    std::string name;
    std::string bytes;
    enum { kMatched, kNoMatch, kBinary } want;
    uint64_t count = 0, first_line = 0;
  };
  const std::string at8191 = std::string(8191, 'a') + '\0' + "\nhit\n";
  const std::string at8192 = std::string(8192, 'a') + '\0' + "\nhit\n";
  const Case cases[] = {
      {"empty", "", Case::kNoMatch},
      {"zero first", std::string("\0hit", 4), Case::kBinary},
      {"zero at 8191", at8191, Case::kBinary},
      {"zero at 8192", at8192, Case::kMatched, 1, 2},
      {"text", "a\nhit hit\nhit", Case::kMatched, 3, 2},
      {"no match", "nothing\n", Case::kNoMatch},
      {"big", std::string(3 << 20, 'x') + "\nhit", Case::kMatched, 1, 2},
      {"small after big", "hit", Case::kMatched, 1, 1},
  };
  TempTree tree;
  ReadBuffer buffer;
  const SearchMatcher matcher = literal("hit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.write(c.name, c.bytes);
    for (bool snippets : {false, true}) {
      const FileSearchOutcome r = search_file_with_buffer(
          candidate_for(tree, c.name, c.bytes.size()), matcher, 1, snippets, buffer);
      switch (c.want) {
        case Case::kNoMatch:
          EXPECT_TRUE(std::holds_alternative<NoMatch>(r));
          break;
        case Case::kBinary:
          EXPECT_TRUE(std::holds_alternative<Binary>(r));
          break;
        case Case::kMatched: {
          ASSERT_TRUE(std::holds_alternative<Matched>(r));
          const Matched& m = std::get<Matched>(r);
          EXPECT_EQ(m.file.path, c.name);
          EXPECT_EQ(m.file.count, c.count);
          EXPECT_EQ(m.file.first_line, c.first_line);
          EXPECT_EQ(m.snippets.empty(), !snippets);
          break;
        }
      }
    }
  }
}

// The recorded size is only a hint: a file that grew is read whole, one that shrank is read
// to its current end, and the largest readable file is searched to its last byte.
TEST(FileSearch, ReadsTheCurrentContentWhateverTheRecordedSize) {
  TempTree tree;
  ReadBuffer buffer;
  const SearchMatcher matcher = literal("tail");
  const std::string grown = std::string(200000, 'g') + "\ntail\n";
  tree.write("grown", grown);
  const FileSearchOutcome r1 =
      search_file_with_buffer(candidate_for(tree, "grown", 10), matcher, 0, false, buffer);
  ASSERT_TRUE(std::holds_alternative<Matched>(r1));
  EXPECT_EQ(std::get<Matched>(r1).file.first_line, 2u);

  tree.write("shrunk", "tail");
  const FileSearchOutcome r2 =
      search_file_with_buffer(candidate_for(tree, "shrunk", 1 << 20), matcher, 0, false, buffer);
  ASSERT_TRUE(std::holds_alternative<Matched>(r2));

  std::string max_size(kMaxFileSize - 4, 'm');
  max_size += "tail";
  tree.write("max", max_size);
  const FileSearchOutcome r3 =
      search_file_with_buffer(candidate_for(tree, "max", kMaxFileSize), matcher, 0, true, buffer);
  ASSERT_TRUE(std::holds_alternative<Matched>(r3));
  EXPECT_EQ(std::get<Matched>(r3).file.first_line, 1u);
  ASSERT_EQ(std::get<Matched>(r3).snippets.size(), 1u);
  EXPECT_EQ(std::get<Matched>(r3).snippets[0].line, 1u);
  // Its last byte is read whatever the recorded size says.
  const std::string ends_late = std::string(kMaxFileSize - 8, 'm') + "\nx tail";
  tree.write("late", ends_late);
  for (uint64_t recorded : {uint64_t{0}, uint64_t{4096}, uint64_t{kMaxFileSize - 1}}) {
    for (bool snippets : {false, true}) {
      const FileSearchOutcome r = search_file_with_buffer(candidate_for(tree, "late", recorded),
                                                          matcher, 0, snippets, buffer);
      ASSERT_TRUE(std::holds_alternative<Matched>(r)) << recorded;
      EXPECT_EQ(std::get<Matched>(r).file.first_line, 2u);
    }
  }
}

// What a file delivers decides, not its recorded size: a file that grew past the size limit
// after its size was taken is Huge as soon as the byte past the limit arrives, one that grew
// or shrank within it is searched whole and counts the bytes it delivered, and an ordinary
// binary file still counts its recorded size. The buffer never holds more than the limit
// allows.
TEST(FileSearch, FilesAreSearchedByWhatTheyDeliver) {
  TempTree tree;
  std::string at_limit = "\n";
  while (at_limit.size() < kMaxFileSize - 5) at_limit += "x\n";
  at_limit += "tail\n";
  ASSERT_EQ(at_limit.size(), kMaxFileSize);
  tree.write("limit", at_limit);
  tree.write("over", at_limit + "\n");
  std::string binary = at_limit;
  binary[100] = '\0';
  tree.write("binary", binary);
  std::string grown;
  while (grown.size() < 200000) grown += "x\n";
  grown += "tail\n";
  tree.write("grown", grown);
  tree.write("small", "x\ntail\n");
  tree.write("one line", std::string(kMaxFileSize + 100, 'x'));  // read in blocks, it grows
  struct Case {
    const char* rel;
    uint64_t recorded;
    const char* outcome;
    uint64_t scanned;  // 0 with "Binary": at least the probe, within the buffer's limit
  };
  const Case cases[] = {
      {"over", 0, "Huge", 0},
      {"over", 4096, "Huge", 0},
      {"over", kReadBlockBytes, "Huge", 0},
      {"over", kMaxFileSize, "Huge", 0},
      {"one line", kReadBlockBytes, "Huge", 0},
      {"limit", 0, "Matched", kMaxFileSize},
      {"limit", kReadBlockBytes, "Matched", kMaxFileSize},
      {"grown", 10, "Matched", grown.size()},
      {"small", 1000, "Matched", 7},
      {"small", uint64_t{1} << 20, "Matched", 7},
      {"binary", 0, "Binary", 0},
      {"binary", kMaxFileSize, "Binary", kMaxFileSize},
  };
  ReadBuffer buffer;
  for (const Case& c : cases) {
    for (const char* needle : {"tail", "x\ntail"}) {
      for (bool snippets : {false, true}) {
        SCOPED_TRACE(std::string(c.rel) + " recorded " + std::to_string(c.recorded) + " / " +
                     needle + (snippets ? " snippets" : " count"));
        const SearchedFile r = read_and_search_file(candidate_for(tree, c.rel, c.recorded),
                                                    literal(needle), 1, snippets, buffer);
        const std::string outcome = std::holds_alternative<Huge>(r.outcome)      ? "Huge"
                                    : std::holds_alternative<Matched>(r.outcome) ? "Matched"
                                    : std::holds_alternative<Binary>(r.outcome)  ? "Binary"
                                                                                 : "other";
        EXPECT_EQ(outcome, c.outcome);
        if (std::string(c.outcome) == "Binary" && c.scanned == 0) {
          EXPECT_GE(r.scanned_bytes, kBinaryProbeBytes);
          EXPECT_LE(r.scanned_bytes, kReadBufferLimit);
        } else {
          EXPECT_EQ(r.scanned_bytes, c.scanned);
        }
        EXPECT_LE(buffer.capacity(), kReadBufferLimit);
      }
    }
  }
}

// Files of /proc report size 0 whatever they hold: a text one is searched by what it
// delivers, and the page map (8 bytes for each page of the address space, zeros first) is
// refused as binary after its first read instead of being read to its end.
TEST(FileSearch, FilesThatReportSizeZero) {
  struct stat st;
  if (::stat("/proc/self/status", &st) != 0 || st.st_size != 0) {
    GTEST_SKIP() << "no /proc with files of size 0";
  }
  ReadBuffer buffer;
  CandidateFile status;
  status.path = "/proc/self/status";
  status.rel_path = "status";
  const SearchedFile r = read_and_search_file(status, literal("Name:"), 0, false, buffer);
  ASSERT_TRUE(std::holds_alternative<Matched>(r.outcome));
  EXPECT_EQ(std::get<Matched>(r.outcome).file.count, 1u);
  EXPECT_GT(r.scanned_bytes, 0u);
  EXPECT_LT(r.scanned_bytes, 65536u);

  CandidateFile pagemap;
  pagemap.path = "/proc/self/pagemap";
  pagemap.rel_path = "pagemap";
  for (bool snippets : {false, true}) {
    ReadBuffer fresh;
    const SearchedFile p = read_and_search_file(pagemap, literal("x"), 0, snippets, fresh);
    if (std::holds_alternative<Unreadable>(p.outcome)) GTEST_SKIP() << "page map not readable";
    EXPECT_TRUE(std::holds_alternative<Binary>(p.outcome));
    EXPECT_LE(p.scanned_bytes, kReadBlockBytes);
    EXPECT_LE(fresh.capacity(), kReadBlockBytes);
  }
}

// Anything that cannot be opened and read as a regular file is Unreadable, at once: a named
// pipe without a writer must not block the search.
TEST(FileSearch, UnreadableWithoutBlocking) {
  TempTree tree;
  tree.mkfifo("pipe");
  tree.mkdir("dir");
  ReadBuffer buffer;
  const SearchMatcher matcher = literal("x");
  for (const std::string& path :
       {tree.path("pipe"), tree.path("dir"), tree.path("missing"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    // The recorded size is trusted only when the first read ends exactly there; whatever was
    // recorded (including sizes read in blocks), something that is not a regular file is
    // refused.
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{kReadBlockBytes},
                          uint64_t{kMaxFileSize}}) {
      CandidateFile c;
      c.path = path;
      c.rel_path = "r";
      c.size = size;
      EXPECT_TRUE(
          std::holds_alternative<Unreadable>(search_file_with_buffer(c, matcher, 0, true, buffer)));
    }
  }
  // A device that never ends is refused after one read.
  if (::access("/dev/zero", R_OK) != 0) GTEST_SKIP() << "no /dev/zero on this machine";
  CandidateFile zero;
  zero.path = "/dev/zero";
  zero.rel_path = "r";
  zero.size = 10;
  EXPECT_TRUE(
      std::holds_alternative<Unreadable>(search_file_with_buffer(zero, matcher, 0, false, buffer)));
}

// Without read permission a file is Unreadable (not checkable when the tests run as root,
// who may read any file).
TEST(FileSearch, UnreadableWithoutPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  TempTree tree;
  tree.write("secret", "x\n");
  tree.chmod("secret", 0);
  ReadBuffer buffer;
  EXPECT_TRUE(std::holds_alternative<Unreadable>(
      search_file_with_buffer(candidate_for(tree, "secret", 2), literal("x"), 0, false, buffer)));
}

// The walker's fast path opens the name relative to the directory it lists; without it the
// full path is used.
TEST(FileSearch, OpensRelativeToTheWalkersDirectory) {
  TempTree tree;
  tree.write("d/file", "needle\n");
  tree.mkfifo("d/fifo");
  const int dir_fd = ::open(tree.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ReadBuffer buffer;
  const SearchMatcher matcher = literal("needle");
  CandidateFile c;
  c.path = "/nonexistent/path/is/not/used";
  c.rel_path = "d/file";
  c.dir_fd = dir_fd;
  c.open_name = "file";
  EXPECT_TRUE(
      std::holds_alternative<Matched>(search_file_with_buffer(c, matcher, 0, false, buffer)));
  c.open_name = "fifo";
  EXPECT_TRUE(
      std::holds_alternative<Unreadable>(search_file_with_buffer(c, matcher, 0, false, buffer)));
  // A symbolic link put in a listed file's place is not followed, whatever size was recorded.
  tree.symlink("file", "d/link");
  c.open_name = "link";
  for (uint64_t size : {0, 7}) {
    c.size = size;
    EXPECT_TRUE(
        std::holds_alternative<Unreadable>(search_file_with_buffer(c, matcher, 0, false, buffer)));
  }
  c.size = 0;
  // Without a name (or without a directory) the path is opened.
  c.open_name = {};
  c.path = tree.path("d/file");
  EXPECT_TRUE(
      std::holds_alternative<Matched>(search_file_with_buffer(c, matcher, 0, false, buffer)));
  c.dir_fd = -1;
  c.open_name = "fifo";
  EXPECT_TRUE(
      std::holds_alternative<Matched>(search_file_with_buffer(c, matcher, 0, false, buffer)));
  ::close(dir_fd);
}

// A file is closed before it is searched and on every failure: many searches leak no
// descriptor.
TEST(FileSearch, ClosesEveryFile) {
  TempTree tree;
  tree.write("text", "abc\n");
  tree.write("bin", std::string("a\0b", 3));
  tree.mkfifo("pipe");
  ReadBuffer buffer;
  const SearchMatcher matcher = literal("abc");
  const int before = ::dup(0);
  ::close(before);
  for (int i = 0; i < 100; ++i) {
    for (const char* rel : {"text", "bin", "pipe"}) {
      (void)search_file_with_buffer(candidate_for(tree, rel, 4), matcher, 0, true, buffer);
    }
  }
  const int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, before);
}

// The storage starts on a page boundary whatever its capacity, and growing or backing it ahead
// of a read keeps the bytes.
TEST(ReadBuffer, PageAlignedStorageKeepsItsBytesWhenGrowing) {
  ReadBuffer buffer;
  for (size_t capacity : {size_t{1}, size_t{5000}, size_t{1} << 16, size_t{3} << 20}) {
    buffer.reserve(capacity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 4096, 0u) << capacity;
    EXPECT_GE(buffer.capacity(), capacity);
  }
  std::memcpy(buffer.data(), "abc", 3);
  buffer.set_size(3);
  buffer.back(2);
  EXPECT_EQ(buffer.view(), "abc");
  buffer.grow(8u << 20);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 4096, 0u);
  EXPECT_EQ(buffer.view(), "abc");
  buffer.back(buffer.capacity() + 1);  // more than it holds: backs what it holds
  EXPECT_EQ(buffer.view(), "abc");
  buffer.data()[buffer.capacity() - 1] = 'z';
  ReadBuffer odd;  // a capacity that is not a whole number of pages
  odd.reserve(5000);
  odd.back(5000);
  std::memset(odd.data(), 'x', odd.capacity());
  odd.set_size(odd.capacity());
  EXPECT_EQ(odd.view(), std::string(odd.capacity(), 'x'));
}

// Reading a file again later (deep snippet pages) takes only the very file first read: a path
// that has come to lead elsewhere, through a link put in its place or a new file under the same
// name, is refused.
TEST(FileSearch, OpenSameFileTakesOnlyTheFileFirstStamped) {
  TempTree tree;
  tree.write("kept.c", "secret_pattern\n");
  tree.write("other.c", "secret_pattern\n");
  auto stamp_of = [&](const std::string& rel) {
    struct stat st;
    EXPECT_EQ(::stat(tree.path(rel).c_str(), &st), 0);
    return FileStamp{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino)};
  };
  const FileStamp kept = stamp_of("kept.c");
  const FileStamp swapped = stamp_of("other.c");
  const FileStamp renewed = stamp_of("other.c");

  int fd = open_same_file(tree.path("kept.c"), kept);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  // A link to another file put in the first one's place.
  ASSERT_EQ(::unlink(tree.path("other.c").c_str()), 0);
  ASSERT_EQ(::symlink(tree.path("kept.c").c_str(), tree.path("other.c").c_str()), 0);
  EXPECT_EQ(open_same_file(tree.path("other.c"), swapped), -1);

  // A new file under the same name, and a name that is gone.
  ASSERT_EQ(::unlink(tree.path("other.c").c_str()), 0);
  tree.write("other.c", "secret_pattern\n");
  fd = open_same_file(tree.path("other.c"), renewed);
  EXPECT_EQ(fd >= 0, stamp_of("other.c").inode == renewed.inode);  // inodes may be reused
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(open_same_file(tree.path("missing.c"), kept), -1);
}

}  // namespace
}  // namespace kelvane
