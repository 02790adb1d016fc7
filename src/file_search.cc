#include "file_search.h"

namespace kelvane {

void ReadBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  data_.reset(new char[capacity]);
  capacity_ = capacity;
  size_ = 0;
}

FileSearchOutcome search_file_with_buffer(const CandidateFile&, const SearchMatcher&, uint64_t,
                                          bool, ReadBuffer&) {
  return Unreadable{};  // placeholder
}

}  // namespace kelvane
