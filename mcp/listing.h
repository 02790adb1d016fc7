// The listing a search process walks in place of the disk: the index's tree in a sealed memory
// file (the catalog, written when the index is ready and again once many changes have piled
// up), and the changes since the catalog was written (the overlay: every directory changed
// since, whole), with the files that must be read all the same.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tree_listing.h"

namespace kelvane::mcp {

// One entry of a listed directory: a regular file (what reading it gives, when known) or a
// directory (its number in the listing, or TreeListing::kUnlisted when its entries are not
// known).
struct CatalogEntry {
  std::string name;
  bool directory = false;
  std::optional<KnownContent> known;
  uint32_t dir = TreeListing::kUnlisted;
};

// One listed directory: its absolute path, identity and entries.
struct CatalogDirectory {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::vector<CatalogEntry> entries;
  // In an overlay: the catalog's number of the directory it replaces (kUnlisted: none).
  uint32_t replaces = TreeListing::kUnlisted;
};

// A new sealed memory file holding `dirs` (directory k has number k), its descriptor numbered
// 16 or above and closed on exec; -1 when none can be made. Files' readings are stored as
// known; entry numbers count the entries of all directories in order. With each directory it
// stores its subtree's totals (see TreeListing::totals), known where every directory below it
// has a larger number than the one listing it. Any thread.
int seal_catalog(const std::vector<CatalogDirectory>& dirs);

// The overlay of a search: `dirs` replace or add to the catalog's directories (overlay
// directory k has number catalog_dirs + k), `removed` are catalog directories that no longer
// exist, and `must_read` are catalog entry numbers of files to read although the catalog knows
// their reading. `names_checked`: every catalog file below the search's roots whose name or
// path the search's path pattern may match is among `must_read` (see ListedTotals). Pure.
std::string encode_overlay(const std::vector<CatalogDirectory>& dirs,
                           const std::vector<uint32_t>& removed,
                           const std::vector<uint32_t>& must_read, bool names_checked = false);

// The catalog mapped from a descriptor with an overlay applied. Immutable; any thread.
class MappedListing : public TreeListing {
 public:
  // Maps the catalog `fd` (kept mapped for the life of the process) and decodes `overlay`;
  // null when either is not what seal_catalog and encode_overlay make.
  static std::shared_ptr<const MappedListing> open(int fd, std::string_view overlay);
  // Maps the catalog `fd` ahead of open and reads a byte of every page, so that the search
  // meets none of the cost of first touching them (a process that waits for its call does this
  // meanwhile); open of the same descriptor then takes this mapping. Nothing when `fd` is not a
  // sealed catalog (nor open at all). Before any open, one thread.
  static void premap(int fd);

  uint32_t find(std::string_view path, uint64_t device, uint64_t inode) const override;
  void list(uint32_t dir, const std::function<void(const ListedEntry&)>& on_entry) const override;
  // The catalog's totals of a catalog directory, unless the overlay changes anything below it
  // (a directory replaced or removed, a file to read).
  std::optional<ListedTotals> totals(uint32_t dir) const override;

 private:
  MappedListing() = default;
  // Marks the catalog directories with a change below them (see totals), given each
  // directory's first entry (see directory_firsts in listing.cc; empty: no totals).
  void mark_changed(const std::vector<uint32_t>& first, const std::vector<uint32_t>& must_read);
  const char* base_ = nullptr;
  size_t size_ = 0;
  uint64_t dirs_ = 0;
  uint64_t entries_ = 0;
  uint64_t slots_ = 0;
  size_t dirs_at_ = 0, entries_at_ = 0, slots_at_ = 0, names_at_ = 0, totals_at_ = 0;
  std::vector<CatalogDirectory> overlay_;
  std::unordered_map<std::string_view, uint32_t> overlay_by_path_;
  std::unordered_map<uint32_t, uint32_t> replaced_;  // catalog directory to overlay index
  std::vector<bool> removed_;                        // by catalog directory
  std::vector<bool> must_read_;                      // by catalog entry
  bool totals_usable_ = false;  // false: no totals (a catalog laid out otherwise)
  bool names_checked_ = false;  // see encode_overlay
  std::vector<bool> changed_;   // by catalog directory: something below it changed
};

}  // namespace kelvane::mcp
