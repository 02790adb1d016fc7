// What the index knows of a file's contents: the set of its four-byte sequences (quadgrams)
// after ASCII letters are lowered, kept as a small Bloom filter (it may say a sequence is present
// when it is not, never the reverse), and the condition a query's matches put on that set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::mcp {

// The filter's key of the four bytes at `p` (ASCII letters lowered). Thread-safe (pure).
uint64_t quadgram_key(const unsigned char* p);

// Reused scratch of one thread building filters (a wide filter of 1 MiB, all zero between
// builds); not shared between threads.
class QuadgramScratch {
 public:
  QuadgramScratch();

 private:
  friend class QuadgramFilter;
  std::unique_ptr<uint64_t[]> wide_;
  std::vector<uint64_t> wider_;  // for the rare text of more quadgrams than `wide_` can count
};

// A filter's words as a plain view (see QuadgramFilter), for scanning many filters from a flat
// array. Valid while its filter lives; any thread.
// A key's word is chosen by its top `order` bits (1 to 24), spread evenly over the `count`
// words (count <= 2^order); its three bits by its low 18 bits.
struct FilterView {
  const uint64_t* words = nullptr;
  uint32_t count = 0;
  uint8_t order = 1;
  const uint64_t* word_of(uint64_t key) const {
    return &words[((key >> (64 - order)) * count) >> order];
  }
  bool may_contain(uint64_t key) const {
    const uint64_t bits = (uint64_t{1} << (key & 63)) | (uint64_t{1} << ((key >> 6) & 63)) |
                          (uint64_t{1} << ((key >> 12) & 63));
    return (*word_of(key) & bits) == bits;
  }
};

// The quadgram set of one file. Immutable once built; any number of threads may test it.
class QuadgramFilter {
 public:
  QuadgramFilter() = default;
  // The filter of `bytes` (about 6 bits per distinct quadgram, at least one word). Every key
  // goes straight into a wide filter of the scratch, whose share of bits set tells how many
  // distinct quadgrams the text holds; it is then folded to that size. A text with more than the
  // wide filter can count is scanned again into a wider one.
  static QuadgramFilter build(std::string_view bytes, QuadgramScratch& scratch);
  // False only when the file holds no such quadgram.
  bool may_contain(uint64_t key) const { return view().may_contain(key); }
  FilterView view() const { return FilterView{words_.get(), count_, order_}; }
  size_t memory_bytes() const { return size_t{count_} * sizeof(uint64_t); }

 private:
  std::unique_ptr<uint64_t[]> words_;
  uint32_t count_ = 0;
  uint8_t order_ = 1;
};

// A condition every matching file's quadgram set meets: for each element of `all_of`, one of
// its alternatives has all its keys present. `none` means no condition could be derived:
// every file may match.
struct QuadgramCondition {
  bool none = true;
  std::vector<std::vector<std::vector<uint64_t>>> all_of;

  // False when the file cannot match. Thread-safe (pure).
  bool may_match(const QuadgramFilter& filter) const { return may_match(filter.view()); }
  bool may_match(FilterView filter) const;
  // The first key tested (0 when none): the word to fetch ahead of testing a filter.
  uint64_t first_key() const {
    return none || all_of.empty() || all_of[0].empty() || all_of[0][0].empty() ? 0
                                                                               : all_of[0][0][0];
  }
};

// The condition of a content search's pattern: a literal (matched byte for byte, ASCII letters
// folded when insensitive) of four bytes or more needs every quadgram of itself; a regular
// expression needs, for the whole expression and for each run of a top-level sequence, one of the
// literal texts every match of it contains (nothing is derived from texts shorter than four
// bytes, from parts with
// no such texts, or from a text holding a byte of U+FFFD, which the matcher may insert into an
// invalid line). `case_sensitive` is the search's resolved rule.
// Thread-safe (pure).
QuadgramCondition condition_for(std::string_view pattern, bool regex, bool case_sensitive);

}  // namespace kelvane::mcp
