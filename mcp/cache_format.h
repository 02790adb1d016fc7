// The cache file's layout. Numbers are little-endian as the machine writes them (a cache never
// leaves the machine), offsets are from the start of the file, every section starts at a
// multiple of 8. In order:
//
//   CacheHeader    magic "KVINDEX\0", the format version, the header's size, the moment the
//                  cache was written (real-time clock, ns), the file's size, the checksum of the
//                  whole file (computed with its own field zero), the counts and offsets below,
//                  and the indexed directory (offset and length in the names)
//   CachedDir      x dirs      device, inode, its first child and child count, its path
//                              relative to the indexed directory ("" for itself) in the names;
//                              in the order of their paths
//   CachedChild    x children  an entry of a directory: its name in the names, what it is
//                              (DirChild) and, for a file whose reading is kept, its number
//                              among the files (kNoFile: none); each directory's children in
//                              the order of their names
//   CachedFile     x files     the identity (device, inode, size, modification and change
//                              times in ns), the reading (kind, byte count) and, for a text
//                              file, its filter: word count, order and place in the stripes
//   filters        kStripes stripes of stripe_words words each: every filter's part of a
//                              stripe at the same place in each (as FilterStore lays them out)
//   names          the indexed directory, the paths and names, without terminators
//
// A reader checks the header against the file, the checksum, and then every record's offsets
// and values before it uses any of them (LoadedCache::check).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kelvane::mcp::cache_format {

inline constexpr char kCacheMagic[8] = {'K', 'V', 'I', 'N', 'D', 'E', 'X', '\0'};
inline constexpr uint32_t kCacheVersion = 2;  // 2: the checksum in sixteen lanes
inline constexpr uint32_t kNoFile = UINT32_MAX;

struct CacheHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_bytes;
  int64_t written_ns;
  uint64_t file_bytes;
  uint64_t checksum;
  uint64_t dirs;
  uint64_t children;
  uint64_t files;
  uint64_t stripe_words;
  uint64_t names_bytes;
  uint64_t dirs_at;
  uint64_t children_at;
  uint64_t files_at;
  uint64_t filters_at;
  uint64_t names_at;
  uint64_t dir_at;
  uint64_t dir_length;
};
static_assert(sizeof(CacheHeader) == 136);

struct CachedDir {
  uint64_t device;
  uint64_t inode;
  uint64_t first_child;
  uint64_t path_at;
  uint32_t child_count;
  uint32_t path_length;
};
static_assert(sizeof(CachedDir) == 40);

struct CachedChild {
  uint64_t name_at;
  uint32_t name_length;
  uint32_t file;
  uint8_t kind;
  uint8_t unused[7];
};
static_assert(sizeof(CachedChild) == 24);

struct CachedFile {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t mtime_ns;
  int64_t ctime_ns;
  uint64_t bytes;
  uint64_t filter_at;  // the filter's place in each stripe, in words
  uint32_t filter_count;
  uint8_t kind;
  uint8_t filter_order;
  uint8_t unused[2];
};
static_assert(sizeof(CachedFile) == 64);

template <typename T>
inline T record_at(const char* base, uint64_t at) {
  T value;
  std::memcpy(&value, base + at, sizeof value);
  return value;
}

inline uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Sets the offsets of `h` to where the layout puts its sections after its counts, and the
// file's size; `stripes` is the number of stripes of the filters (kStripes). The counts are
// below 2^32 each, as a reader requires, so that nothing overflows. Pure.
inline void place_sections(CacheHeader& h, uint64_t stripes) {
  h.dirs_at = sizeof(CacheHeader);
  h.children_at = h.dirs_at + h.dirs * sizeof(CachedDir);
  h.files_at = h.children_at + h.children * sizeof(CachedChild);
  h.filters_at = h.files_at + h.files * sizeof(CachedFile);
  h.names_at = h.filters_at + h.stripe_words * stripes * sizeof(uint64_t);
  h.file_bytes = round8(h.names_at + h.names_bytes);
}

// A checksum of bytes that may come in pieces (the same value however they are cut), read
// eight bytes at a time in sixteen independent lanes, each word mixed into its lane by a
// multiply (a cache of the kernel's size checks in under ten milliseconds). One thread.
class ChecksumStream {
 public:
  ChecksumStream() {
    for (int k = 0; k < kLanes; ++k) lane_[k] = static_cast<uint64_t>(k + 1);
  }
  void add(const char* data, size_t n) {
    total_ += n;
    if (held_ > 0) {
      const size_t take = std::min(n, kBlock - held_);
      std::memcpy(tail_ + held_, data, take);
      held_ += take;
      data += take;
      n -= take;
      if (held_ < kBlock) return;
      mix(tail_);
      held_ = 0;
    }
    for (; n >= kBlock; data += kBlock, n -= kBlock) mix(data);
    std::memcpy(tail_, data, n);
    held_ = n;
  }
  uint64_t value() const {
    uint64_t h = total_;
    for (size_t at = 0; at < held_; ++at) h = (h ^ static_cast<unsigned char>(tail_[at])) * kPrime;
    for (int k = 0; k < kLanes; ++k) h = ((h ^ lane_[k]) * kPrime) ^ (h >> 31);
    return h;
  }

 private:
  static constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ull;
  static constexpr int kLanes = 16;
  static constexpr size_t kBlock = 8 * kLanes;
  void mix(const char* block) {
    for (int k = 0; k < kLanes; ++k) {
      uint64_t w;
      std::memcpy(&w, block + 8 * k, 8);
      lane_[k] = (lane_[k] ^ w) * kPrime;
      lane_[k] ^= lane_[k] >> 29;
    }
  }
  uint64_t lane_[kLanes];
  char tail_[kBlock];
  size_t held_ = 0;
  uint64_t total_ = 0;
};

// The checksum of `bytes` at once (see ChecksumStream). Pure.
inline uint64_t checksum_of(std::string_view bytes) {
  ChecksumStream stream;
  stream.add(bytes.data(), bytes.size());
  return stream.value();
}

// The checksum of the cache of `size` bytes at `base`, its header's checksum field taken as
// zero. Pure.
inline uint64_t cache_checksum(const char* base, size_t size) {
  constexpr size_t field = offsetof(CacheHeader, checksum);
  const uint64_t before = checksum_of(std::string_view(base, field));
  const uint64_t after = checksum_of(std::string_view(base + field + 8, size - field - 8));
  return (before * 0x100000001B3ull) ^ after;
}

}  // namespace kelvane::mcp::cache_format
