/*
 * Turns inotify events and mount table changes into updates of an IndexState. Draining works in
 * two phases: the queue is read until empty and its events reduced to a sorted set of paths, then
 * each path is forgotten and looked at again on disk, so a burst of events on one name costs one
 * look. What the state holds afterwards comes from the disk, while the events only say where to
 * look. Mounts take a separate way: the table is filtered to those touching the directory and
 * compared with the list kept in the state.
 */
#include "index_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "ignore_rules.h"
#include "index_scan.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"

namespace kelvane::mcp {

namespace {

// IN_ONLYDIR makes the call fail on anything but a directory, and IN_EXCL_UNLINK stops events from
// files that are still open but already unlinked.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

int place_watch(const IndexState& st, const std::string& dir, const std::string& rel, int fd) {
  // Going through the open descriptor puts the watch on the very directory that was opened, even
  // if its path has been renamed or replaced meanwhile.
  const std::string handle = "/proc/self/fd/" + std::to_string(fd);
  // The handle is itself a symbolic link, so IN_DONT_FOLLOW has to be cleared here or the call
  // would not reach the directory.
  int wd = ::inotify_add_watch(st.inotify_fd, handle.c_str(), kWatchMask & ~IN_DONT_FOLLOW);
  if (wd < 0 && errno == ENOENT) {
    // No /proc: the directory by its name, which was just opened without a link.
    wd = ::inotify_add_watch(st.inotify_fd, full_of(dir, rel).c_str(), kWatchMask);
  }
  return wd;
}

namespace {

// A mount point as the kernel writes it: space, tab, newline and backslash as octal escapes.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte (\377 is 255). For example \040
    // gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits after it is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// True when `point` is `dir`, lies below it, or holds it.
bool concerns(const std::string& point, const std::string& dir) {
  auto below = [](const std::string& path, const std::string& top) {
    // The separator test keeps /a/bc from counting as below /a/b. The root is a case of its own
    // because its path already ends in the slash.
    return top == "/" || path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
            path[top.size()] == '/');
  };
  return below(point, dir) || below(dir, point);
}

}  // namespace

std::vector<std::string> mounts_concerning(std::string_view mountinfo, const std::string& dir) {
  std::vector<std::string> out;
  while (!mountinfo.empty()) {
    const size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
    std::string_view fields[5];
    size_t n = 0;
    while (n < 5 && !line.empty()) {
      const size_t space = line.find(' ');
      fields[n++] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    // A line with fewer than five fields has no mount point to compare and is passed over.
    if (n < 5) continue;
    std::string point = unescape(fields[4]);
    if (!concerns(point, dir)) continue;
    // With the number in front, mounts stacked on one point stay separate entries, and a mount
    // replaced by one with another number shows as a difference.
    out.push_back(std::string(fields[0]) + " " + point);
  }
  return out;
}

std::vector<std::string> mount_points_below(const std::vector<std::string>& mounts,
                                            const std::string& dir) {
  std::vector<std::string> out;
  // The length of the directory and its slash: for /srv/a it is 7, so /srv/a/b/c becomes b/c. For
  // the root it is 1, and the comparison below then covers no characters.
  const size_t skip = dir == "/" ? 1 : dir.size() + 1;
  for (const std::string& mount : mounts) {
    // The number holds no space, so the first one ends it; later spaces belong to the unescaped
    // path.
    const size_t space = mount.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view point = std::string_view(mount).substr(space + 1);
    const bool below = point.size() > skip && point.compare(0, skip - 1, dir, 0, skip - 1) == 0 &&
                       point[skip - 1] == '/';
    if (below) out.emplace_back(point.substr(skip));
  }
  // IndexState::is_mount_point searches this list by bisection and needs it sorted. Mounts stacked
  // on one point would otherwise repeat it.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string read_mount_table(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Part of a table would look like unmounts, so what was read before the error is dropped.
    if (n < 0) return std::string();
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool mounts_changed(IndexState& st, const std::string& dir) {
  // A timeout of zero never blocks, and the table is read and parsed only when the poll reports a
  // change. The kept list is compared, not updated.
  pollfd mounts{st.mounts_fd, POLLPRI, 0};
  return ::poll(&mounts, 1, 0) > 0 && (mounts.revents & (POLLPRI | POLLERR)) != 0 &&
         mounts_concerning(read_mount_table(st.mounts_fd), dir) != st.mounts;
}

namespace {

// Forgets `rel` and everything below it.
void remove_under(IndexState& st, const std::string& rel) {
  auto exact = st.files.find(rel);
  if (exact != st.files.end()) st.erase_file(exact);
  // The keys from "a/" up to "a0" are exactly those below "a": "a/b" falls inside, while "a-b"
  // sorts before the range and "a0" is its excluded end.
  const std::string from = rel + "/";
  const std::string to = rel + "0";  // '0' follows '/'
  for (auto it = st.files.lower_bound(from); it != st.files.end() && it->first < to;) {
    // Taken first, since erase_file invalidates the iterator it is given.
    auto next = std::next(it);
    st.erase_file(it);
    it = next;
  }
  auto drop_dir = [&st](std::map<std::string, IndexedDir>::iterator it) {
    auto w = st.wds.find(it->second.wd);
    // Inotify gives one descriptor per inode, so the watch is removed only while the descriptor
    // still stands for this path.
    if (w != st.wds.end() && w->second == it->first) {
      ::inotify_rm_watch(st.inotify_fd, it->second.wd);
      st.wds.erase(w);
      --st.watches;
    }
    // The catalog itself cannot be altered, so its number is noted as removed for the overlay and
    // its entries give up their filters.
    if (it->second.catalog_id != kNoCatalogId) {
      st.removed.push_back(it->second.catalog_id);
      st.forget_entries(it->second.catalog_id);
    }
    // A directory that is gone must not be listed in the next overlay.
    st.dirty.erase(it->first);
    return st.dirs.erase(it);
  };
  auto d = st.dirs.find(rel);
  if (d != st.dirs.end()) drop_dir(d);
  for (auto it = st.dirs.lower_bound(from); it != st.dirs.end() && it->first < to;) {
    it = drop_dir(it);
  }
  auto parent = st.dirs.find(parent_of(rel));
  if (parent != st.dirs.end() && parent->second.children.erase(name_of(rel)) != 0) {
    st.mark_dirty(parent->first, parent->second);
  }
}

// Looks at `rel` again (a file read, a directory scanned whole), after forgetting it.
void refresh(IndexState& st, const ScanContext& scan, const std::string& rel) {
  // Forgetting comes first, so every early return below leaves no stale entry behind.
  remove_under(st, rel);
  if (st.dirs.count(parent_of(rel)) == 0) return;  // not below a listed directory
  struct stat sb;
  if (st.is_mount_point(rel)) {
    // Left to the search, as the listing left it (see IndexState::mount_points).
    const int fd =
        platform::open_beneath(st.root_fd, rel, O_PATH | O_NOFOLLOW, platform::BeneathLinks::kNone);
    if (fd >= 0 && ::fstat(fd, &sb) == 0) {
      if (S_ISDIR(sb.st_mode)) st.set_child(rel, DirChild::kUnlisted);
      if (S_ISREG(sb.st_mode)) st.set_child(rel, DirChild::kFile);
    }
    if (fd >= 0) ::close(fd);
    return;
  }
  {
    const int fd =
        platform::open_beneath(st.root_fd, rel, O_PATH | O_NOFOLLOW, platform::BeneathLinks::kNone);
    if (fd < 0) {
      // Gone, or a symbolic link (which the search does not take either).
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return;
      // The kind of the entry stays unknown, which drain_changes answers with a rebuild.
      st.unknown = true;
      return;
    }
    const int rc = ::fstat(fd, &sb);
    const bool trusted = rc == 0 && (static_cast<uint64_t>(sb.st_dev) == st.device ||
                                     !S_ISDIR(sb.st_mode) || reports_every_change(fd));
    ::close(fd);
    if (rc != 0) {
      st.unknown = true;
      return;
    }
    if (!trusted) {
      st.set_child(rel, DirChild::kUnlisted);
      return;
    }
  }
  if (S_ISREG(sb.st_mode)) {
    // Listed before it is read: if the reading fails, the name remains in its directory without
    // known contents.
    st.set_child(rel, DirChild::kFile);
    // Inotify reports a write only under the name it was made through, so a file with several
    // names is listed but its contents are not kept.
    if (sb.st_nlink != 1) {
      // A second name of a known file: that one may now change unseen.
      auto in = st.inodes.find(static_cast<uint64_t>(sb.st_ino));
      if (in != st.inodes.end()) {
        auto other = st.files.find(*in->second);
        if (other != st.files.end()) st.erase_file(other);
      }
      return;
    }
    if (!st.scratch) st.scratch.emplace();
    std::optional<FileReading> read =
        read_indexed_file(st.root_fd, rel, st.buffer, *st.scratch, st.store);
    if (read) st.put_file(rel, std::move(*read));
    return;
  }
  // Sockets, pipes and devices stay forgotten.
  if (!S_ISDIR(sb.st_mode)) return;
  if (is_common_ignored_dir(platform::to_valid_utf8(name_of(rel)))) {
    st.set_child(rel, DirChild::kUnlisted);
    return;
  }
  if (!scan_directory(st, scan, rel, false)) st.watch_limit = true;
}

}  // namespace

DrainOutcome drain_changes(IndexState& st, const ScanContext& scan) {
  // The buffer is read through inotify_event pointers and so needs that type's alignment.
  alignas(inotify_event) char buffer[65536];
  // Sorted, so that "a" is refreshed before "a/b"; the check for covered paths relies on it.
  std::set<std::string> dirty;
  bool overflow = false;
  bool root_gone = false;
  size_t events = 0;
  while (true) {
    const ssize_t n = ::read(st.inotify_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: the queue is empty
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      ++events;
      // Tested before the descriptor is looked up, because an overflow event belongs to no watch.
      if ((e->mask & IN_Q_OVERFLOW) != 0) {
        overflow = true;
        continue;
      }
      auto w = st.wds.find(e->wd);
      if (w == st.wds.end()) continue;  // a directory no longer known
      if ((e->mask & IN_IGNORED) != 0) {
        // The watch is gone (the directory removed, or its file system unmounted): whatever
        // is there now is looked at again.
        if (w->second.empty()) root_gone = true;
        auto d = st.dirs.find(w->second);
        // Cleared so that remove_under does not try to remove a watch that no longer exists.
        if (d != st.dirs.end() && d->second.wd == e->wd) d->second.wd = -1;
        dirty.insert(w->second);
        st.wds.erase(w);
        --st.watches;
        continue;
      }
      if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        // The indexed directory has no watched parent to report its going, so it is noticed here.
        if (w->second.empty()) root_gone = true;
        continue;  // the parent's own event names it
      }
      if (e->len > 0) dirty.insert(join_rel(w->second, std::string_view(e->name)));
    }
  }
  if (scan.limits.max_queued != 0 && events > scan.limits.max_queued) overflow = true;
  // Comes before the overflow, as a rebuild needs the directory to be there.
  if (root_gone) return {DrainOutcome::kRefuse, "the directory was removed or moved"};
  if (overflow) return {DrainOutcome::kRebuild, "the change queue overflowed"};
  std::set<std::string> done;
  for (const std::string& rel : dirty) {
    // A directory refreshed whole already covers everything below it.
    bool covered = false;
    // For "a/b/c" this asks for "a", then "a/b".
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      if (done.count(rel.substr(0, slash)) != 0) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    refresh(st, scan, rel);
    ++st.edits;
    done.insert(rel);
    // The remaining names are not looked at, so the state is not fresh after either of these
    // returns.
    if (st.watch_limit) return {DrainOutcome::kRefuse, "the inotify watch limit was reached"};
    if (st.unknown) return {DrainOutcome::kRebuild, "an entry could not be looked at"};
  }
  return {DrainOutcome::kFresh, ""};
}

}  // namespace kelvane::mcp
