// Directory listing and the parallel directory walker.
//
// Directories are read with openat + getdents64; an entry's type comes from the listing, with
// an fstatat (symbolic links not followed) when the file system reports none. Symbolic links
// below the root are never followed; the root itself is resolved if it is one. No ignore file
// is read and hidden entries are not special. No recursion, and directories are opened relative to
// an open ancestor (DirAnchor) under a process-wide budget of descriptors, so neither the
// stack, the descriptors held nor the cost of opening a directory grows with the depth of the
// tree.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // Called after the last entry of each listed directory, while that directory's descriptor
  // (its entries' dir_fd) is still open.
  virtual void directory_done() {}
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

// An open directory that the directories waiting below it are opened relative to; closed when
// the last of them lets go of it. At most kAnchorBudget anchors are open in the process at any
// moment (fewer when the descriptor limit is low); past that, a directory's subdirectories are
// anchored at its nearest anchored ancestor instead. Immutable; shared across threads.
class DirAnchor {
 public:
  DirAnchor(int fd, size_t child_offset) : fd_(fd), child_offset_(child_offset) {}
  ~DirAnchor();
  DirAnchor(const DirAnchor&) = delete;
  DirAnchor& operator=(const DirAnchor&) = delete;
  int fd() const { return fd_; }
  // Where, in the full path of a directory below this one, the part relative to it begins.
  size_t child_offset() const { return child_offset_; }

 private:
  int fd_;
  size_t child_offset_;
};

// A directory waiting to be listed: its full path and the nearest open ancestor to open it
// from (null: opened by its full path, piecewise beyond PATH_MAX).
struct PendingDirectory {
  std::string path;
  std::shared_ptr<const DirAnchor> anchor;
};

// The most anchors open at once in the whole process.
inline constexpr size_t kAnchorBudget = 256;

// Reusable state for listing directories on one thread. Each directory is opened relative to
// its anchor, so opening costs the same at any depth; a deep chain holds one anchor at a time
// (each is let go as soon as its only subdirectory is open), and a tree that keeps many
// directories waiting at many depths holds at most the budget.
class DirectoryLister {
 public:
  // Runs `done` at the end of every listing that opened its directory, while the directory's
  // descriptor (its entries' dir_fd) is still open.
  void set_listing_done(std::function<void()> done) { listing_done_ = std::move(done); }
  DirectoryLister();
  DirectoryLister(const DirectoryLister&) = delete;
  DirectoryLister& operator=(const DirectoryLister&) = delete;
  // Lists the directory `dir` (a final symbolic link followed only when `follow_link`),
  // calling `on_entry` for every entry but "." and ".." until it returns false. `rel_offset` is
  // where rel_path begins within an entry's path. Returns 0, or the errno of the failure to
  // open or read it (entries already delivered stay delivered).
  int list(const PendingDirectory& dir, size_t rel_offset, bool follow_link,
           const std::function<bool(const DirEntry&)>& on_entry);
  // The directory `entry` (a subdirectory delivered by the running list call) as a directory
  // waiting to be listed. Call only from inside on_entry.
  PendingDirectory pending(const DirEntry& entry);

 private:
  std::function<void()> listing_done_;
  // Left uninitialised: the kernel fills it, and a small directory touches only its first page.
  std::unique_ptr<char[]> buffer_;
  std::string path_;
  int fd_ = -1;                              // the directory being listed
  size_t child_offset_ = 0;                  // where its entries' names begin in path_
  std::shared_ptr<const DirAnchor> parent_;  // the anchor it was opened from
  std::shared_ptr<const DirAnchor> own_;     // its own anchor, once a subdirectory needs it
  bool own_tried_ = false;
};

// Opens the directory `path` for listing, piecewise when it is longer than PATH_MAX. Returns a
// descriptor or -1 with errno set. Thread-safe.
int open_directory(const std::string& path, bool follow_link);

// Opens the directory `rel` relative to the open directory `base` (or AT_FDCWD), piecewise when
// it is longer than PATH_MAX; only the final component's link is followed, and only when
// `follow_link`. Returns a descriptor or -1 with errno set. Thread-safe.
int open_directory_at(int base, std::string_view rel, bool follow_link);

// The number of anchors open in the process now (for tests).
size_t open_anchor_count();

// Held paths: how a process that must read only what it has checked reaches the file system.
// It opens each directory (or file) it checked once, resolved beneath a directory it trusts,
// and holds the descriptor under the path it is known by. From then on every path the search
// opens or inspects by name through open_held_path or stat_held_path is reached from the held
// descriptor of its longest held prefix, resolved beneath it (no component may leave it and no
// magic link is followed), and a path below no held one is refused with EACCES. Until the
// first path is held, both behave as open(2) and stat(2) / lstat(2).

// Holds `fd` (owned from now on; O_PATH is enough) as what the absolute, lexically normal
// `path` names. A held file is opened anew through /proc/self/fd; where that cannot be reached
// (a view of the file system without /proc), through `reopen_dir` (owned from now on, -1 for
// none) and the name `reopen_name` in it, no link followed, and only if what it opens is the
// file `fd` holds. Call before the searching starts; not safe against concurrent lookups.
void hold_path(std::string path, int fd, int reopen_dir = -1, std::string reopen_name = {});

// True once a path is held. Thread-safe.
bool paths_held();

// open(2) of the absolute `path` through the held paths (see above). A held path itself is
// reopened from its descriptor, its final link (resolved when it was held) not followed again.
// Returns a descriptor or -1 with errno set. Thread-safe.
int open_held_path(const std::string& path, int flags);

// stat(2) (`follow`) or lstat(2) of the absolute `path` through the held paths. Returns 0 or
// -1 with errno set. Thread-safe.
int stat_held_path(const std::string& path, struct stat& st, bool follow);

// Which symbolic links open_beneath may resolve on the way.
enum class BeneathLinks : uint8_t {
  kInside,  // links that stay below the directory (openat2 only: the walk by components
            // refuses every link)
  kNone,    // no link at all, the final component included (O_NOFOLLOW is added: with O_PATH
            // a final link is opened itself)
};

// Opens `rel` below the directory `dir_fd` without leaving it: openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_MAGICLINKS (and RESOLVE_NO_SYMLINKS with BeneathLinks::kNone), tried again
// while the kernel asks to (EAGAIN, EINTR), or, where the kernel lacks openat2, component by
// component refusing ".." and every symbolic link. An empty `rel` opens `dir_fd` itself.
// Returns a descriptor or -1 with errno set (EXDEV or ELOOP for a path that would leave).
// Thread-safe.
int open_beneath(int dir_fd, std::string_view rel, int flags,
                 BeneathLinks links = BeneathLinks::kInside);

// The target of the symbolic link `rel` beneath the directory `dir_fd` (the directory holding
// it opened as open_beneath opens it, the link read there by its name); nullopt when `rel` is
// not a link or cannot be reached. Thread-safe.
std::optional<std::string> read_link_beneath(int dir_fd, std::string_view rel);

// True when `path` is `dir` or lies below it, compared component by component ("/a/bc" is not
// below "/a/b"; "/a/b/" is "/a/b"). "/" holds every absolute path and "" every relative one
// (or any path). Both are written as absolute_path or normalize_relpath writes them.
// Thread-safe (pure).
bool path_at_or_below(std::string_view path, std::string_view dir);

// What open_beneath does where the kernel lacks openat2: `rel` opened one component at a time,
// refusing ".." (EXDEV) and every symbolic link, the final one included. Thread-safe.
int open_beneath_by_components(int dir_fd, std::string_view rel, int flags);

}  // namespace kelvane::platform
