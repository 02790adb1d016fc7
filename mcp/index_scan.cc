#include "index_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ignore_rules.h"
#include "index_cache.h"
#include "index_watch.h"
#include "models.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"
#include "walker.h"

namespace kelvane::mcp {

// File systems whose every change, made through any path on this machine, reaches inotify.
// Others (proc, sysfs, network and FUSE file systems...) may change without an event.
bool reports_every_change(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
      return true;
    default:
      return false;
  }
}

namespace {

// What reading the file opened as `fd` gives (see read_indexed_file); closes `fd`.
std::optional<FileReading> read_opened_file(int fd, std::string& buffer, QuadgramScratch& scratch,
                                            FilterStore& store) {
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return std::nullopt;
  }
  FileReading out;
  out.identity = identity_of(st);
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    out.known.kind = KnownContent::Kind::kHuge;
    return out;
  }
  buffer.resize(kMaxFileSize + 1);
  size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // All the size said: no read to find the end (a file that grows meanwhile has changed
    // since its watched directory was listed, and is read again when the change is drained).
    if (have == static_cast<size_t>(st.st_size)) break;
  }
  ::close(fd);
  if (have > kMaxFileSize) {
    out.known.kind = KnownContent::Kind::kHuge;
    return out;
  }
  out.known.bytes = have;
  const size_t probe = std::min<size_t>(have, kBinaryProbeBytes);
  if (std::memchr(buffer.data(), '\0', probe) != nullptr) {
    out.known.kind = KnownContent::Kind::kBinary;
    return out;
  }
  out.known.kind = KnownContent::Kind::kNoMatch;
  out.filter =
      store.add(QuadgramFilter::build(std::string_view(buffer.data(), have), scratch).view());
  // Without its filter the file is not known: every search reads it.
  if (out.filter.words == nullptr) return std::nullopt;
  return out;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

}  // namespace

std::optional<FileReading> read_indexed_file(int root_fd, const std::string& rel,
                                             std::string& buffer, QuadgramScratch& scratch,
                                             FilterStore& store) {
  return read_opened_file(
      platform::open_beneath(root_fd, rel, kReadFlags, platform::BeneathLinks::kNone), buffer,
      scratch, store);
}

