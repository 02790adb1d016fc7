// Directory listing and the parallel directory walker.
//
// Directories are read with openat + getdents64; an entry's type comes from the listing, with
// an fstatat (symbolic links not followed) when the file system reports none. Symbolic links
// below the root are never followed; the root itself is resolved if it is one. No ignore file
// is read and hidden entries are not special. No recursion and at most two descriptors per
// worker at any moment, so neither the stack nor the descriptor limit depends on the depth of
// the tree; paths longer than PATH_MAX are opened piecewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glob.h"

namespace kelvane::platform {

enum class EntryType : uint8_t { kUnknown, kFile, kDirectory, kSymlink, kOther };

// One entry below the root, valid only during the call that receives it.
struct DirEntry {
  std::string_view path;      // the root as given + "/" + rel_path (raw bytes)
  std::string_view rel_path;  // relative to the root: "/" separators, no leading "/"
  std::string_view name;      // the last component
  EntryType type = EntryType::kUnknown;
  int dir_fd = -1;  // the open parent directory; stat or open `name` relative to it
};

// A directory that could not be opened or read.
struct WalkError {
  std::string_view path;
  int error_number = 0;
};

// Receives the entries of one worker thread. Used by that thread only.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual void visit(const DirEntry& entry) = 0;
  virtual void visit_error(const WalkError& error) = 0;
  // Called once on the worker's thread after its last entry (also when it saw none).
  virtual void finish() = 0;
};

// Makes one visitor per worker. Called on the walking thread, just before each worker starts.
class WalkVisitorBuilder {
 public:
  virtual ~WalkVisitorBuilder() = default;
  virtual std::unique_ptr<WalkVisitor> build() = 0;
};

// Decides whether an entry is visited (and, for a directory, entered). Called concurrently
// from all workers: it must be thread-safe.
using EntryFilter = std::function<bool(const DirEntry&)>;

struct WalkOptions {
  size_t threads = 1;
  // When set, the override globs decide every entry (matched against rel_path) and `filter`
  // is not used.
  const OverrideGlobs* overrides = nullptr;
  EntryFilter filter;  // when empty (and no overrides) every entry is kept
};

// Walks the tree below `root` with `options.threads` workers (at least one), each with its own
// visitor from `builder`. Directories are shared through one stack (each worker goes depth
// first). Every entry below the root is filtered once; kept entries are visited, kept
// directories entered. Errors go to the visitors. Returns when every worker has ended and
// its visitor has finished.
void walk_parallel(std::string_view root, const WalkOptions& options, WalkVisitorBuilder& builder);

// Reusable state for listing directories on one thread.
// Keeps the descriptor of the directory it listed last: a directory below it (the usual next
// one in a depth-first walk) is opened relative to it, so that opening stays cheap however
// deep the tree is. At most two directory descriptors are open at any moment.
class DirectoryLister {
 public:
  DirectoryLister();
  ~DirectoryLister();
  DirectoryLister(const DirectoryLister&) = delete;
  DirectoryLister& operator=(const DirectoryLister&) = delete;
  // Lists the directory `path` (a final symbolic link followed only when `follow_link`),
  // calling `on_entry` for every entry but "." and ".." until it returns false. `rel_offset` is
  // where rel_path begins within an entry's path. Returns 0, or the errno of the failure to
  // open or read it (entries already delivered stay delivered).
  int list(std::string_view path, size_t rel_offset, bool follow_link,
           const std::function<bool(const DirEntry&)>& on_entry);

 private:
  int open_below_anchor(bool follow_link);

  std::vector<char> buffer_;
  std::string path_;
  int anchor_fd_ = -1;       // the directory listed last, or -1
  std::string anchor_path_;  // its path, ending in "/"
};

// Opens the directory `path` for listing, piecewise when it is longer than PATH_MAX. Returns a
// descriptor or -1 with errno set. Thread-safe.
int open_directory(const std::string& path, bool follow_link);

}  // namespace kelvane::platform
