#include "file_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/bytes.h"

namespace kelvane {
namespace {

// Closes the descriptor when the scope ends, on every path.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { close_now(); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens the candidate without blocking: relative to the walker's directory when it gave one,
// otherwise by its full path. -1 on failure.
int open_candidate(const CandidateFile& candidate) {
  if (candidate.dir_fd != -1 && !candidate.open_name.empty()) {
    char name[256];
    if (candidate.open_name.size() < sizeof(name) &&
        std::memchr(candidate.open_name.data(), '\0', candidate.open_name.size()) == nullptr) {
      std::memcpy(name, candidate.open_name.data(), candidate.open_name.size());
      name[candidate.open_name.size()] = '\0';
      int fd;
      do {
        fd = ::openat(candidate.dir_fd, name, kOpenFlags);
      } while (fd < 0 && errno == EINTR);
      return fd;
    }
  }
  int fd;
  do {
    fd = ::open(candidate.path.c_str(), kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads the whole file into the buffer. A read that returns fewer bytes than asked for ends
// the file once at least the size fstat reported has arrived, so the common case is one read
// of size + 1 bytes; a file that grew is read to its new end. A file that reports size 0 is
// read until read() returns 0.
bool read_all(int fd, size_t expected_size, ReadBuffer& buffer) {
  while (true) {
    if (buffer.size() == buffer.capacity()) {
      buffer.grow(buffer.capacity() < 4096 ? 8192 : buffer.capacity() * 2);
    }
    const size_t want = buffer.capacity() - buffer.size();
    const ssize_t got = ::read(fd, buffer.data() + buffer.size(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    buffer.set_size(buffer.size() + static_cast<size_t>(got));
    if (static_cast<size_t>(got) < want && expected_size > 0 && buffer.size() >= expected_size) {
      return true;
    }
  }
}

// Capacities grow in powers of two from 64 KiB, so a worker that meets ever larger files
// reallocates only a few times.
size_t capacity_for(size_t bytes) {
  size_t capacity = 64 * 1024;
  while (capacity < bytes) capacity *= 2;
  return capacity;
}

}  // namespace

void ReadBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) {
    size_ = 0;
    return;
  }
  data_.reset(new char[capacity]);  // default-initialised: never zero-filled
  capacity_ = capacity;
  size_ = 0;
}

void ReadBuffer::grow(size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

FileSearchOutcome search_file_with_buffer(const CandidateFile& candidate,
                                          const SearchMatcher& content_matcher,
                                          uint64_t context_lines, bool snippets_mode,
                                          ReadBuffer& read_buffer) {
  read_buffer.clear();
  const int fd = open_candidate(candidate);
  if (fd < 0) return Unreadable{};
  FileCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Unreadable{};
  // Room for the larger of the recorded and the current size, plus one byte so that the
  // first read can already see the end of the file.
  const uint64_t current = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t room = current > candidate.size ? current : candidate.size;
  if (room >= std::numeric_limits<size_t>::max() / 4) return Unreadable{};
  read_buffer.reserve(capacity_for(static_cast<size_t>(room) + 1));
  if (!read_all(fd, static_cast<size_t>(current), read_buffer)) return Unreadable{};
  closer.close_now();

  const std::string_view bytes = read_buffer.view();
  const size_t probe = bytes.size() < kBinaryProbeBytes ? bytes.size() : kBinaryProbeBytes;
  if (platform::find_byte(bytes.data(), bytes.data() + probe, '\0') != nullptr) return Binary{};

  if (const auto* literal = std::get_if<LiteralMatcher>(&content_matcher)) {
    return snippets_mode ? search_file_snippets(candidate, bytes, *literal, context_lines)
                         : search_file_count_only(candidate, bytes, *literal);
  }
  const auto& regex = std::get<RegexLineMatcher>(content_matcher);
  return snippets_mode ? search_regex_file_snippets(candidate, bytes, regex, context_lines)
                       : search_regex_file_count_only(candidate, bytes, regex);
}

}  // namespace kelvane
