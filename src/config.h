// The parsed command line. Built once by parse_args, read-only afterwards; worker threads
// may share a const Config freely.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kelvane {

// What reading a file would give the content search, known beforehand by whoever supplies a
// ContentPrefilter: the file cannot match (its reading would deliver `bytes` bytes), it is
// binary (`bytes` as counted for a binary file: its length), or it is above the size limit.
struct KnownContent {
  enum class Kind : uint8_t { kNoMatch, kBinary, kHuge };
  Kind kind = Kind::kNoMatch;
  uint64_t bytes = 0;
};

// Asked, with the full path as the walk formed it, for each regular file whose contents the
// search is about to read: an answer lets the search count the file as that answer says without
// reading it; nullopt reads it as usual. Must answer exactly what the reading would give. Called
// from the walk's worker threads at once.
using ContentPrefilter = std::function<std::optional<KnownContent>(std::string_view full_path)>;

// One entry of a directory in a TreeListing: a regular file or a directory (the walk takes no
// other kind of entry).
struct ListedEntry {
  std::string_view name;
  bool directory = false;
  // A file: what reading it gives, when the listing knows it (nullopt: the search reads it).
  std::optional<KnownContent> known;
  // A directory: its handle in the same listing, or kUnlisted when the listing does not know
  // its entries (the walk then lists it from the disk).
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

// An embedding program's listing of directories as the disk gives them now, in place of listing
// them: the walk applies its own rules to the entries exactly as to those it lists itself.
// Immutable once handed to a search; any number of threads may read it.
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

struct Config {
  std::string pattern;  // exactly as typed
  bool regex = false;
  std::string target = "content";          // ASCII-lowercased, checked by run()
  std::string path_scope = "path";         // ASCII-lowercased, checked by run()
  std::vector<std::string> root_args;      // as typed; "." when none was given
  std::vector<std::string> roots;          // absolute_path of each root_arg
  std::optional<std::string> common_root;  // only with two or more roots
  std::string mode = "files";              // ASCII-lowercased, checked by run()
  std::string case_mode = "smart";         // the `case` option, ASCII-lowercased, alias kept
  std::vector<std::string> globs;          // normalize_relpath of each --glob
  std::vector<std::string> excludes;       // normalize_relpath of each --exclude
  uint64_t limit = 50;                     // 1..1000
  std::optional<std::string> cursor_text;  // --cursor exactly as typed
  uint64_t cursor = 0;                     // cursor_text by the number rule, else 0
  uint64_t context_lines = 0;
  // Not from the command line: an embedding program's knowledge of file contents (empty: none).
  ContentPrefilter prefilter;
  // Not from the command line: an embedding program's listing of the directory roots (null:
  // the walk lists every directory itself).
  std::shared_ptr<const TreeListing> listing;
};

// The one-line usage text (also the failure message for -h/--help).
extern const char* const kUsageText;

// Reads the process arguments (program name excluded) into a Config, or returns the first
// failure message (the usage text for -h/--help). An argument that is not valid UTF-8 is
// refused first: "argument N is not valid UTF-8", N counting from 1. Prints nothing. Pure apart
// from asking for the current directory and the metadata of the roots (for the common root).
// Call from the main thread only (it reads the current directory).
Result<Config> parse_args(const std::vector<std::string>& args);

// The number rule: optional "+", one or more ASCII digits (leading zeros allowed), value fits in
// 64 bits; anything else (empty, "+" alone, "-", blanks, overflow) gives nullopt. Thread-safe.
std::optional<uint64_t> parse_number(std::string_view text);

}  // namespace kelvane