namespace {

// What a thread reads files with: its buffer and scratch, and the store for their filters.
struct Reader {
  std::string& buffer;
  std::optional<QuadgramScratch>& scratch;
  FilterStore& store;
  // What reading the file `name` of the directory open as `dir_fd` gives (a name, no link
  // followed: the directory was itself opened beneath the indexed one).
  std::optional<FileReading> read_at(int dir_fd, const std::string& name) {
    if (!scratch) scratch.emplace();
    return read_opened_file(::openat(dir_fd, name.c_str(), kReadFlags | O_CLOEXEC), buffer,
                            *scratch, store);
  }
};

// Files of a directory its lister reads itself, through the directory's descriptor (one name
// to resolve, where a file read later is resolved from the indexed directory down); the rest
// go to the queue, so that a large directory's files spread over the threads.
constexpr size_t kReadWhileListed = 32;

// A file found while listing, to be read.
struct Pending {
  std::string rel;
};

// What reading (or taking) a file gave.
struct Done {
  std::string rel;
  FileReading reading;
  bool from_cache;
};

// One directory as listing it found it, to be taken into the state.
struct ListedDir {
  enum Outcome : uint8_t {
    kListed,     // watched and listed
    kNoEntries,  // watched, but its entries could not be read
    kUnlisted,   // could not be opened or watched: the search lists it
    kLimit,      // the watch limit was reached
  };
  std::string rel;
  Outcome outcome = kUnlisted;
  int wd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::vector<std::pair<std::string, DirChild>> children;
  std::vector<std::string> unread;  // files among the children not to be read (mount points)
  // What listing it gave to its thread's list of files done: `run_count` of them from
  // `run_first` of list `run_list`, in the order of their names when `sorted`.
  size_t run_list = 0;
  size_t run_first = 0;
  size_t run_count = 0;
  std::map<std::string, DirChild> built;  // `children` made into a map (see build_children)
  bool is_built = false;
  bool sorted = false;
  void sort_children() {
    if (!sorted) {
      std::sort(children.begin(), children.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    sorted = true;
  }
  // Moves `children`, sorted, into `built`. Touches nothing else.
  void build_children() {
    sort_children();
    for (auto& [name, child] : children) built.emplace_hint(built.end(), std::move(name), child);
    children.clear();
    is_built = true;
  }
};

// Opens `d` beneath the indexed directory, watches it and lists it (opened first, then watched
// through its descriptor, then listed: the directory watched is the one listed, and no change
// after the watch is missed). Its subdirectories to list go to `subdirs`; its files the cache
// shows unchanged (looked at through the directory's descriptor) to `taken`, and of the others
// the first kReadWhileListed read with `reader` (through the descriptor too) to `taken`, the
// rest to `files`. `watches` counts the watches placed, against the limit. Thread-safe (touches
// no state but the descriptors and the store, which is thread-safe).
ListedDir list_directory(const IndexState& st, const ScanContext& scan, const std::string& d,
                         std::atomic<size_t>& watches, std::vector<std::string>& subdirs,
                         std::vector<Pending>& files, std::vector<Done>& taken, Reader& reader) {
  ListedDir out;
  out.rel = d;
  const int fd = platform::open_beneath(st.root_fd, d, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                        platform::BeneathLinks::kNone);
  struct stat self;
  if (fd < 0 || ::fstat(fd, &self) != 0) {
    if (fd >= 0) ::close(fd);
    return out;  // its entries are not known: the search lists them
  }
  if (scan.limits.max_watches != 0 && watches.fetch_add(1) >= scan.limits.max_watches) {
    ::close(fd);
    out.outcome = ListedDir::kLimit;
    return out;
  }
  const int wd = place_watch(st, scan.dir, d, fd);
  if (wd < 0) {
    const int error = errno;
    ::close(fd);
    if (scan.limits.max_watches != 0) watches.fetch_sub(1);
    if (error == ENOSPC) out.outcome = ListedDir::kLimit;
    return out;
  }
  out.wd = wd;
  out.device = static_cast<uint64_t>(self.st_dev);
  out.inode = static_cast<uint64_t>(self.st_ino);
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    out.outcome = ListedDir::kNoEntries;
    return out;
  }
  out.outcome = ListedDir::kListed;
  const std::optional<uint32_t> cached =
      scan.cache != nullptr ? scan.cache->directory(d) : std::nullopt;
  while (dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat sub;
    bool have_stat = false;
    if (type == DT_UNKNOWN || type == DT_DIR) {
      if (::fstatat(fd, e->d_name, &sub, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(sub.st_mode) ? DT_DIR : S_ISREG(sub.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // A mount point: left to the search (see IndexState::mount_points), a file there unread.
    if (!st.mount_points.empty() && st.is_mount_point(join_rel(d, name))) {
      if (type == DT_DIR) {
        out.children.emplace_back(std::string(name), DirChild::kUnlisted);
      } else if (type == DT_REG) {
        out.children.emplace_back(std::string(name), DirChild::kFile);
        out.unread.emplace_back(name);
      }
      continue;
    }
    if (type == DT_DIR) {
      bool listed = !is_common_ignored_dir(platform::to_valid_utf8(name));
      if (listed && have_stat && static_cast<uint64_t>(sub.st_dev) != st.device) {
        const int child_fd = ::openat(fd, e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        listed = child_fd >= 0 && reports_every_change(child_fd);
        if (child_fd >= 0) ::close(child_fd);
      }
      out.children.emplace_back(std::string(name), listed ? DirChild::kDir : DirChild::kUnlisted);
      if (listed) subdirs.push_back(join_rel(d, name));
    } else if (type == DT_REG) {
      out.children.emplace_back(std::string(name), DirChild::kFile);
    }
  }
  size_t read_here = 0;
  // A file the cache does not give: read now (the first few) or queued.
  auto to_read = [&](const std::string& name) {
    if (read_here < kReadWhileListed) {
      ++read_here;
      if (std::optional<FileReading> reading = reader.read_at(fd, name)) {
        taken.push_back(Done{join_rel(d, name), std::move(*reading), false});
      }
      return;
    }
    files.push_back(Pending{join_rel(d, name)});
  };
  auto is_unread = [&out](const std::string& name) {
    return !out.unread.empty() &&
           std::find(out.unread.begin(), out.unread.end(), name) != out.unread.end();
  };
  if (!cached) {
    for (const auto& [name, child] : out.children) {
      if (child == DirChild::kFile && !is_unread(name)) to_read(name);
    }
  } else {
    // In the order of their names, as the cache keeps them: each name found by one pass over
    // the cached directory's names.
    out.sort_children();
    uint32_t from = 0;
    for (const auto& [name, child] : out.children) {
      if (child != DirChild::kFile || is_unread(name)) continue;
      struct stat now;
      std::optional<FileReading> reading;
      if (const std::optional<uint32_t> file = scan.cache->next_file(*cached, name, from);
          file && ::fstatat(fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        reading = scan.cache->take_file(*file, now);
      }
      if (reading) {
        taken.push_back(Done{join_rel(d, name), std::move(*reading), true});
      } else {
        to_read(name);
      }
    }
  }
  ::closedir(listing);
  return out;
}

// Takes a listed directory into the state. False for the watch limit. `fresh`: the state was
// empty and the directories come in the order of their paths, each listed by its parent
// (inserted at the end, its parent's entry left as its parent's listing made it).
bool take_directory(IndexState& st, ListedDir&& l, bool fresh = false) {
  if (l.outcome == ListedDir::kLimit) return false;
  if (l.outcome == ListedDir::kUnlisted) {
    st.set_child(l.rel, DirChild::kUnlisted);
    return true;
  }
  ++st.watches;
  auto old = st.wds.find(l.wd);
  if (old != st.wds.end() && old->second != l.rel) {
    // The kernel gave the number of a watch it dropped to this directory.
    auto stale = st.dirs.find(old->second);
    if (stale != st.dirs.end() && stale->second.wd == l.wd) stale->second.wd = -1;
  }
  st.wds[l.wd] = l.rel;
  IndexedDir& node =
      fresh ? st.dirs.emplace_hint(st.dirs.end(), l.rel, IndexedDir{})->second : st.dirs[l.rel];
  node = IndexedDir{};
  node.wd = l.wd;
  node.device = l.device;
  node.inode = l.inode;
  if (fresh) {
    st.dirty.emplace_hint(st.dirty.end(), l.rel);
  } else {
    st.dirty.insert(l.rel);
    if (!l.rel.empty()) st.set_child(l.rel, DirChild::kDir);
  }
  if (l.outcome == ListedDir::kNoEntries) {
    st.set_child(l.rel, DirChild::kUnlisted);
    return true;
  }
  if (!l.is_built) l.build_children();
  node.children = std::move(l.built);
  return true;
}

// Reads `f` into `out`.
void read_pending(IndexState& st, const Pending& f, std::string& buffer,
                  std::optional<QuadgramScratch>& scratch, std::vector<Done>& out) {
  if (!scratch) scratch.emplace();
  std::optional<FileReading> read =
      read_indexed_file(st.root_fd, f.rel, buffer, *scratch, st.store);
  if (read) out.push_back(Done{f.rel, std::move(*read), false});
}

void take_in(IndexState& st, std::vector<Done>& done) {
  for (Done& d : done) {
    st.from_cache += d.from_cache ? 1 : 0;
    st.put_file(d.rel, std::move(d.reading));
  }
  done.clear();
}

// The files `order` (in the order of their paths) into a state that held none, inserted at
// the end, then their inodes noted. False when an inode number is met twice (see
// take_in_fresh).
bool take_in_order(IndexState& st, const std::vector<Done*>& order) {
  for (Done* d : order) {
    st.from_cache += d->from_cache ? 1 : 0;
    st.files.emplace_hint(
        st.files.end(), std::move(d->rel),
        IndexedFile{d->reading.known, d->reading.identity, d->reading.filter, kNoCatalogId});
  }
  st.inodes.reserve(st.files.size());
  for (const auto& [rel, f] : st.files) {
    if (!st.inodes.emplace(f.identity.inode, &rel).second) {
      st.inodes.clear();
      return false;
    }
  }
  return true;
}

// Compares the names `a` and `b` as the paths below a directory order them: a directory's
// name as if a slash followed it (the paths of the files below it do). Pure.
int compare_in_paths(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
  const size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  auto at = [](std::string_view s, bool dir, size_t i) -> int {
    if (i < s.size()) return static_cast<unsigned char>(s[i]);
    return i == s.size() && dir ? '/' : -1;
  };
  for (size_t i = common;; ++i) {
    const int x = at(a, a_dir, i), y = at(b, b_dir, i);
    if (x != y) return x < y ? -1 : 1;
    if (x == -1) return 0;
  }
}

// The files of `lists` in the order of their paths, from the directories `all` (sorted by path,
// the indexed one first) and the runs of files their listings gave: the tree walked depth
// first, each directory's files and subdirectories in the order their paths take. Files read
// after the listing (in no run) are sorted and merged in. Nullopt when that does not give every
// file once (the caller then sorts them all).
std::optional<std::vector<Done*>> order_by_path(const std::vector<ListedDir>& all,
                                                std::vector<std::vector<Done>>& lists) {
  size_t total = 0;
  std::vector<std::vector<bool>> in_run(lists.size());
  for (size_t k = 0; k < lists.size(); ++k) {
    total += lists[k].size();
    in_run[k].assign(lists[k].size(), false);
  }
  if (all.empty() || !all.front().rel.empty()) return std::nullopt;
  auto find_dir = [&all](const std::string& rel) {
    auto it = std::lower_bound(all.begin(), all.end(), rel,
                               [](const ListedDir& l, const std::string& r) { return l.rel < r; });
    return it != all.end() && it->rel == rel ? static_cast<size_t>(it - all.begin()) : SIZE_MAX;
  };
  struct Frame {
    size_t name_at;  // where a file's name starts in its path
    std::vector<Done*> files;
    std::vector<std::pair<std::string_view, size_t>> subdirs;  // name, place in `all`
    size_t next_file = 0;
    size_t next_subdir = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](size_t k) {
    const ListedDir& l = all[k];
    Frame f;
    f.name_at = l.rel.empty() ? 0 : l.rel.size() + 1;
    if (l.run_list < lists.size() && l.run_first + l.run_count <= lists[l.run_list].size()) {
      for (size_t i = l.run_first; i < l.run_first + l.run_count; ++i) {
        if (in_run[l.run_list][i]) continue;
        in_run[l.run_list][i] = true;
        f.files.push_back(&lists[l.run_list][i]);
      }
    }
    if (!l.sorted) {
      std::sort(f.files.begin(), f.files.end(),
                [](const Done* a, const Done* b) { return a->rel < b->rel; });
    }
    for (const auto& [name, child] : l.children) {
      if (child != DirChild::kDir) continue;
      if (const size_t sub = find_dir(join_rel(l.rel, name)); sub != SIZE_MAX && sub > k) {
        f.subdirs.emplace_back(name, sub);
      }
    }
    std::sort(f.subdirs.begin(), f.subdirs.end(), [](const auto& a, const auto& b) {
      return compare_in_paths(a.first, true, b.first, true) < 0;
    });
    stack.push_back(std::move(f));
  };
  std::vector<Done*> order;
  order.reserve(total);
  enter(0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool file_first =
        f.next_file < f.files.size() &&
        (f.next_subdir == f.subdirs.size() ||
         compare_in_paths(std::string_view(f.files[f.next_file]->rel).substr(f.name_at), false,
                          f.subdirs[f.next_subdir].first, true) < 0);
    if (file_first) {
      order.push_back(f.files[f.next_file++]);
    } else if (f.next_subdir < f.subdirs.size()) {
      enter(f.subdirs[f.next_subdir++].second);  // `f` is not used after this
    } else {
      stack.pop_back();
    }
  }
  std::vector<Done*> rest;
  for (size_t k = 0; k < lists.size(); ++k) {
    for (size_t i = 0; i < lists[k].size(); ++i) {
      if (!in_run[k][i]) rest.push_back(&lists[k][i]);
    }
  }
  if (!rest.empty()) {
    auto by_path = [](const Done* a, const Done* b) { return a->rel < b->rel; };
    std::sort(rest.begin(), rest.end(), by_path);
    std::vector<Done*> merged;
    merged.reserve(total);
    std::merge(order.begin(), order.end(), rest.begin(), rest.end(), std::back_inserter(merged),
               by_path);
    order = std::move(merged);
  }
  if (order.size() != total) return std::nullopt;
  return order;
}

// The same into a state that held no file, every directory of `lists` already changed since
// the catalog (none yet): in `order` when given (see order_by_path), else each thread's list
// sorted (on threads of its own) and merged in the order of their paths; inserted at the end,
// then their inodes noted. False when an inode number is met twice (a reused one: a file with
// two names is not read): the files are then to be taken one by one, as put_file settles them.
// Touches `files`, `inodes` and `from_cache` only, never a directory.
bool take_in_fresh(IndexState& st, std::vector<std::vector<Done>>& lists,
                   std::optional<std::vector<Done*>> order_given) {
  if (order_given) return take_in_order(st, *order_given);
  std::vector<std::thread> sorting;
  for (std::vector<Done>& list : lists) {
    if (list.size() < 2) continue;
    sorting.emplace_back([&list] {
      std::sort(list.begin(), list.end(),
                [](const Done& a, const Done& b) { return a.rel < b.rel; });
    });
  }
  size_t total = 0;
  for (const std::vector<Done>& list : lists) total += list.size();
  for (std::thread& t : sorting) t.join();
  // A k-way merge by path (at most one list per thread).
  std::vector<std::pair<size_t, size_t>> heads;  // (list, position)
  for (size_t k = 0; k < lists.size(); ++k) {
    if (!lists[k].empty()) heads.emplace_back(k, 0);
  }
  auto later = [&lists](const std::pair<size_t, size_t>& a, const std::pair<size_t, size_t>& b) {
    return lists[b.first][b.second].rel < lists[a.first][a.second].rel;
  };
  std::make_heap(heads.begin(), heads.end(), later);
  std::vector<Done*> order;
  order.reserve(total);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    auto& [k, at] = heads.back();
    order.push_back(&lists[k][at]);
    if (++at < lists[k].size()) {
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
  return take_in_order(st, order);
}

}  // namespace

// Lists the directories below `rel` and reads their files. With `parallel`, threads take
// directories to list and files to read from one queue (directories first, so that the work
// spreads), each keeping what it found; the state takes it all in at the end, directories in
// the order of their paths (a parent before its children), then files.
bool scan_directory(IndexState& st, const ScanContext& scan, const std::string& rel,
                    bool parallel) {
  std::atomic<size_t> watches{st.watches};
  if (!parallel) {
    std::vector<std::string> stack{rel};
    std::vector<Pending> files;
    std::vector<Done> done;
    Reader reader{st.buffer, st.scratch, st.store};
    while (!stack.empty()) {
      if (scan.stop) return true;
      const std::string d = std::move(stack.back());
      stack.pop_back();
      if (!take_directory(st, list_directory(st, scan, d, watches, stack, files, done, reader))) {
        return false;
      }
    }
    take_in(st, done);
    for (const Pending& f : files) {
      if (scan.stop) return true;
      read_pending(st, f, st.buffer, st.scratch, done);
      take_in(st, done);
    }
    return true;
  }
  const size_t threads = scan.limits.threads != 0 ? scan.limits.threads : usable_processors();
  std::mutex queue_mutex;
  std::condition_variable queue_wake;
  std::vector<std::string> dirs_todo{rel};
  std::vector<Pending> files;
  size_t next_file = 0;
  size_t busy = 0;  // threads listing a directory (which may find more work)
  bool limit = false;
  std::vector<std::vector<ListedDir>> listed(threads);
  std::vector<std::vector<Done>> done(threads);
  auto finished = [&] {
    return scan.stop || limit || (busy == 0 && dirs_todo.empty() && next_file >= files.size());
  };
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::optional<QuadgramScratch> scratch;
      std::string buffer;
      std::vector<std::string> subdirs;
      std::vector<Pending> found;
      Reader reader{buffer, scratch, st.store};
      std::unique_lock<std::mutex> lock(queue_mutex);
      while (true) {
        queue_wake.wait(
            lock, [&] { return !dirs_todo.empty() || next_file < files.size() || finished(); });
        if (finished()) break;
        if (!dirs_todo.empty()) {
          const std::string d = std::move(dirs_todo.back());
          dirs_todo.pop_back();
          ++busy;
          lock.unlock();
          const size_t run_first = done[t].size();
          ListedDir l = list_directory(st, scan, d, watches, subdirs, found, done[t], reader);
          l.run_list = t;
          l.run_first = run_first;
          l.run_count = done[t].size() - run_first;
          const bool at_limit = l.outcome == ListedDir::kLimit;
          listed[t].push_back(std::move(l));
          lock.lock();
          --busy;
          limit = limit || at_limit;
          const size_t more = subdirs.size() + (found.empty() ? 0 : 1);
          dirs_todo.insert(dirs_todo.end(), std::make_move_iterator(subdirs.begin()),
                           std::make_move_iterator(subdirs.end()));
          files.insert(files.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
          subdirs.clear();
          found.clear();
          if (finished()) {
            queue_wake.notify_all();
          } else {
            // Wakes as many threads as there is new work (not every thread for each directory).
            for (size_t k = 0; k < std::min(more, threads); ++k) queue_wake.notify_one();
          }
          continue;
        }
        const size_t from = next_file;
        const size_t to = std::min(files.size(), from + 1);
        next_file = to;
        std::vector<Pending> batch(std::make_move_iterator(files.begin() + from),
                                   std::make_move_iterator(files.begin() + to));
        if (next_file < files.size()) queue_wake.notify_one();
        lock.unlock();
        for (const Pending& f : batch) read_pending(st, f, buffer, scratch, done[t]);
        lock.lock();
        if (finished()) queue_wake.notify_all();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::vector<ListedDir> all;
  for (auto& list : listed) {
    for (ListedDir& l : list) all.push_back(std::move(l));
  }
  std::sort(all.begin(), all.end(),
            [](const ListedDir& a, const ListedDir& b) { return a.rel < b.rel; });
  bool within_limit = !limit;
  const bool fresh = rel.empty() && st.dirs.empty() && st.files.empty() && !st.catalog;
  if (!fresh) {
    for (ListedDir& l : all) within_limit = take_directory(st, std::move(l)) && within_limit;
    for (auto& list : done) take_in(st, list);
    return within_limit;
  }
  // Into an empty state, the directories and the files go to parts of it that do not meet
  // (take_directory touches no file, take_in_fresh no directory): taken at once.
  bool taken = false;
  // Their order taken from the directories before these are made into maps (it reads their
  // entries as listed).
  std::optional<std::vector<Done*>> order = order_by_path(all, done);
  std::thread files_taken([&] { taken = take_in_fresh(st, done, std::move(order)); });
  // Each directory's entries made into its map on threads of their own, then taken in order.
  {
    std::atomic<size_t> next{0};
    auto work = [&all, &next] {
      for (size_t k; (k = next.fetch_add(1)) < all.size();) all[k].build_children();
    };
    std::vector<std::thread> building;
    const size_t helpers = std::min<size_t>(threads, all.size() / 256);
    for (size_t t = 1; t < helpers; ++t) building.emplace_back(work);
    work();
    for (std::thread& t : building) t.join();
  }
  for (ListedDir& l : all) within_limit = take_directory(st, std::move(l), true) && within_limit;
  files_taken.join();
  if (!taken) {
    // A reused inode number: the files taken one by one, as put_file settles them.
    std::map<std::string, IndexedFile> files = std::move(st.files);
    st.files.clear();
    for (auto& [path, f] : files) st.put_file(path, FileReading{f.known, f.identity, f.filter});
  }
  return within_limit;
}

}  // namespace kelvane::mcp
