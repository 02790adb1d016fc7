#include "file_search.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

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

// Opens the candidate without blocking: relative to the walker's directory when it gave one
// (never following a symbolic link put in the entry's place since the walk listed it),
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
        fd = ::openat(candidate.dir_fd, name, kOpenFlags | O_NOFOLLOW);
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

// Reads the whole file into the empty buffer, trusting the size the walk recorded. The usual
// case costs one read: it asks for the buffer's whole capacity (more than the recorded size)
// and gets exactly the recorded size, which ends an unchanged regular file. Any other first
// result (nothing, the whole capacity, another count) first checks that the descriptor is a
// regular file, so a device or a pipe put in the file's place is refused rather than read
// without end, and then reads on to the file's current end.
bool read_whole(int fd, uint64_t recorded_size, ReadBuffer& buffer) {
  const size_t want = buffer.capacity();
  ssize_t got;
  do {
    got = ::read(fd, buffer.data(), want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  buffer.set_size(static_cast<size_t>(got));
  if (got > 0 && static_cast<uint64_t>(got) == recorded_size && static_cast<size_t>(got) < want) {
    return true;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (got == 0) return true;
  return read_all(fd, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, buffer);
}

// Capacities grow in powers of two from 64 KiB, so a worker that meets ever larger files
// reallocates only a few times.
size_t capacity_for(size_t bytes) {
  size_t capacity = 64 * 1024;
  while (capacity < bytes) capacity *= 2;
  return capacity;
}

}  // namespace

constexpr std::align_val_t kPageAlignment{4096};

constexpr size_t kHugePage = 2 * 1024 * 1024;

void ReadBufferFree::operator()(char* p) const {
  if (mapped != 0) {
    ::munmap(p, mapped);
  } else {
    ::operator delete[](p, kPageAlignment);
  }
}

ReadBuffer::Storage ReadBuffer::allocate(size_t capacity) {
  if (capacity >= kHugePage && capacity % kHugePage == 0) {
    // Map one huge page more than needed, then keep only the aligned part.
    const size_t span = capacity + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      const auto base = reinterpret_cast<uintptr_t>(raw);
      const uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
      if (aligned > base) ::munmap(raw, aligned - base);
      const uintptr_t end = base + span;
      if (end > aligned + capacity) {
        ::munmap(reinterpret_cast<void*>(aligned + capacity), end - (aligned + capacity));
      }
      char* p = reinterpret_cast<char*>(aligned);
      (void)::madvise(p, capacity, MADV_HUGEPAGE);  // a hint only: refused means small pages
      return Storage(p, ReadBufferFree{capacity});
    }
  }
  return Storage(static_cast<char*>(::operator new[](capacity, kPageAlignment)), ReadBufferFree{0});
}

void ReadBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) {
    size_ = 0;
    return;
  }
  data_ = allocate(capacity);  // never zero-filled
  capacity_ = capacity;
  size_ = 0;
}

void ReadBuffer::grow(size_t capacity) {
  if (capacity <= capacity_) return;
  Storage bigger = allocate(capacity);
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
  // Room for the recorded size plus one byte, so that the first read already sees the end
  // of the file.
  if (candidate.size >= std::numeric_limits<size_t>::max() / 4) return Unreadable{};
  read_buffer.reserve(capacity_for(static_cast<size_t>(candidate.size) + 1));
  if (!read_whole(fd, candidate.size, read_buffer)) return Unreadable{};
  closer.close_now();
  return search_file_bytes(candidate, read_buffer.view(), content_matcher, context_lines,
                           snippets_mode);
}

FileSearchOutcome search_file_bytes(const CandidateFile& candidate, std::string_view bytes,
                                    const SearchMatcher& content_matcher, uint64_t context_lines,
                                    bool snippets_mode) {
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
