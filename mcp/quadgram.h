// What the index knows of a file's contents: the set of its four-byte sequences (quadgrams)
// after ASCII letters are lowered, kept as a small Bloom filter (it may say a sequence is present
// when it is not, never the reverse), and the condition a query's matches put on that set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// Every filter's words fall into kStripes stripes of equal length (its word count is a multiple of
// kStripes): a key's stripe is given by its top kStripeBits bits alone, whatever the filter. Many
// filters laid out stripe by stripe (FilterStore) put the words one key selects from each of them
// in one region, in order.
inline constexpr unsigned kStripeBits = 4;
inline constexpr uint32_t kStripes = uint32_t{1} << kStripeBits;

// A filter's words as a plain view (see QuadgramFilter), for scanning many filters from a flat
// array. Valid while its filter (or its copy in a FilterStore) lives; any thread.
// A key's word is chosen by its top `order` bits (kStripeBits to 24), spread evenly over the
// `count` words (a multiple of kStripes, count <= 2^order); its three bits by its low 18 bits.
// Word i lies at words[i + stripe * skip], where stripe = i / (count / kStripes): `skip` is 0
// for a filter's own contiguous words, and the rest of each stripe's length in a FilterStore.
struct FilterView {
  const uint64_t* words = nullptr;
  uint32_t count = 0;
  uint8_t order = kStripeBits;
  uint64_t skip = 0;
  const uint64_t* word_of(uint64_t key) const {
    return &words[(((key >> (64 - order)) * count) >> order) + (key >> (64 - kStripeBits)) * skip];
  }
  const uint64_t* word_at(uint32_t i) const {
    return &words[i + (i / (count >> kStripeBits)) * skip];
  }
  bool may_contain(uint64_t key) const {
    const uint64_t bits = (uint64_t{1} << (key & 63)) | (uint64_t{1} << ((key >> 6) & 63)) |
                          (uint64_t{1} << ((key >> 12) & 63));
    return (*word_of(key) & bits) == bits;
  }
};

// The quadgram set of one file. Immutable once built; any number of threads may test it.
// How a filter's bits are set while it is built: one quadgram at a time, or four at a time with
// AVX2 (on x86-64 processors that have it). Every level gives the same words.
enum class FilterBuildLevel { kScalar, kAvx2 };

// The fastest level this processor runs (decided once). Thread-safe.
FilterBuildLevel best_filter_build_level();

class QuadgramFilter {
 public:
  QuadgramFilter() = default;
  // The filter of `bytes` (about 6 bits per distinct quadgram, in whole stripes: at least
  // kStripes words). Every key goes straight into a wide filter of the scratch, whose share of
  // bits set tells how many distinct quadgrams the text holds; it is then folded to that size. A
  // text with more than the wide filter can count is scanned again into a wider one.
  static QuadgramFilter build(std::string_view bytes, QuadgramScratch& scratch) {
    return build(bytes, scratch, best_filter_build_level());
  }
  // The same at `level` (one this processor runs).
  static QuadgramFilter build(std::string_view bytes, QuadgramScratch& scratch,
                              FilterBuildLevel level);
  // False only when the file holds no such quadgram.
  bool may_contain(uint64_t key) const { return view().may_contain(key); }
  FilterView view() const { return FilterView{words_.get(), count_, order_}; }
  size_t memory_bytes() const { return size_t{count_} * sizeof(uint64_t); }

 private:
  std::unique_ptr<uint64_t[]> words_;
  uint32_t count_ = 0;
  uint8_t order_ = kStripeBits;
};

// Copies of filters laid out stripe by stripe in large blocks of memory: a block holds kStripes
// stripes of equal length, and each copy takes the same place in every stripe, so that the words
// one key selects from every copy in a block lie in one stripe, copy after copy. Testing one key
// against many copies in the order of their addresses then reads a few regions front to back,
// where filters of their own lie all over the heap. A block goes back to the system once no copy
// in it is kept. Thread-safe (one lock inside; copying runs outside it).
class FilterStore {
 public:
  // Blocks whose stripes hold `block_stripe_words` words each (512 KiB, 8 MiB a block, unless a
  // test asks for small ones); a filter whose part of a stripe would take more than an eighth
  // of that gets a block of its own.
  explicit FilterStore(uint64_t block_stripe_words = uint64_t{1} << 16)
      : block_stripe_words_(block_stripe_words) {}
  FilterStore(const FilterStore&) = delete;
  FilterStore& operator=(const FilterStore&) = delete;
  ~FilterStore();

  // A copy of `filter` (any layout) in the store; null words when `filter` has none or no
  // memory can be had.
  FilterView add(FilterView filter);
  // Gives up a copy that add returned (null words: nothing).
  void remove(FilterView copy);
  // The memory of every block, let go of (unmapped) when this goes.
  class Released {
   public:
    Released() = default;
    Released(Released&& other) noexcept : blocks_(std::move(other.blocks_)) {
      other.blocks_.clear();
    }
    Released& operator=(Released&& other) noexcept;
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released();

