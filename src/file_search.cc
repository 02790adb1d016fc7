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
#include <vector>

#include "literal.h"
#include "platform/bytes.h"
#include "platform/dir_walker.h"
#include "regex_search.h"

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

constexpr size_t kPageBytes = 4096;

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens the candidate without blocking: relative to the walker's directory when it gave one
// (never following a symbolic link put in the entry's place since the walk listed it),
// otherwise by its full path. -1 on failure.
int open_candidate(const CandidateFile& candidate) {
  if (candidate.open_fd >= 0) return candidate.open_fd;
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
    fd = platform::open_held_path(candidate.path, kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int open_same_file(const std::string& path, const FileStamp& stamp) {
  int fd;
  do {
    fd = platform::open_held_path(path, kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != stamp.device ||
      static_cast<uint64_t>(st.st_ino) != stamp.inode) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The bytes a file may deliver: one past the size limit shows it to be huge.
constexpr uint64_t kReadLimit = kMaxFileSize + 1;

// How reading a file ended.
enum class ReadEnd : uint8_t { kEnd, kBinary, kHuge, kFailed };

// What reading a file delivered, for its scanned bytes.
struct ReadTally {
  uint64_t delivered = 0;
  bool at_end = false;
};

uint64_t scanned_bytes_of(const FileSearchOutcome& outcome, uint64_t recorded_size,
                          const ReadTally& tally) {
  if (std::holds_alternative<Huge>(outcome)) return 0;
  if (tally.at_end) return tally.delivered;
  return tally.delivered > recorded_size ? tally.delivered : recorded_size;
}

bool zero_in_probe(const char* data, size_t size) {
  const size_t probe = size < kBinaryProbeBytes ? size : kBinaryProbeBytes;
  return platform::find_byte(data, data + probe, '\0') != nullptr;
}

// Reads after the buffer's contents as many bytes as fit, but no more than the file may still
// deliver (from `file_offset`, at most kMaxFileSize) before it shows to be huge; `asked` is set
// to the count asked for. Retries an interrupted read.
ssize_t read_at_end(int fd, ReadBuffer& buffer, uint64_t file_offset, size_t& asked) {
  const size_t room = buffer.capacity() - buffer.size();
  const auto left = static_cast<size_t>(kReadLimit - file_offset);
  asked = room < left ? room : left;
  ssize_t got;
  do {
    got = ::read(fd, buffer.data() + buffer.size(), asked);
  } while (got < 0 && errno == EINTR);
  if (got > 0) buffer.set_size(buffer.size() + static_cast<size_t>(got));
  return got;
}

// Reads the whole file into the empty buffer, trusting the size the walk recorded. The usual
// case costs one read: it asks for the buffer's whole capacity (more than the recorded size)
// and gets exactly the recorded size, which ends an unchanged regular file. Any other first
// result (nothing, the whole capacity, another count) first checks that the descriptor is a
// regular file, so a device or a pipe put in the file's place is refused, and then reads on
// to the file's current end: until a read returns nothing, or a short read reaches the size
// fstat reports (when it reports one). What the file delivers decides the rest: a zero byte
// among its first bytes stops the read as soon as they have arrived, and so does the byte
// past the size limit.
ReadEnd read_whole(int fd, uint64_t recorded_size, ReadBuffer& buffer) {
  buffer.back(static_cast<size_t>(recorded_size) + 1);
  size_t asked;
  ssize_t got = read_at_end(fd, buffer, 0, asked);
  if (got < 0) return ReadEnd::kFailed;
  if (got > 0 && static_cast<uint64_t>(got) == recorded_size && static_cast<size_t>(got) < asked) {
    return ReadEnd::kEnd;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadEnd::kFailed;
  const uint64_t stat_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  bool probed = false;
  while (got > 0) {
    if (buffer.size() > kMaxFileSize) return ReadEnd::kHuge;
    if (!probed && buffer.size() >= kBinaryProbeBytes) {
      probed = true;
      if (zero_in_probe(buffer.data(), buffer.size())) return ReadEnd::kBinary;
    }
    if (static_cast<size_t>(got) < asked && stat_size > 0 && buffer.size() >= stat_size) break;
    if (buffer.size() == buffer.capacity()) {
      const size_t doubled = buffer.capacity() < 4096 ? 8192 : buffer.capacity() * 2;
      buffer.grow(doubled < kReadBufferLimit ? doubled : kReadBufferLimit);
    }
    got = read_at_end(fd, buffer, buffer.size(), asked);
    if (got < 0) return ReadEnd::kFailed;
  }
  return ReadEnd::kEnd;
}

// Capacities grow in powers of two from 64 KiB, so a worker that meets ever larger files
// reallocates only a few times, up to the most a buffer ever holds.
size_t capacity_for(size_t bytes) {
  size_t capacity = 64 * 1024;
  while (capacity < bytes && capacity < kReadBufferLimit) capacity *= 2;
  return capacity < kReadBufferLimit ? capacity : kReadBufferLimit;
}

}  // namespace

constexpr std::align_val_t kPageAlignment{4096};

void ReadBufferFree::operator()(char* p) const { ::operator delete[](p, kPageAlignment); }

ReadBuffer::Storage ReadBuffer::allocate(size_t capacity) {
  return Storage(static_cast<char*>(::operator new[](capacity, kPageAlignment)));
}

void ReadBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) {
    size_ = 0;
    return;
  }
  data_ = allocate(capacity);  // never zero-filled
  capacity_ = capacity;
  size_ = 0;
  backed_ = 0;
}

void ReadBuffer::grow(size_t capacity) {
  if (capacity <= capacity_) return;
  Storage bigger = allocate(capacity);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
  backed_ = size_;
}

void ReadBuffer::back(size_t bytes) {
  if (bytes > capacity_) bytes = capacity_;
  if (bytes <= backed_) return;
  // The storage is page-aligned and its capacity a whole number of pages (see capacity_for and
  // kReadBlockBytes); a capacity that is not stops short of its last partial page.
  const size_t from = backed_ & ~(kPageBytes - 1);
  size_t to = (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
  if (to > capacity_) to = capacity_ & ~(kPageBytes - 1);
  if (to > from) {
    // Unsupported before Linux 5.14 (EINVAL): the pages are then backed on first touch.
    (void)::madvise(data_.get() + from, to - from, MADV_POPULATE_WRITE);
  }
  backed_ = bytes;
}

namespace {

// The searcher for one block of whole lines, with no binary test (the block does not start
// the file) and with an empty record path (the caller builds the file's record).
FileSearchOutcome count_block(std::string_view block, const SearchMatcher& content_matcher) {
  static const CandidateFile kNoCandidate;
  if (const auto* literal = std::get_if<LiteralMatcher>(&content_matcher)) {
    return search_file_count_only(kNoCandidate, block, *literal);
  }
  return search_regex_file_count_only(kNoCandidate, block,
                                      std::get<RegexLineMatcher>(content_matcher));
}

FileSearchOutcome snippets_of(const CandidateFile& candidate, std::string_view text,
                              const SearchMatcher& content_matcher, uint64_t context_lines) {
  if (const auto* literal = std::get_if<LiteralMatcher>(&content_matcher)) {
    return search_file_snippets(candidate, text, *literal, context_lines);
  }
  return search_regex_file_snippets(candidate, text, std::get<RegexLineMatcher>(content_matcher),
                                    context_lines);
}

// Reads a file that is larger than one block into the buffer a block at a time, keeping a
// tail of the bytes before each read (the partial line, plus context lines in snippets mode)
// at the front of the buffer. Tracks the binary probe over the file's first bytes, and the
// size limit over every byte that arrives.
class BlockReader {
 public:
  BlockReader(int fd, ReadBuffer& buffer) : fd_(fd), buffer_(buffer) {}

  // The first read into the empty buffer. The same rule as a whole read: exactly the recorded
  // size in less than the buffer ends an unchanged regular file; anything else first checks
  // that the descriptor is a regular file, so a device or a pipe is never read without end.
  bool read_first(uint64_t recorded_size) {
    size_t asked;
    const ssize_t got = read_some(asked);
    if (got < 0) return false;
    if (got > 0 && static_cast<uint64_t>(got) == recorded_size &&
        static_cast<size_t>(got) < asked) {
      file_offset_ = static_cast<uint64_t>(got);
      eof_ = true;
      return true;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    stat_size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    note_read(got, asked);
    return true;
  }

  // Reads more bytes after the buffer's contents, first doubling the buffer (up to the most it
  // ever holds) when less than `min_free` bytes are free.
  bool read_more(size_t min_free) {
    if (buffer_.capacity() - buffer_.size() < min_free) {
      const size_t doubled = buffer_.capacity() * 2;
      buffer_.grow(doubled < kReadBufferLimit ? doubled : kReadBufferLimit);
    }
    size_t asked;
    const ssize_t got = read_some(asked);
    if (got < 0) return false;
    note_read(got, asked);
    return true;
  }

  bool eof() const { return eof_; }
  bool binary() const { return binary_; }
  // True once the file has delivered more than kMaxFileSize bytes; nothing more is read.
  bool huge() const { return file_offset_ > kMaxFileSize; }
  // The file offset of the next byte to read.
  uint64_t offset() const { return file_offset_; }

 private:
  ssize_t read_some(size_t& asked) {
    const size_t before = buffer_.size();
    const ssize_t got = read_at_end(fd_, buffer_, file_offset_, asked);
    if (got > 0) probe(buffer_.data() + before, static_cast<size_t>(got));
    return got;
  }

  // A read that returns nothing ends the file, and so does a short one once the size fstat
  // reported (when not 0) has arrived, as in a whole read.
  void note_read(ssize_t got, size_t asked) {
    file_offset_ += static_cast<uint64_t>(got);
    if (got == 0 ||
        (static_cast<size_t>(got) < asked && stat_size_ > 0 && file_offset_ >= stat_size_)) {
      eof_ = true;
    }
  }

  // The binary test over the part of `n` new bytes at `p` that lies within the file's first
  // kBinaryProbeBytes (the first read of a full block holds all of them).
  void probe(const char* p, size_t n) {
    if (file_offset_ >= kBinaryProbeBytes) return;
    const size_t left = kBinaryProbeBytes - static_cast<size_t>(file_offset_);
    if (platform::find_byte(p, p + (n < left ? n : left), '\0') != nullptr) binary_ = true;
  }

  int fd_;
  ReadBuffer& buffer_;
  uint64_t file_offset_ = 0;  // bytes read from the file so far
  uint64_t stat_size_ = 0;
  bool eof_ = false;
  bool binary_ = false;
};

// The start of the `lines`-th complete line before `end` (just past an LF), `lines` >= 1 and
// no more than the complete lines in [0, end).
size_t start_of_last_lines(const char* data, size_t end, uint64_t lines) {
  size_t start = end;
  for (uint64_t i = 0; i < lines; ++i) {
    const void* lf = start > 1 ? ::memrchr(data, '\n', start - 1) : nullptr;
    start = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : 0;
  }
  return start;
}

// The start of line `index` (0-based) of the `lines` complete lines in [0, end), found from
// whichever end is nearer.
size_t start_of_line(const char* data, size_t end, uint64_t lines, uint64_t index) {
  if (index >= lines) return end;
  if (lines - index < index) return start_of_last_lines(data, end, lines - index);
  size_t start = 0;
  for (uint64_t i = 0; i < index; ++i) {
    start = static_cast<size_t>(
                static_cast<const char*>(::memchr(data + start, '\n', end - start)) - data) +
            1;
  }
  return start;
}

// Adds `lines` to a snippet's line numbers (its own and its context's), making a region's
// numbers the file's.
void shift_snippet(SnippetMatch& s, uint64_t lines) {
  s.line += lines;
  for (ContextLine& c : s.context) c.line += lines;
}

// Searches an open file of at least one block in line-aligned blocks: each block is searched
// up to its last LF with the count-only searcher, as an independent text (matches never span
// lines), and the partial line after it moves to the front for the next read. Counts add up;
// the first line is the first matching block's plus the lines before that block.
//
// In snippets mode the `context_lines` complete lines before each block stay in the buffer
// (before-context for a match at the block's start). From a block that matches while
// snippets are still wanted, a window of the buffer is kept whole, from those context lines
// on, until it holds the lines after its last wanted snippet's context (or the file ends);
// the snippet searcher then runs over the window, which gives the same snippets and context
// as a search of the whole file. Afterwards the window is let go, and the same repeats
// until three snippets are final.
FileSearchOutcome search_blocks(const CandidateFile& candidate, int fd, FileCloser& closer,
                                const SearchMatcher& content_matcher, uint64_t context_lines,
                                bool snippets_mode, ReadBuffer& buffer, size_t block_bytes,
                                ReadTally& tally) {
  if (block_bytes == 0) block_bytes = 1;
  buffer.reserve(block_bytes);
  buffer.back(candidate.size < block_bytes ? static_cast<size_t>(candidate.size) + kPageBytes
                                           : block_bytes);
  BlockReader reader(fd, buffer);
  // Whatever ends the search, the tally holds what the file delivered.
  struct TallyOnExit {
    const BlockReader& reader;
    ReadTally& tally;
    ~TallyOnExit() {
      tally.delivered = reader.offset();
      tally.at_end = reader.eof();
    }
  } tally_on_exit{reader, tally};
  const size_t min_free = block_bytes / 2 + 1;
  if (!reader.read_first(candidate.size)) return Unreadable{};
  // The contents start `begin` bytes into the buffer, chosen so that each read lands at the
  // same offset within a page as it has in the file: the kernel copies page-aligned file data
  // into a page-aligned destination markedly faster. Only worth it when a block is much
  // larger than a page (tests use tiny blocks to place boundaries everywhere).
  const size_t align = block_bytes >= 64 * kPageBytes ? kPageBytes : 1;
  size_t begin = 0;
  // Bytes before `search_from` (relative to the contents' start) have been searched; they
  // hold `searched_lines` complete lines, and `lines_before` lines of the file precede them.
  // Both are kept up to date only while line numbers are still needed.
  size_t search_from = 0;
  uint64_t searched_lines = 0;
  uint64_t lines_before = 0;
  uint64_t count = 0;
  uint64_t first_line = 0;
  std::vector<SnippetMatch> snippets;  // final ones
  // Snippets mode: the window starts at the contents' start; its snippets are final once the
  // window holds line `window_until`.
  bool window = false;
  uint64_t window_until = 0;
  std::vector<SnippetMatch> window_snippets;
  while (true) {
    if (reader.binary()) return Binary{};
    if (reader.huge()) return Huge{};
    char* const data = buffer.data() + begin;
    const size_t size = buffer.size() - begin;
    size_t end = size;
    if (!reader.eof()) {
      const void* lf = ::memrchr(data + search_from, '\n', size - search_from);
      if (lf == nullptr) {  // no whole line yet: a long line grows the buffer
        if (!reader.read_more(min_free)) return Unreadable{};
        continue;
      }
      end = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    }
    const std::string_view block(data + search_from, end - search_from);
    bool block_matched = false;
    if (!block.empty()) {
      FileSearchOutcome found = count_block(block, content_matcher);
      if (const auto* m = std::get_if<Matched>(&found)) {
        block_matched = true;
        if (count == 0) first_line = lines_before + searched_lines + m->file.first_line;
        count += m->file.count;
      }
      // Line numbers are needed until the first match is counted, or in snippets mode until
      // three snippets are final.
      if (snippets_mode ? snippets.size() < kMaxSnippetsPerFile : count == 0) {
        searched_lines += platform::count_byte(block.data(), data + end, '\n');
      }
    }
    search_from = end;
    if (snippets_mode && snippets.size() < kMaxSnippetsPerFile) {
      const size_t room = kMaxSnippetsPerFile - snippets.size();
      const uint64_t last_line = lines_before + searched_lines;
      const bool reached = window && (reader.eof() || last_line >= window_until);
      // A match opens a window; an open window is searched again once it reaches its line
      // (which may move on when that search finds further wanted snippets).
      if ((block_matched && !window) || reached) {
        FileSearchOutcome run =
            snippets_of(candidate, std::string_view(data, end), content_matcher, context_lines);
        window_snippets.clear();
        if (auto* m = std::get_if<Matched>(&run)) {
          for (SnippetMatch& s : m->snippets) {
            if (window_snippets.size() == room) break;
            shift_snippet(s, lines_before);
            window_snippets.push_back(std::move(s));
          }
        }
        window = !window_snippets.empty();
        if (window) {
          const uint64_t line = window_snippets.back().line;
          window_until = context_lines > UINT64_MAX - line ? UINT64_MAX : line + context_lines;
        }
      }
      if (window && (reader.eof() || last_line >= window_until)) {
        for (SnippetMatch& s : window_snippets) snippets.push_back(std::move(s));
        window_snippets.clear();
        window = false;
      }
    }
    if (reader.eof()) break;
    // Keep the partial line; in snippets mode also the open window, or else up to
    // `context_lines` lines before the next block.
    size_t keep_from = end;
    uint64_t keep_lines = 0;
    if (window) {
      // From `context_lines` before the window's first snippet: nothing before it matches.
      const uint64_t first = window_snippets.front().line - lines_before;  // 1-based here
      const uint64_t drop = first - 1 > context_lines ? first - 1 - context_lines : 0;
      keep_lines = searched_lines - drop;
      keep_from = drop == 0 ? 0 : start_of_line(data, end, searched_lines, drop);
    } else if (snippets_mode && snippets.size() < kMaxSnippetsPerFile && context_lines > 0) {
      keep_lines = context_lines < searched_lines ? context_lines : searched_lines;
      keep_from = start_of_line(data, end, searched_lines, searched_lines - keep_lines);
    }
    lines_before += searched_lines - keep_lines;
    searched_lines = keep_lines;
    const size_t tail = size - keep_from;
    const size_t new_begin = static_cast<size_t>(reader.offset() - tail) & (align - 1);
    std::memmove(buffer.data() + new_begin, data + keep_from, tail);
    buffer.set_size(new_begin + tail);
    begin = new_begin;
    search_from = end - keep_from;
    if (!reader.read_more(min_free)) return Unreadable{};
  }
  closer.close_now();
  return searched_outcome(candidate, count, first_line, std::move(snippets));
}

// True when a search of the file must see it whole: a literal needle holding an LF may span
// lines, so no block boundary is safe for it.
bool needs_whole_file(const SearchMatcher& content_matcher) {
  const auto* literal = std::get_if<LiteralMatcher>(&content_matcher);
  return literal != nullptr && literal->needle().find('\n') != std::string::npos;
}

}  // namespace

SearchedFile read_and_search_file(const CandidateFile& candidate,
                                  const SearchMatcher& content_matcher, uint64_t context_lines,
                                  bool snippets_mode, ReadBuffer& read_buffer, size_t block_bytes) {
  read_buffer.clear();
  SearchedFile out;
  ReadTally tally;
  const int fd = open_candidate(candidate);
  if (fd < 0) {
    out.outcome = Unreadable{};
  } else if (candidate.size >= std::numeric_limits<size_t>::max() / 4) {
    ::close(fd);
    out.outcome = Unreadable{};
  } else if (candidate.size >= block_bytes && !needs_whole_file(content_matcher)) {
    FileCloser closer(fd);
    out.outcome = search_blocks(candidate, fd, closer, content_matcher, context_lines,
                                snippets_mode, read_buffer, block_bytes, tally);
  } else {
    FileCloser closer(fd);
    // Room for the recorded size plus one byte, so that the first read already sees the end
    // of the file.
    read_buffer.reserve(capacity_for(static_cast<size_t>(candidate.size) + 1));
    const ReadEnd end = read_whole(fd, candidate.size, read_buffer);
    closer.close_now();
    tally.delivered = read_buffer.size();
    tally.at_end = end == ReadEnd::kEnd;
    switch (end) {
      case ReadEnd::kEnd:
        out.outcome = search_file_bytes(candidate, read_buffer.view(), content_matcher,
                                        context_lines, snippets_mode);
        break;
      case ReadEnd::kBinary:
        out.outcome = Binary{};
        break;
      case ReadEnd::kHuge:
        out.outcome = Huge{};
        break;
      case ReadEnd::kFailed:
        out.outcome = Unreadable{};
        break;
    }
  }
  out.scanned_bytes = scanned_bytes_of(out.outcome, candidate.size, tally);
  return out;
}

FileSearchOutcome search_file_with_buffer(const CandidateFile& candidate,
                                          const SearchMatcher& content_matcher,
                                          uint64_t context_lines, bool snippets_mode,
                                          ReadBuffer& read_buffer, size_t block_bytes) {
  return read_and_search_file(candidate, content_matcher, context_lines, snippets_mode, read_buffer,
                              block_bytes)
      .outcome;
}

FileSearchOutcome search_file_bytes(const CandidateFile& candidate, std::string_view bytes,
                                    const SearchMatcher& content_matcher, uint64_t context_lines,
                                    bool snippets_mode) {
  if (zero_in_probe(bytes.data(), bytes.size())) return Binary{};

  if (const auto* literal = std::get_if<LiteralMatcher>(&content_matcher)) {
    return snippets_mode ? search_file_snippets(candidate, bytes, *literal, context_lines)
                         : search_file_count_only(candidate, bytes, *literal);
  }
  const auto& regex = std::get<RegexLineMatcher>(content_matcher);
  return snippets_mode ? search_regex_file_snippets(candidate, bytes, regex, context_lines)
                       : search_regex_file_count_only(candidate, bytes, regex);
}

}  // namespace kelvane
