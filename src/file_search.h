// Reading one candidate file into the caller's reused buffer and searching it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "matcher.h"
#include "models.h"

namespace kelvane {

// A growable byte buffer owned by one worker and reused for every file it reads. Growing it
// never zero-fills. Not thread-safe: one buffer per worker.
class ReadBuffer {
 public:
  // Makes room for at least `capacity` bytes; keeps no contents.
  void reserve(size_t capacity);
  // Makes room for at least `capacity` bytes, keeping the first size() bytes.
  void grow(size_t capacity);
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  void set_size(size_t size) { size_ = size; }
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Reads the candidate whole (without blocking on anything that is not a regular file),
// refuses it as Binary when a zero byte is among its first 8192 bytes, closes it, then runs
// the searcher that fits the matcher and the mode. Unreadable on any open or read failure.
// Thread-safe with a distinct buffer per thread; the matcher is shared read-only.
FileSearchOutcome search_file_with_buffer(const CandidateFile& candidate,
                                          const SearchMatcher& content_matcher,
                                          uint64_t context_lines, bool snippets_mode,
                                          ReadBuffer& read_buffer);

}  // namespace kelvane
