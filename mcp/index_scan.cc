#include "index_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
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

std::optional<FileReading> read_indexed_file(int root_fd, const std::string& rel,
                                             std::string& buffer, QuadgramScratch& scratch,
                                             FilterStore& store) {
  const int fd =
      platform::open_beneath(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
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

// Watches and lists the directory `rel` and everything below it, then reads every regular file
// found (on several threads when `parallel`). False when a watch was refused for the watch
// limit.
bool scan_directory(IndexState& st, const ScanContext& scan, const std::string& rel,
                    bool parallel) {
  // Files found are read as the listing goes on: by reader threads when `parallel` (each
  // keeps what it read, taken in once every thread has ended), else here afterwards. A file the
  // cache may know is looked at through its directory's descriptor first (see take).
  struct Pending {
    std::string rel;
    std::shared_ptr<const OwnedFd> dir;  // with a cached directory: its descriptor
    uint32_t cached = 0;                 // the cached directory
  };
  std::vector<Pending> files;
  std::mutex queue_mutex;
  std::condition_variable queue_wake;
  size_t next_file = 0;
  bool listed_all = false;
  struct Done {
    std::string rel;
    FileReading reading;
    bool from_cache;
  };
  std::vector<std::vector<Done>> results;
  std::vector<std::thread> readers;
  const size_t threads =
      parallel ? (scan.limits.threads != 0 ? scan.limits.threads
                                           : std::max(1u, std::thread::hardware_concurrency()))
               : 0;
  results.resize(threads);
  auto take_or_read = [&st, &scan](const Pending& f, std::string& buffer,
                                   std::optional<QuadgramScratch>& scratch,
                                   std::vector<Done>& out) {
    if (f.dir) {
      struct stat now;
      if (::fstatat(f.dir->fd, name_of(f.rel).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
        if (std::optional<FileReading> taken = scan.cache->take(f.cached, name_of(f.rel), now)) {
          out.push_back(Done{f.rel, std::move(*taken), true});
          return;
        }
      }
    }
    if (!scratch) scratch.emplace();
    std::optional<FileReading> read =
        read_indexed_file(st.root_fd, f.rel, buffer, *scratch, st.store);
    if (read) out.push_back(Done{f.rel, std::move(*read), false});
  };
  for (size_t t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      std::optional<QuadgramScratch> scratch;
      std::string buffer;
      std::unique_lock<std::mutex> lock(queue_mutex);
      while (!scan.stop) {
        queue_wake.wait(lock, [&] { return next_file < files.size() || listed_all || scan.stop; });
        if (next_file >= files.size()) {
          if (listed_all || scan.stop) break;
          continue;
        }
        // A few at a time: the lock is taken less often where most files need only a look.
        const size_t from = next_file;
        const size_t to = std::min(files.size(), from + (scan.cache != nullptr ? 16 : 1));
        next_file = to;
        std::vector<Pending> batch(std::make_move_iterator(files.begin() + from),
                                   std::make_move_iterator(files.begin() + to));
        // More waiting: another thread takes them (one woken at a time, not all of them for
        // each directory listed).
        if (next_file < files.size()) queue_wake.notify_one();
        lock.unlock();
        for (const Pending& f : batch) take_or_read(f, buffer, scratch, results[t]);
        lock.lock();
      }
    });
  }
  auto take_in = [&st](std::vector<Done>& list) {
    for (Done& d : list) {
      st.from_cache += d.from_cache ? 1 : 0;
      st.put_file(d.rel, std::move(d.reading));
    }
    list.clear();
  };
  // Ends the readers and takes in what they read (also when the scan stops early).
  auto finish_readers = [&] {
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      listed_all = true;
    }
    queue_wake.notify_all();
    for (std::thread& t : readers) t.join();
    for (auto& list : results) take_in(list);
    readers.clear();
    results.clear();
  };
  std::vector<std::string> stack{rel};
  while (!stack.empty()) {
    if (scan.stop) {
      finish_readers();
      return true;
    }
    const std::string d = std::move(stack.back());
    stack.pop_back();
    // Opened first, then watched through its descriptor, then listed: the directory watched is
    // the one listed, and no change after the watch is missed.
    const int fd = platform::open_beneath(st.root_fd, d, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat self;
    if (fd < 0 || ::fstat(fd, &self) != 0) {
      if (fd >= 0) ::close(fd);
      st.set_child(d, DirChild::kUnlisted);  // its entries are not known: the search lists them
      continue;
    }
    if (scan.limits.max_watches != 0 && st.watches >= scan.limits.max_watches) {
      ::close(fd);
      finish_readers();
      return false;
    }
    const int wd = place_watch(st, scan.dir, d, fd);
    if (wd < 0) {
      const int error = errno;
      ::close(fd);
      if (error == ENOSPC) {
        finish_readers();
        return false;
      }
      st.set_child(d, DirChild::kUnlisted);
      continue;
    }
    ++st.watches;
    auto old = st.wds.find(wd);
    if (old != st.wds.end() && old->second != d) {
      // The kernel gave the number of a watch it dropped to this directory.
      auto stale = st.dirs.find(old->second);
      if (stale != st.dirs.end() && stale->second.wd == wd) stale->second.wd = -1;
    }
    st.wds[wd] = d;
    IndexedDir& node = st.dirs[d];
    node = IndexedDir{};
    node.wd = wd;
    node.device = static_cast<uint64_t>(self.st_dev);
    node.inode = static_cast<uint64_t>(self.st_ino);
    st.dirty.insert(d);
    if (!d.empty()) st.set_child(d, DirChild::kDir);
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      st.set_child(d, DirChild::kUnlisted);
      continue;
    }
    const std::optional<uint32_t> cached =
        scan.cache != nullptr ? scan.cache->directory(d) : std::nullopt;
    std::shared_ptr<const OwnedFd> held;
    if (cached) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) held = std::make_shared<const OwnedFd>(copy);
    }
    std::vector<Pending> found;  // this directory's files, queued together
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
      const std::string child = join_rel(d, name);
      if (type == DT_DIR) {
        bool listed = !is_common_ignored_dir(platform::to_valid_utf8(name));
        if (listed && have_stat && static_cast<uint64_t>(sub.st_dev) != st.device) {
          const int child_fd =
              ::openat(fd, e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          listed = child_fd >= 0 && reports_every_change(child_fd);
          if (child_fd >= 0) ::close(child_fd);
        }
        node.children[std::string(name)] = listed ? DirChild::kDir : DirChild::kUnlisted;
        if (listed) stack.push_back(child);
      } else if (type == DT_REG) {
        node.children[std::string(name)] = DirChild::kFile;
        found.push_back(Pending{child, held, held ? *cached : 0});
      }
    }
    ::closedir(listing);
    if (!found.empty()) {
      std::unique_lock<std::mutex> lock(queue_mutex, std::defer_lock);
      if (threads > 0) lock.lock();
      files.insert(files.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
      if (threads > 0) queue_wake.notify_one();
    }
  }
  if (threads > 0) {
    finish_readers();
    return true;
  }
  std::vector<Done> done;
  for (const Pending& f : files) {
    if (scan.stop) return true;
    take_or_read(f, st.buffer, st.scratch, done);
    take_in(done);
  }
  return true;
}

}  // namespace kelvane::mcp