   private:
    friend class FilterStore;
    std::vector<std::pair<void*, size_t>> blocks_;
  };
  // Gives up every copy at once, the store left empty: for a caller that refers to none of them
  // any more, and lets go of their memory later (outside its locks: unmapping takes a while).
  Released release_all();
  // Whether `copy` lies in a block (not the one taking new copies) of which at most half is
  // kept: moving the copies out of such blocks gives their memory back.
  bool wasteful(FilterView copy) const;
  // Memory held by blocks, the part of it the copies kept take, and the part that copies given
  // up left unused (space never handed out is in neither).
  size_t memory_bytes() const;
  size_t kept_bytes() const;
  size_t unused_bytes() const;
  // From now on blocks are offered large pages where the system has them (once the store holds
  // more than one), those held already too: the system may merge their pages in the
  // background. Blocks are
  // filled in small pages until then (a large page fresh from some virtual machines costs more
  // than the small pages it replaces); a store kept long is scanned with fewer misses of the
  // address cache in large ones.
  void prefer_large_pages();

 private:
  struct Block {
    uint64_t* base = nullptr;
    uint64_t stripe_words = 0;  // length of each stripe
    uint64_t used = 0;          // words of each stripe handed out
    uint64_t kept = 0;          // of which still kept
  };
  // The block of `blocks` (blocks_, written to or not) holding the copy at `words`, or end.
  template <typename Blocks>
  static auto holding(Blocks& blocks, const uint64_t* words) -> decltype(blocks.begin());
  const uint64_t block_stripe_words_;
  mutable std::mutex mutex_;
  std::map<uintptr_t, Block> blocks_;  // by base address
  uintptr_t current_ = 0;              // base of the block taking new copies (0: none)
  size_t bytes_ = 0;
  uint64_t used_ = 0;  // words of each stripe handed out, over all blocks
  uint64_t kept_ = 0;  // of which still kept
  bool large_pages_ = false;
};

// A condition every matching file's quadgram set meets: for each element of `all_of`, one of
// its alternatives has all its keys present. `none` means no condition could be derived:
// every file may match. `texts`, when it has the shape of `all_of`, holds beside each
// alternative's keys the literal text they were taken from (for printing only; conditions
// built by hand may leave it empty).
struct QuadgramCondition {
  bool none = true;
  std::vector<std::vector<std::vector<uint64_t>>> all_of;
  std::vector<std::vector<std::string>> texts;

  // False when the file cannot match. Thread-safe (pure).
  bool may_match(const QuadgramFilter& filter) const { return may_match(filter.view()); }
  bool may_match(FilterView filter) const;
  // Keeps of `candidates` those whose filter may match, in order. Key by key over all of them,
  // the key that the fewest of a sample hold first: each pass reads the candidates and the
  // words their key selects in order, so that copies in a FilterStore taken in the order of
  // their addresses are read a stripe at a time, front to back. Thread-safe (pure).
  struct Candidate {
    uint32_t id;  // the caller's
    FilterView filter;
  };
  void keep_matching(std::vector<Candidate>& candidates) const;
  // The same for the candidates of `from` that have a filter (null words: none), kept in
  // `out` in their order: `from` itself is not copied. Thread-safe (pure).
  void keep_matching(const std::vector<Candidate>& from, std::vector<Candidate>& out) const;
};

// The condition of a content search's pattern: a literal (matched byte for byte, ASCII letters
// folded when insensitive) of four bytes or more needs every quadgram of itself; a regular
// expression needs, for the whole expression and for each run of a top-level sequence (or, where
// a run gives none, for parts of it), one of the literal texts every match of it contains
// (nothing is derived from texts shorter than four bytes, from parts with no such texts, or
// from a text a match of which may take bytes of a U+FFFD that the matcher inserts into an
// invalid line: the whole of it inside, or a part at either end). `case_sensitive` is the
// search's resolved rule.
// Thread-safe (pure).
QuadgramCondition condition_for(std::string_view pattern, bool regex, bool case_sensitive);

// `condition` in one line: "true" when it has no condition (every file may match); otherwise
// its parts joined by " & ", each a quoted text or, for a choice of texts, "(\"a\"|\"b\")"; a
// part that nothing meets is "false"; a part with the same texts as one before it is left out
// (it adds nothing). In quotes, a byte outside printable ASCII is \xHH and a
// quote or backslash is escaped; an alternative without its text shows its count of keys as
// "<N keys>". Thread-safe (pure).
std::string condition_string(const QuadgramCondition& condition);

}  // namespace kelvane::mcp
