// The catalog's layout: the index's listing of a tree as a search process maps it.
//
// All numbers are little-endian as the machine writes them (the catalog never leaves it), and
// every offset is from the start of the file. In order:
//
//   CatalogHeader   magic "KVLIST02", then the counts and offsets below (72 bytes)
//   DirRecord       x dirs     device, inode, first entry, entry count, path (offset into the
//                              names, length)
//   EntryRecord     x entries  a file's byte count when known, its name (offset, length), the
//                              number of the directory it is (kUnlisted: not listed), flags
//                              (kEntryDirectory, kEntryKnown) and the kind of its reading
//   TotalsRecord    x dirs     the totals of each directory's subtree as the built-in rules
//                              keep it (valid with kTotalsKnown), and its parent (kUnlisted:
//                              none, or not a parent with a smaller number)
//   slots           x slots    uint32: a hash table of the directories' paths (open
//                              addressing by path_hash, directory number + 1; 0 empty),
//                              slots a power of two, at least 16 and twice the directories
//   names                      the paths and names, one after another, without terminators
//
// Directories are numbered in the order of their paths and each one's entries follow the
// previous one's, so that a directory's subtree is a range of numbers and of entries. A reader
// checks the header against the file's size (read_catalog_header) and every record's offsets
// against the sections as it reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace kelvane::mcp::catalog_format {

inline constexpr char kMagic[8] = {'K', 'V', 'L', 'I', 'S', 'T', '0', '2'};

struct CatalogHeader {
  char magic[8];
  uint64_t dirs;
  uint64_t entries;
  uint64_t slots;
  uint64_t dirs_at;
  uint64_t entries_at;
  uint64_t slots_at;
  uint64_t names_at;
  uint64_t totals_at;
};
static_assert(sizeof(CatalogHeader) == 72);

struct DirRecord {
  uint64_t device;
  uint64_t inode;
  uint32_t first_entry;
  uint32_t entry_count;
  uint32_t path_at;
  uint32_t path_length;
};
static_assert(sizeof(DirRecord) == 32);

inline constexpr uint8_t kEntryDirectory = 1;
inline constexpr uint8_t kEntryKnown = 2;

struct EntryRecord {
  uint64_t bytes;
  uint32_t name_at;
  uint32_t dir;
  uint16_t name_length;
  uint8_t flags;
  uint8_t kind;
  uint8_t unused[4];
};
static_assert(sizeof(EntryRecord) == 24);

inline constexpr uint32_t kTotalsKnown = 1;

struct TotalsRecord {
  uint64_t scanned;
  uint64_t bytes;
  uint64_t binary;
  uint64_t huge;
  uint32_t parent;
  uint32_t flags;
};
static_assert(sizeof(TotalsRecord) == 40);

using Slot = uint32_t;

// The record of type T at `at` bytes into `base` (copied out: the file need not be aligned).
// The caller has checked that it lies inside the file. Pure.
template <typename T>
T record_at(const char* base, uint64_t at) {
  T value;
  std::memcpy(&value, base + at, sizeof value);
  return value;
}

// The hash of a directory's path in the slots. Pure.
inline uint64_t path_hash(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

// The header of a catalog of `size` bytes at `base`, when its sections lie where the layout
// puts them, in that order, inside the file; nullopt otherwise. Pure.
inline std::optional<CatalogHeader> read_catalog_header(const char* base, size_t size) {
  if (size < sizeof(CatalogHeader)) return std::nullopt;
  const CatalogHeader h = record_at<CatalogHeader>(base, 0);
  const bool sane = std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.dirs < UINT32_MAX &&
                    h.entries < UINT32_MAX && h.slots >= 16 && (h.slots & (h.slots - 1)) == 0 &&
                    h.slots <= size && h.dirs < h.slots && h.dirs_at == sizeof(CatalogHeader) &&
                    h.entries_at == h.dirs_at + h.dirs * sizeof(DirRecord) &&
                    h.totals_at == h.entries_at + h.entries * sizeof(EntryRecord) &&
                    h.slots_at == h.totals_at + h.dirs * sizeof(TotalsRecord) &&
                    h.names_at == h.slots_at + h.slots * sizeof(Slot) && h.names_at <= size;
  if (!sane) return std::nullopt;
  return h;
}

}  // namespace kelvane::mcp::catalog_format
