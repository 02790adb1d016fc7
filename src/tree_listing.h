// What an embedding program that keeps a listing of directories (an index) may tell the walk
// in place of the disk, and the two rules both sides apply to it.
//
// The whole contract, in one place:
//   - A TreeListing knows some directories, each by a handle (find: its absolute, lexically
//     normal path, device and inode as the disk gives them now). Listing a known directory
//     gives its entries, a regular file or a directory each (ListedEntry); a directory below
//     that the listing does not know is walked from the disk.
//   - A listed file may come with what reading it would give the content search
//     (KnownContent): it cannot match (and how many bytes its reading counts), it is binary, or
//     it is above the size limit. The walk then counts and records it from that answer without
//     reading it, so the answer must be exactly what the reading would give; a file without an
//     answer is read.
//   - A listed directory may give the totals of its whole subtree (ListedTotals): what the walk
//     would count, reading none of them, for every file below it that the built-in rules alone
//     keep (kept_by_builtin_rules), each counted as count_listed_file counts it. The walk takes
//     them only where the built-in rules alone decide its entries and there are no claims to
//     make (a single root); a search that matches paths takes them only when the listing says
//     it checked the names below for this search's path pattern.
//   - The walk applies its own entry decision to listed entries exactly as to those it lists
//     itself: a listing never widens or narrows what is searched.
// A listing is immutable once handed to a search, and any number of threads may read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kelvane {

// What reading a file would give the content search: the file cannot match (its reading
// would deliver `bytes` bytes), it is binary (`bytes` as counted for a binary file: its
// length), or it is above the size limit (`bytes` unused).
struct KnownContent {
  enum class Kind : uint8_t { kNoMatch, kBinary, kHuge };
  Kind kind = Kind::kNoMatch;
  uint64_t bytes = 0;
};

// One entry of a directory in a TreeListing: a regular file or a directory (the walk takes no
// other kind of entry). Its texts last for the call that hands it over.
struct ListedEntry {
  std::string_view name;
  bool directory = false;
  // A file: what reading it gives, when the listing knows it (nullopt: the search reads it).
  std::optional<KnownContent> known;
  // A directory: its handle in the same listing, or TreeListing::kUnlisted when the listing
  // does not know its entries (the walk then lists it from the disk).
  uint32_t dir = UINT32_MAX;
};

// What a walk that reads none of them counts for the files of a listed directory's whole
// subtree (see count_listed_file): files scanned and their bytes, binary and huge files.
struct ListedTotals {
  uint64_t scanned = 0;
  uint64_t bytes = 0;
  uint64_t binary = 0;
  uint64_t huge = 0;
  // The listing was made for this search's path pattern and tells that no file below has a
  // name (or path) it can match: a search that matches paths may take the totals too.
  bool names_checked = false;
};

// An embedding program's listing of directories as the disk gives them now, read by the walk
// in place of listing them.
class TreeListing {
 public:
  static constexpr uint32_t kUnlisted = UINT32_MAX;
  virtual ~TreeListing() = default;
  // The handle of the directory at the absolute, lexically normal `path`, provided the listing
  // knows it as the directory of that device and inode number; kUnlisted otherwise.
  virtual uint32_t find(std::string_view path, uint64_t device, uint64_t inode) const = 0;
  // Calls `on_entry` for every entry of the directory `dir` (a handle from find or from an
  // entry), in no particular order.
  virtual void list(uint32_t dir,
                    const std::function<void(const ListedEntry&)>& on_entry) const = 0;
  // The totals of every file below `dir` (at any depth) that the built-in rules alone keep
  // (kept_by_builtin_rules, applied to each entry below a kept directory), provided the listing
  // knows what reading each of them gives and lists every directory it keeps below `dir`;
  // nullopt otherwise (the walk then goes through the directory entry by entry).
  virtual std::optional<ListedTotals> totals(uint32_t /*dir*/) const { return std::nullopt; }
};

// Whether the parallel walk of a root with no globs, excludes or ignore-file patterns keeps an
// entry named `name`, a directory or a file, whose parent directory it keeps: every name but
// the built-in ignored directory and file names (either kind of entry). Thread-safe (pure).
bool kept_by_builtin_rules(std::string_view name);

// Adds to `totals` what a walk counts for a file it does not read, knowing what reading it
// gives: a scanned file and its bytes, a binary one counted as such too, a huge one as huge
// alone. Pure.
void count_listed_file(ListedTotals& totals, const KnownContent& known);

}  // namespace kelvane
