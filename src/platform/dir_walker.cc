#include "platform/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelvane::platform {

namespace {

constexpr size_t kListBufferSize = 64 * 1024;
// Longest piece handed to one openat when a path exceeds PATH_MAX.
constexpr size_t kPieceLimit = PATH_MAX / 2;

EntryType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::kFile;
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

EntryType entry_type(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDirectory;
    case DT_LNK:
      return EntryType::kSymlink;
    case DT_UNKNOWN: {
      struct stat st;
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kUnknown;
      return type_from_mode(st.st_mode);
    }
    default:
      return EntryType::kOther;
  }
}

int open_flags(bool follow_link) {
  return O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
}

}  // namespace

int open_directory_at(int base, std::string_view rel, bool follow_link) {
  if (rel.size() < PATH_MAX) {
    const std::string whole(rel);
    int fd = ::openat(base, whole.c_str(), open_flags(follow_link));
    if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  }
  // Too long for one call: open it piece by piece, each piece relative to the previous one,
  // holding at most two descriptors of our own at a time.
  std::string_view rest = rel;
  int fd = base;
  bool own = false;
  if (!rest.empty() && rest.front() == '/') {
    fd = ::open("/", open_flags(true));
    if (fd < 0) return -1;
    own = true;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  std::string piece;
  while (!rest.empty()) {
    size_t cut = rest.size();
    if (cut > kPieceLimit) {
      cut = rest.rfind('/', kPieceLimit);
      if (cut == std::string_view::npos || cut == 0) {
        if (own) ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    piece.assign(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Intermediate pieces are directories already entered (or the resolved root).
    int next = ::openat(fd, piece.c_str(), open_flags(rest.empty() ? follow_link : true));
    int saved = errno;
    if (own) ::close(fd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    fd = next;
    own = true;
  }
  if (!own) return ::openat(base, ".", open_flags(true));
  return fd;
}

int open_directory(const std::string& path, bool follow_link) {
  if (paths_held()) return open_held_path(path, open_flags(follow_link));
  return open_directory_at(AT_FDCWD, path, follow_link);
}

namespace {

struct HeldPath {
  std::string path;
  int fd = -1;
  bool directory = false;
  int reopen_dir = -1;  // where a held file is found by name when /proc is not there
  std::string reopen_name;
};

// Filled before the search starts, read-only while it runs.
std::vector<HeldPath>& held_paths() {
  static std::vector<HeldPath> held;
  return held;
}
std::atomic<bool> g_paths_held{false};

// The held path that is `path` or its longest held prefix, with the rest of `path` after it;
// null when there is none.
const HeldPath* find_held(std::string_view path, std::string_view& rest) {
  const HeldPath* best = nullptr;
  for (const HeldPath& held : held_paths()) {
    const std::string_view p = held.path;
    if (path_at_or_below(path, p) && (best == nullptr || p.size() > best->path.size()))
      best = &held;
  }
  if (best != nullptr) {
    rest = path.substr(best->path.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  return best;
}

}  // namespace

bool path_at_or_below(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

int open_beneath_by_components(int dir_fd, std::string_view rel, int flags) {
  int fd = -1;
  std::string name;
  while (true) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    const size_t cut = rel.find('/');
    name.assign(rel.substr(0, cut));
    rel = cut == std::string_view::npos ? std::string_view() : rel.substr(cut);
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (name == "..") {
      if (fd >= 0) ::close(fd);
      errno = EXDEV;
      return -1;
    }
    const bool last = rel.empty();
    const int from = fd >= 0 ? fd : dir_fd;
    const int next = ::openat(
        from, name.empty() ? "." : name.c_str(),
        last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    // A link met on the way is refused as a link (ELOOP), as openat2 refuses one that leaves,
    // not as a missing directory.
    struct stat link;
    if (next < 0 && (saved == ENOTDIR || saved == ELOOP) &&
        ::fstatat(from, name.empty() ? "." : name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      saved = ELOOP;
    }
    if (fd >= 0) ::close(fd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    fd = next;
    if (!last) continue;
    // O_PATH opens a final link itself: unless the caller asked for the link (O_NOFOLLOW), it is
    // refused like any other link, since this walk follows none.
    struct stat st;
    if ((flags & O_PATH) != 0 && (flags & O_NOFOLLOW) == 0 && ::fstat(fd, &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
    return fd;
  }
}

namespace {

// `rel`, too long for one resolution (PATH_MAX), opened in two parts: a directory some way down,
// shorter than PATH_MAX, beneath `dir_fd`, then the rest beneath that one (so every part lies
// beneath the one before; a link in the rest may not lead above its part).
int open_long_beneath(int dir_fd, std::string_view rel, int flags, BeneathLinks links) {
  const size_t cut = rel.rfind('/', PATH_MAX - 2);
  if (cut == std::string_view::npos || cut == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int part =
      open_beneath(dir_fd, rel.substr(0, cut),
                   O_PATH | O_DIRECTORY | (links == BeneathLinks::kNone ? O_NOFOLLOW : 0), links);
  if (part < 0) return -1;
  const int fd = open_beneath(part, rel.substr(cut + 1), flags, links);
  const int saved = errno;
  ::close(part);
  errno = saved;
  return fd;
}

}  // namespace

int open_beneath(int dir_fd, std::string_view rel, int flags, BeneathLinks links) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.size() >= PATH_MAX) return open_long_beneath(dir_fd, rel, flags, links);
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == BeneathLinks::kNone) {
    how.flags |= O_NOFOLLOW;
    how.resolve |= RESOLVE_NO_SYMLINKS;
  }
  // EAGAIN: a rename elsewhere met a ".." of this resolution; the kernel asks to try again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) return open_beneath_by_components(dir_fd, rel, flags);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
}

std::optional<std::string> read_link_beneath(int dir_fd, std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const size_t slash = rel.rfind('/');
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Read by its name in the directory holding it, opened beneath `dir_fd`.
  int parent = dir_fd;
  if (slash != std::string_view::npos) {
    parent = open_beneath(dir_fd, rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (parent < 0) return std::nullopt;
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(parent, name.c_str(), target, sizeof target);
  if (parent != dir_fd) ::close(parent);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

void hold_path(std::string path, int fd, int reopen_dir, std::string reopen_name) {
  struct stat st;
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  held_paths().push_back(
      HeldPath{std::move(path), fd, directory, reopen_dir, std::move(reopen_name)});
  g_paths_held.store(true, std::memory_order_release);
}

bool paths_held() { return g_paths_held.load(std::memory_order_acquire); }

namespace {

// Links one opening through the held paths follows from one held path to another, at most (as
// the kernel's limit on links in one resolution).
constexpr int kMostHeldLinks = 40;

int open_held_path_after(const std::string& path, int flags, int links_followed);

// `rest` opened beneath the held directory `held`. The resolution beneath it refuses every
// absolute link (EXDEV), even one that leads back inside; a final one is followed here, through
// the held paths again, as open(2) follows it (what it leads to is opened beneath a held path
// in turn, or refused).
int open_in_held(const HeldPath& held, std::string_view rest, int flags, int links_followed) {
  const int fd = open_beneath(held.fd, rest, flags);
  if (fd >= 0 || errno != EXDEV || (flags & O_NOFOLLOW) != 0 || links_followed >= kMostHeldLinks) {
    return fd;
  }
  const std::optional<std::string> target = read_link_beneath(held.fd, rest);
  if (!target || target->front() != '/') {
    errno = EXDEV;
    return -1;
  }
  return open_held_path_after(*target, flags, links_followed + 1);
}

}  // namespace

int open_held_path(const std::string& path, int flags) {
  return open_held_path_after(path, flags, 0);
}

namespace {

int open_held_path_after(const std::string& path, int flags, int links_followed) {
  if (!paths_held()) return ::open(path.c_str(), flags);
  std::string_view rest;
  const HeldPath* held = find_held(path, rest);
  if (held == nullptr) {
    errno = EACCES;
    return -1;
  }
  if (!rest.empty()) return open_in_held(*held, rest, flags, links_followed);
  const int own_flags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
  if (held->directory) return ::openat(held->fd, ".", own_flags);
  if ((flags & O_DIRECTORY) != 0) {
    errno = ENOTDIR;
    return -1;
  }
  // A held file is opened anew through its descriptor, so each opening reads from its start.
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", held->fd);
  const int fd = ::open(proc, own_flags);
  if (fd >= 0 || errno != ENOENT || held->reopen_dir < 0) return fd;
  // No /proc here: the file by its name, accepted only if it is still the one held.
  const int named =
      open_beneath(held->reopen_dir, held->reopen_name, own_flags, BeneathLinks::kNone);
  if (named < 0) return -1;
  struct stat want;
  struct stat got;
  if (::fstat(held->fd, &want) == 0 && ::fstat(named, &got) == 0 && want.st_dev == got.st_dev &&
      want.st_ino == got.st_ino) {
    return named;
  }
  ::close(named);
  errno = ENOENT;
  return -1;
}

}  // namespace

int stat_held_path(const std::string& path, struct stat& st, bool follow) {
  if (!paths_held()) return follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  std::string_view rest;
  const HeldPath* held = find_held(path, rest);
  if (held == nullptr) {
    errno = EACCES;
    return -1;
  }
  if (rest.empty()) return ::fstat(held->fd, &st);
  const int fd = open_beneath(held->fd, rest, O_PATH | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  return rc;
}

namespace {

std::atomic<size_t> g_open_anchors{0};

// kAnchorBudget, or a quarter of the descriptor limit when that is lower.
size_t anchor_budget() {
  static const size_t budget = [] {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return kAnchorBudget;
    }
    return std::min<size_t>(kAnchorBudget, static_cast<size_t>(limit.rlim_cur / 4));
  }();
  return budget;
}

// Takes one place in the budget; false when it is used up.
bool reserve_anchor() {
  const size_t budget = anchor_budget();
  size_t now = g_open_anchors.load(std::memory_order_relaxed);
  while (now < budget) {
    if (g_open_anchors.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

DirAnchor::~DirAnchor() {
  ::close(fd_);
  g_open_anchors.fetch_sub(1, std::memory_order_relaxed);
}

size_t open_anchor_count() { return g_open_anchors.load(std::memory_order_relaxed); }

DirectoryLister::DirectoryLister() : buffer_(new char[kListBufferSize]) {}

PendingDirectory DirectoryLister::pending(const DirEntry& entry) {
  if (!own_tried_) {
    own_tried_ = true;
    // The listing descriptor becomes the anchor (the anchor closes it), so the subdirectories
    // are opened by their names alone.
    if (fd_ >= 0 && reserve_anchor()) own_ = std::make_shared<const DirAnchor>(fd_, child_offset_);
  }
  return PendingDirectory{std::string(entry.path), own_ ? own_ : parent_};
}

int DirectoryLister::list(const PendingDirectory& dir, size_t rel_offset, bool follow_link,
                          const std::function<bool(const DirEntry&)>& on_entry) {
  path_.assign(dir.path);
  int fd;
  if (dir.anchor != nullptr && dir.anchor->child_offset() < path_.size()) {
    fd = open_directory_at(dir.anchor->fd(),
                           std::string_view(path_).substr(dir.anchor->child_offset()), follow_link);
  } else {
    fd = open_directory(path_, follow_link);
  }
  if (fd < 0) return errno;
  // Subdirectories are anchored here, or (past the budget) where this one was.
  parent_ = dir.anchor;
  own_.reset();
  own_tried_ = false;
  fd_ = fd;
  if (path_.empty() || path_.back() != '/') path_.push_back('/');
  const size_t prefix = path_.size();
  child_offset_ = prefix;
  int result = 0;
  bool stop = false;
  while (!stop) {
    ssize_t n = ::getdents64(fd, buffer_.get(), kListBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.get() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      const size_t len = std::strlen(name);
      path_.resize(prefix);
      path_.append(name, len);
      DirEntry entry;
      entry.path = path_;
      entry.rel_path = rel_offset <= path_.size() ? std::string_view(path_).substr(rel_offset)
                                                  : std::string_view(path_);
      entry.name = std::string_view(path_).substr(prefix);
      entry.type = entry_type(fd, name, d->d_type);
      entry.dir_fd = fd;
      if (!on_entry(entry)) {
        stop = true;
        break;
      }
    }
  }
  // The directory's descriptor is still open: the caller's last work on its entries.
  if (listing_done_) listing_done_();
  // The anchor, when one was made, owns the descriptor now.
  if (own_ == nullptr) ::close(fd);
  own_.reset();
  parent_.reset();
  fd_ = -1;
  return result;
}

namespace {

struct WalkState {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<PendingDirectory> stack;  // directories waiting to be listed
  size_t busy = 0;                      // workers listing a directory
  bool root_pending = true;             // the root is opened following a link
};

void run_worker(size_t rel_offset, const WalkOptions& options, WalkState& state,
                WalkVisitor& visitor) {
  DirectoryLister lister;
  lister.set_listing_done([&visitor] { visitor.directory_done(); });
  std::vector<PendingDirectory> found;
  PendingDirectory current;
  const std::function<bool(const DirEntry&)> on_entry = [&](const DirEntry& entry) {
    bool keep;
    if (options.overrides != nullptr) {
      keep = options.overrides->keeps(entry.rel_path, entry.type == EntryType::kDirectory);
    } else if (options.filter) {
      keep = options.filter(entry);
    } else {
      keep = true;
    }
    if (!keep) return true;
    visitor.visit(entry);
    if (entry.type == EntryType::kDirectory) found.push_back(lister.pending(entry));
    return true;
  };
  for (;;) {
    bool is_root = false;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      state.wake.wait(lock, [&] { return !state.stack.empty() || state.busy == 0; });
      if (state.stack.empty()) {
        state.wake.notify_all();
        break;
      }
      current = std::move(state.stack.back());
      state.stack.pop_back();
      is_root = state.root_pending;
      state.root_pending = false;
      ++state.busy;
    }
    found.clear();
    int error = lister.list(current, rel_offset, is_root, on_entry);
    if (error != 0) visitor.visit_error(WalkError{current.path, error});
    current.anchor.reset();
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      // Pushed in reverse so that the first subdirectory found is listed next.
      for (size_t k = found.size(); k-- > 0;) state.stack.push_back(std::move(found[k]));
      --state.busy;
      if (!found.empty() || state.busy == 0) state.wake.notify_all();
    }
  }
  visitor.finish();
}

}  // namespace

void walk_parallel(std::string_view root, const WalkOptions& options, WalkVisitorBuilder& builder) {
  const size_t count = options.threads == 0 ? 1 : options.threads;
  std::string root_path(root);
  const size_t rel_offset =
      root_path.empty() ? 0 : root_path.size() + (root_path.back() == '/' ? 0 : 1);
  WalkState state;
  state.stack.push_back(PendingDirectory{root_path, nullptr});
  if (count == 1) {
    std::unique_ptr<WalkVisitor> visitor = builder.build();
    run_worker(rel_offset, options, state, *visitor);
    return;
  }
  // Each visitor is made just before its thread starts, so a count larger than the system
  // allows ends with the threads already running (or the calling thread alone).
  std::vector<std::unique_ptr<WalkVisitor>> visitors;
  std::vector<std::thread> threads;
  for (size_t k = 0; k < count; ++k) {
    visitors.push_back(builder.build());
    try {
      threads.emplace_back(run_worker, rel_offset, std::cref(options), std::ref(state),
                           std::ref(*visitors.back()));
    } catch (const std::system_error&) {
      if (threads.empty()) {
        run_worker(rel_offset, options, state, *visitors.back());
      } else {
        visitors.back()->finish();  // built, never run: ends without an entry
      }
      break;
    }
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace kelvane::platform
