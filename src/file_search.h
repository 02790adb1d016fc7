// Reading one candidate file into the caller's reused buffer and searching it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "matcher.h"
#include "models.h"

namespace kelvane {

// Releases a read buffer's page-aligned storage.
struct ReadBufferFree {
  void operator()(char* p) const;
};

// A growable byte buffer owned by one worker and reused for every file it reads. Growing it
// never zero-fills. Its storage starts on a page boundary: the kernel copies file pages into
// it several times faster than into a buffer that starts elsewhere within a page. It uses
// ordinary pages, not huge ones: a worker's buffer is normally one read block, and a huge
// page counts whole towards the resident memory however little of it is used. Not
// thread-safe: one buffer per worker.
class ReadBuffer {
 public:
  // Makes room for at least `capacity` bytes; keeps no contents.
  void reserve(size_t capacity);
  // Makes room for at least `capacity` bytes, keeping the first size() bytes.
  void grow(size_t capacity);
  // Backs the storage's first `bytes` bytes (at most capacity()) with memory in one step, ahead
  // of a read that is expected to fill them: the kernel then sets up the pages in one call
  // instead of taking a fault on each page the read first touches. Only a hint: pages it
  // leaves alone are backed on first touch as usual.
  void back(size_t bytes);
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  void set_size(size_t size) { size_ = size; }
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  using Storage = std::unique_ptr<char, ReadBufferFree>;
  static Storage allocate(size_t capacity);

  Storage data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t backed_ = 0;  // the storage's first bytes known to be backed
};

// Files of at least this many bytes (by their recorded size) are read and searched in
// line-aligned blocks of about this size; smaller ones are read whole. A block holds the
// first kBinaryProbeBytes of the file, and search per block stays cache-resident.
inline constexpr size_t kReadBlockBytes = 256 * 1024;

// A read-only descriptor (non-blocking, close-on-exec) of the file at `path` when it is still the
// regular file `stamp` describes (same device and inode), else -1: a path that has come to lead
// elsewhere since (say, through a link put in its place) is not read. Thread-safe.
int open_same_file(const std::string& path, const FileStamp& stamp);

// The part of search_file_with_buffer that follows the read: the binary test on `bytes` (the
// whole file, already read and closed), then the searcher that fits the matcher and the mode.
// Thread-safe; the matcher is shared read-only.
FileSearchOutcome search_file_bytes(const CandidateFile& candidate, std::string_view bytes,
                                    const SearchMatcher& content_matcher, uint64_t context_lines,
                                    bool snippets_mode);

// The most bytes a read buffer ever holds: one more than the size limit (the byte that shows
// a file to be huge), plus less than a page where block reads align their contents.
inline constexpr size_t kReadBufferLimit = kMaxFileSize + 4096;

// One file's outcome with what it adds to `scanned_bytes`: the bytes it delivered when it was
// read to its end (whatever its recorded size), the larger of its recorded size and the bytes
// that arrived when reading stopped before the end (Binary, Unreadable), nothing when Huge.
struct SearchedFile {
  FileSearchOutcome outcome;
  uint64_t scanned_bytes = 0;
};

// Opens the candidate (without blocking on anything that is not a regular file, nor on a read
// that would wait), reads it and searches it with the searcher that fits the matcher and the
// mode; the same outcome as search_file_bytes on what the file delivers. The recorded size
// only chooses how to read and is trusted only when the first read ends exactly there; a file
// is read until a read returns nothing, or a short read reaches the size fstat reports.
// Reading stops early: Binary as soon as the first 8192 bytes have arrived and hold a zero
// byte; Huge as soon as byte kMaxFileSize + 1 has arrived (no further byte is read, and the
// buffer never holds more than kReadBufferLimit bytes). A file whose recorded size is below
// `block_bytes` is read whole, in one read and without a metadata call when it still has that
// size. A larger one is read in line-aligned blocks into a buffer of about `block_bytes`
// (grown for a longer line, and in snippets mode while a wanted snippet's context lines are
// still to come); a literal needle holding an LF always reads the file whole. Unreadable on
// any open or read failure (a read that would block included), or when a file not read in one
// exact read is not a regular file. Tests pass tiny blocks. Thread-safe with a distinct buffer
// per thread; the matcher is shared read-only.
SearchedFile read_and_search_file(const CandidateFile& candidate,
                                  const SearchMatcher& content_matcher, uint64_t context_lines,
                                  bool snippets_mode, ReadBuffer& read_buffer,
                                  size_t block_bytes = kReadBlockBytes);

// read_and_search_file's outcome alone.
FileSearchOutcome search_file_with_buffer(const CandidateFile& candidate,
                                          const SearchMatcher& content_matcher,
                                          uint64_t context_lines, bool snippets_mode,
                                          ReadBuffer& read_buffer,
                                          size_t block_bytes = kReadBlockBytes);

}  // namespace kelvane
