#include "index.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_set>

#include "case.h"
#include "ignore_rules.h"
#include "models.h"
#include "path_utils.h"
#include "platform/bytes.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"

namespace kelvane::mcp {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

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

// The full path of `rel` below the canonical directory `dir`.
std::string full_of(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir;
  return dir == "/" ? "/" + rel : dir + "/" + rel;
}

std::string join_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

size_t env_limit(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(value, &end, 10);
  return end != nullptr && *end == '\0' ? static_cast<size_t>(n) : 0;
}

// What reading one file gives, read as the search would read it; nullopt when it is not a
// regular file with a single name, or cannot be read.
struct Read {
  KnownContent known;
  uint64_t inode = 0;
  TrigramFilter filter;
};

// Opens `rel` below the directory `root_fd` without following any symbolic link and without
// leaving the directory ("" opens the directory itself): what the index reads is what lies
// beneath the allowed directory, whatever a path component has become since it was checked.
int open_beneath(int root_fd, const std::string& rel, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();
  while (true) {
    const long fd = ::syscall(SYS_openat2, root_fd, path, &how, sizeof how);
    // Without openat2 (kernels before 5.6, user-mode emulators), the walk by components, which
    // refuses every link and "..", does the same.
    if (fd < 0 && errno == ENOSYS) {
      return platform::open_beneath_by_components(root_fd, rel, static_cast<int>(flags));
    }
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

bool can_open_beneath(int root_fd) {
  const int fd = open_beneath(root_fd, "", O_PATH);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<Read> read_file(int root_fd, const std::string& rel, std::string& buffer,
                              TrigramScratch& scratch) {
  const int fd = open_beneath(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return std::nullopt;
  }
  Read out;
  out.inode = static_cast<uint64_t>(st.st_ino);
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
  out.filter = TrigramFilter::build(std::string_view(buffer.data(), have), scratch);
  return out;
}

}  // namespace

IndexLimits IndexLimits::from_environment() {
  IndexLimits limits;
  limits.max_watches = env_limit("KELVANE_MCP_INDEX_MAX_WATCHES");
  limits.max_queued = env_limit("KELVANE_MCP_INDEX_MAX_EVENTS");
  if (const char* after = std::getenv("KELVANE_MCP_INDEX_CATALOG_AFTER"); after && *after) {
    limits.catalog_after = env_limit("KELVANE_MCP_INDEX_CATALOG_AFTER");
  }
  return limits;
}

namespace {

constexpr char kCatalogMagic[8] = {'K', 'V', 'C', 'A', 'T', 'L', 'G', '1'};
constexpr size_t kCatalogHeader = 32;  // magic, slot count, entry count, strings offset
constexpr size_t kCatalogEntry = 24;   // path offset, bytes, path length, kind

uint64_t path_hash(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

void put_u32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put_u64_at(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get_u64_at(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

int Catalog::write(const std::vector<std::pair<std::string, KnownContent>>& entries) {
  uint64_t slots = 16;
  while (slots < entries.size() * 2) slots *= 2;
  size_t strings = 0;
  for (const auto& e : entries) strings += e.first.size();
  const size_t entries_at = kCatalogHeader + slots * 4;
  const size_t strings_at = entries_at + entries.size() * kCatalogEntry;
  std::string out(strings_at + strings, '\0');
  std::memcpy(out.data(), kCatalogMagic, 8);
  put_u64_at(out.data() + 8, slots);
  put_u64_at(out.data() + 16, entries.size());
  put_u64_at(out.data() + 24, strings_at);
  size_t text_at = strings_at;
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto& [path, known] = entries[k];
    char* e = out.data() + entries_at + k * kCatalogEntry;
    put_u64_at(e, text_at);
    put_u64_at(e + 8, known.bytes);
    put_u32(e + 16, static_cast<uint32_t>(path.size()));
    put_u32(e + 20, static_cast<uint32_t>(known.kind));
    std::memcpy(out.data() + text_at, path.data(), path.size());
    text_at += path.size();
    for (uint64_t i = path_hash(path) & (slots - 1);; i = (i + 1) & (slots - 1)) {
      char* slot = out.data() + kCatalogHeader + i * 4;
      if (get_u32(slot) == 0) {
        put_u32(slot, static_cast<uint32_t>(k + 1));
        break;
      }
    }
  }
  const int fd = ::memfd_create("kelvane-index-catalog", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Sealed: nothing, in this process or another, can change it once a search has mapped it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  // Above the descriptors a search process is given (0 to 4), so that handing it over as
  // descriptor 4 never overwrites another descriptor handed over before it.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
  ::close(fd);
  return high;
}

std::optional<Catalog> Catalog::map(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kCatalogHeader)) return std::nullopt;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_WRITE) == 0 || (seals & F_SEAL_SHRINK) == 0) return std::nullopt;
  const size_t size = static_cast<size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  Catalog c;
  c.base_ = static_cast<const char*>(mapped);
  c.size_ = size;
  c.slots_ = get_u64_at(c.base_ + 8);
  c.entries_ = get_u64_at(c.base_ + 16);
  const uint64_t strings_at = get_u64_at(c.base_ + 24);
  const bool sane = std::memcmp(c.base_, kCatalogMagic, 8) == 0 && c.slots_ >= 16 &&
                    (c.slots_ & (c.slots_ - 1)) == 0 && c.slots_ <= size / 4 &&
                    c.entries_ < c.slots_ && kCatalogHeader + c.slots_ * 4 <= size &&
                    strings_at == kCatalogHeader + c.slots_ * 4 + c.entries_ * kCatalogEntry &&
                    strings_at <= size;
  if (!sane) {
    ::munmap(mapped, size);
    return std::nullopt;
  }
  return c;
}

std::optional<KnownContent> Catalog::find(std::string_view path) const {
  const char* entries = base_ + kCatalogHeader + slots_ * 4;
  for (uint64_t i = path_hash(path) & (slots_ - 1);; i = (i + 1) & (slots_ - 1)) {
    const uint32_t slot = get_u32(base_ + kCatalogHeader + i * 4);
    if (slot == 0 || slot > entries_) return std::nullopt;
    const char* e = entries + (slot - 1) * kCatalogEntry;
    const uint64_t at = get_u64_at(e);
    const uint32_t length = get_u32(e + 16);
    if (at > size_ || length > size_ - at) return std::nullopt;
    if (std::string_view(base_ + at, length) != path) continue;
    const uint32_t kind = get_u32(e + 20);
    if (kind > static_cast<uint32_t>(KnownContent::Kind::kHuge)) return std::nullopt;
    return KnownContent{static_cast<KnownContent::Kind>(kind), get_u64_at(e + 8)};
  }
}

struct TreeIndex::Entry {
  KnownContent known;
  uint64_t inode = 0;
  TrigramFilter filter;
};

struct TreeIndex::State {
  int inotify_fd = -1;
  int root_fd = -1;  // the directory (O_PATH), everything is opened beneath it
  uint64_t device = 0;
  size_t watches = 0;
  std::map<std::string, Entry> files;        // by path relative to the directory
  std::map<std::string, int> dirs;           // watched directories ("" the directory itself)
  std::unordered_map<int, std::string> wds;  // watch descriptor to directory
  std::unordered_map<uint64_t, std::string>
      inodes;  // inode to file, to drop a file given a second name
  size_t filter_bytes = 0;
  bool watch_limit = false;
  // The catalog last written, and the files put or dropped since (to be read, not trusted).
  std::shared_ptr<const OwnedFd> catalog;
  std::unordered_set<std::string> changed;
  TrigramScratch scratch;
  std::string buffer;

  ~State() {
    if (root_fd >= 0) ::close(root_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
  }
  void erase_file(std::map<std::string, Entry>::iterator it) {
    changed.insert(it->first);
    filter_bytes -= it->second.filter.memory_bytes();
    auto in = inodes.find(it->second.inode);
    if (in != inodes.end() && in->second == it->first) inodes.erase(in);
    files.erase(it);
  }
  void put_file(const std::string& rel, Read read) {
    changed.insert(rel);
    auto old = files.find(rel);
    if (old != files.end()) erase_file(old);
    auto [in, fresh] = inodes.emplace(read.inode, rel);
    if (!fresh) {
      // The same inode under another name here (or a reused number): keep neither.
      auto other = files.find(in->second);
      if (other != files.end()) erase_file(other);
      return;
    }
    filter_bytes += read.filter.memory_bytes();
    files.emplace(rel, Entry{read.known, read.inode, std::move(read.filter)});
  }
};

TreeIndex::TreeIndex(std::string dir, IndexLimits limits) : dir_(std::move(dir)), limits_(limits) {
  builder_ = std::thread([this] { build(); });
}

TreeIndex::~TreeIndex() {
  stop_ = true;
  if (builder_.joinable()) builder_.join();
}

void TreeIndex::log(const std::string& text) {
  std::string line =
      "kelvane-explore-tamrel-mcp: index of " + platform::to_valid_utf8(dir_) + ": " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Watches and lists the directory `rel` and everything below it, then reads every regular file
// found (on `threads` threads). False when a watch was refused for the watch limit.
bool TreeIndex::scan_directory(State& st, const std::string& rel, uint64_t device, bool parallel) {
  std::vector<std::string> files;
  std::vector<std::string> stack{rel};
  while (!stack.empty()) {
    if (stop_) return true;
    const std::string d = std::move(stack.back());
    stack.pop_back();
    // Opened first, then watched through its descriptor, then listed: the directory watched is
    // the one listed, and no change after the watch is missed.
    const int fd = open_beneath(st.root_fd, d, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;  // not known, so nothing below it is known: it is read
    if (limits_.max_watches != 0 && st.watches >= limits_.max_watches) {
      ::close(fd);
      return false;
    }
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    int wd = ::inotify_add_watch(st.inotify_fd, handle.c_str(), kWatchMask & ~IN_DONT_FOLLOW);
    if (wd < 0 && errno == ENOENT) {
      // No /proc: the directory by its name, which was just opened without a link.
      wd = ::inotify_add_watch(st.inotify_fd, full_of(dir_, d).c_str(), kWatchMask);
    }
    if (wd < 0) {
      ::close(fd);
      if (errno == ENOSPC) return false;
      continue;
    }
    ++st.watches;
    auto old = st.wds.find(wd);
    if (old != st.wds.end() && old->second != d) st.dirs.erase(old->second);
    st.wds[wd] = d;
    st.dirs[d] = wd;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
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
        if (is_common_ignored_dir(platform::to_valid_utf8(name))) continue;
        if (have_stat && static_cast<uint64_t>(sub.st_dev) != device) {
          const int child_fd =
              ::openat(fd, e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          const bool trusted = child_fd >= 0 && reports_every_change(child_fd);
          if (child_fd >= 0) ::close(child_fd);
          if (!trusted) continue;
        }
        stack.push_back(child);
      } else if (type == DT_REG) {
        files.push_back(child);
      }
    }
    ::closedir(listing);
  }
  size_t threads = parallel
                       ? (limits_.threads != 0 ? limits_.threads
                                               : std::max(1u, std::thread::hardware_concurrency()))
                       : 1;
  if (threads <= 1 || files.size() < 64) {
    for (const std::string& f : files) {
      if (stop_) return true;
      std::optional<Read> read = read_file(st.root_fd, f, st.buffer, st.scratch);
      if (read) st.put_file(f, std::move(*read));
    }
    return true;
  }
  std::vector<std::optional<Read>> reads(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    TrigramScratch scratch;
    std::string buffer;
    while (!stop_) {
      const size_t k = next.fetch_add(1);
      if (k >= files.size()) break;
      reads[k] = read_file(st.root_fd, files[k], buffer, scratch);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  for (size_t k = 0; k < files.size(); ++k) {
    if (reads[k]) st.put_file(files[k], std::move(*reads[k]));
  }
  return true;
}

void TreeIndex::build() {
  const auto started = std::chrono::steady_clock::now();
  auto st = std::make_unique<State>();
  std::string refused;
  struct stat root;
  st->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (st->inotify_fd < 0) {
    refused = std::string("no inotify instance: ") + std::strerror(errno);
  } else if ((st->root_fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 ||
             ::fstat(st->root_fd, &root) != 0) {
    refused = "the directory cannot be read";
  } else if (!can_open_beneath(st->root_fd)) {
    refused = "this kernel cannot open files beneath a directory (openat2)";
  } else if (!reports_every_change(st->root_fd)) {
    refused = "its file system does not report every change";
  } else {
    st->device = static_cast<uint64_t>(root.st_dev);
    if (!scan_directory(*st, "", st->device, true)) refused = "the inotify watch limit was reached";
  }
  if (stop_) return;
  if (refused.empty()) write_catalog(*st);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused.empty()) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "ready: %zu files, %zu directories, %.1f MiB of filters, %.2f s",
                    st->files.size(), st->dirs.size(),
                    static_cast<double>(st->filter_bytes) / (1 << 20), seconds);
      message = text;
      state_ = std::move(st);
    } else {
      refused_ = refused;
      message = "not kept (" + refused + "); searches there read every file";
    }
  }
  log(message);
}

void TreeIndex::start_rebuild(const char* why) {
  state_.reset();
  log(std::string(why) + "; rebuilding, searches there read every file until it is ready");
  if (builder_.joinable()) builder_.join();
  builder_ = std::thread([this] { build(); });
}

void TreeIndex::remove_under(State& st, const std::string& rel) {
  auto exact = st.files.find(rel);
  if (exact != st.files.end()) st.erase_file(exact);
  const std::string from = rel + "/";
  const std::string to = rel + "0";  // '0' follows '/'
  for (auto it = st.files.lower_bound(from); it != st.files.end() && it->first < to;) {
    auto next = std::next(it);
    st.erase_file(it);
    it = next;
  }
  auto drop_dir = [&st](std::map<std::string, int>::iterator it) {
    auto w = st.wds.find(it->second);
    if (w != st.wds.end() && w->second == it->first) {
      ::inotify_rm_watch(st.inotify_fd, it->second);
      st.wds.erase(w);
      --st.watches;
    }
    return st.dirs.erase(it);
  };
  auto d = st.dirs.find(rel);
  if (d != st.dirs.end()) drop_dir(d);
  for (auto it = st.dirs.lower_bound(from); it != st.dirs.end() && it->first < to;) {
    it = drop_dir(it);
  }
}

void TreeIndex::refresh(const std::string& rel) {
  State& st = *state_;
  remove_under(st, rel);
  struct stat sb;
  {
    const int fd = open_beneath(st.root_fd, rel, O_PATH);
    if (fd < 0) return;
    const int rc = ::fstat(fd, &sb);
    const bool trusted = rc == 0 && (static_cast<uint64_t>(sb.st_dev) == st.device ||
                                     !S_ISDIR(sb.st_mode) || reports_every_change(fd));
    ::close(fd);
    if (!trusted) return;
  }
  if (S_ISREG(sb.st_mode)) {
    if (sb.st_nlink != 1) {
      // A second name of a known file: that one may now change unseen.
      auto in = st.inodes.find(static_cast<uint64_t>(sb.st_ino));
      if (in != st.inodes.end()) {
        auto other = st.files.find(in->second);
        if (other != st.files.end()) st.erase_file(other);
      }
      return;
    }
    std::optional<Read> read = read_file(st.root_fd, rel, st.buffer, st.scratch);
    if (read) st.put_file(rel, std::move(*read));
    return;
  }
  if (!S_ISDIR(sb.st_mode)) return;
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (is_common_ignored_dir(platform::to_valid_utf8(name))) return;
  if (!scan_directory(st, rel, st.device, false)) st.watch_limit = true;
}

void TreeIndex::drain() {
  State& st = *state_;
  alignas(inotify_event) char buffer[65536];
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
      if ((e->mask & IN_Q_OVERFLOW) != 0) {
        overflow = true;
        continue;
      }
      auto w = st.wds.find(e->wd);
      if (w == st.wds.end()) continue;  // a directory no longer known
      if ((e->mask & IN_IGNORED) != 0) {
        auto d = st.dirs.find(w->second);
        if (d != st.dirs.end() && d->second == e->wd) st.dirs.erase(d);
        if (w->second.empty()) root_gone = true;
        st.wds.erase(w);
        --st.watches;
        continue;
      }
      if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        if (w->second.empty()) root_gone = true;
        continue;  // the parent's own event names it
      }
      if (e->len > 0) dirty.insert(join_rel(w->second, std::string_view(e->name)));
    }
  }
  if (limits_.max_queued != 0 && events > limits_.max_queued) overflow = true;
  if (root_gone) {
    state_.reset();
    refused_ = "the directory was removed or moved";
    log("not kept (" + refused_ + "); searches there read every file");
    return;
  }
  if (overflow) {
    start_rebuild("the change queue overflowed");
    return;
  }
  std::set<std::string> done;
  for (const std::string& rel : dirty) {
    // A directory refreshed whole already covers everything below it.
    bool covered = false;
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      if (done.count(rel.substr(0, slash)) != 0) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    refresh(rel);
    done.insert(rel);
    if (st.watch_limit) {
      state_.reset();
      refused_ = "the inotify watch limit was reached";
      log("not kept (" + refused_ + "); searches there read every file");
      return;
    }
  }
}

// Catalog writes are put off until this many files have changed since the last one: until
// then the changed files are simply read by every search.
constexpr size_t kMaxChangedFiles = 2048;

void TreeIndex::write_catalog(State& st) {
  std::vector<std::pair<std::string, KnownContent>> entries;
  entries.reserve(st.files.size());
  for (const auto& [rel, e] : st.files) entries.emplace_back(full_of(dir_, rel), e.known);
  const int fd = Catalog::write(entries);
  st.catalog = fd >= 0 ? std::make_shared<const OwnedFd>(fd) : nullptr;
  st.changed.clear();
}

bool TreeIndex::plan(const TrigramCondition& condition, const std::vector<std::string>& roots,
                     SearchPlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_ || !refused_.empty()) return false;
  drain();
  if (!state_ || !refused_.empty()) return false;
  State& st = *state_;
  const size_t after = limits_.catalog_after != SIZE_MAX ? limits_.catalog_after : kMaxChangedFiles;
  if (!st.catalog || st.changed.size() > after) write_catalog(st);
  if (!st.catalog) return false;
  // The roots as paths relative to this directory ("" for the directory itself).
  std::vector<std::string> rels;
  for (const std::string& root : roots) {
    if (root == dir_) return plan_all(condition, plan);
    rels.push_back(root.substr(dir_ == "/" ? 1 : dir_.size() + 1));
  }
  auto under_a_root = [&rels](const std::string& rel) {
    return std::any_of(rels.begin(), rels.end(), [&rel](const std::string& r) {
      return rel == r ||
             (rel.size() > r.size() && rel.compare(0, r.size(), r) == 0 && rel[r.size()] == '/');
    });
  };
  plan.must_read.clear();
  for (const std::string& rel : st.changed) {
    if (under_a_root(rel)) plan.must_read.push_back(full_of(dir_, rel));
  }
  size_t known = 0;
  auto add_range = [&](std::map<std::string, Entry>::const_iterator it,
                       std::map<std::string, Entry>::const_iterator end) {
    for (; it != end; ++it) {
      ++known;
      const Entry& e = it->second;
      if (e.known.kind == KnownContent::Kind::kNoMatch && condition.may_match(e.filter)) {
        plan.must_read.push_back(full_of(dir_, it->first));
      }
    }
  };
  std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());
  for (const std::string& rel : rels) {
    auto exact = st.files.find(rel);
    if (exact != st.files.end()) add_range(exact, std::next(exact));
    add_range(st.files.lower_bound(rel + "/"), st.files.lower_bound(rel + "0"));
  }
  // Reading most files anyway, the plan would save too little to be worth its own cost.
  if (plan.must_read.size() > known / 2 + 16) return false;
  plan.catalog = st.catalog;
  return true;
}

bool TreeIndex::plan_all(const TrigramCondition& condition, SearchPlan& plan) {
  const State& st = *state_;
  const size_t most = st.files.size() / 2 + 16;
  plan.must_read.clear();
  for (const std::string& rel : st.changed) plan.must_read.push_back(full_of(dir_, rel));
  for (const auto& [rel, e] : st.files) {
    if (e.known.kind != KnownContent::Kind::kNoMatch || !condition.may_match(e.filter)) continue;
    if (plan.must_read.size() >= most) return false;
    plan.must_read.push_back(full_of(dir_, rel));
  }
  plan.catalog = st.catalog;
  return true;
}

std::optional<SearchPlan> IndexSet::plan_for(const std::vector<std::string>& args,
                                             const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::nullopt;
  Result<Config> parsed = parse_args(args);
  if (!parsed.ok()) return std::nullopt;
  const Config& config = parsed.value();
  if (config.target != "content" && config.target != "content_or_path") return std::nullopt;
  if (config.pattern.empty()) return std::nullopt;
  const CaseResolution rule = resolve_case(config.case_mode, config.pattern);
  const TrigramCondition condition =
      condition_for(config.pattern, config.regex, rule.case_sensitive);
  if (condition.none) return std::nullopt;
  // The roots as the search process forms them, from the first allowed directory; the plan
  // comes from the indexed directory that holds them all (the catalog knows no other file).
  std::vector<std::string> roots;
  for (const std::string& arg : config.root_args) {
    roots.push_back(
        absolute_path(!arg.empty() && arg.front() == '/' ? arg : allowed.front() + "/" + arg));
  }
  std::shared_ptr<TreeIndex> tree;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& dir : allowed) {
      auto it = trees_.find(dir);
      if (it == trees_.end()) continue;
      const bool holds_all = std::all_of(roots.begin(), roots.end(), [&dir](const std::string& r) {
        return r == dir || dir == "/" ||
               (r.size() > dir.size() && r.compare(0, dir.size(), dir) == 0 &&
                r[dir.size()] == '/');
      });
      if (holds_all) {
        tree = it->second;
        break;
      }
    }
  }
  if (!tree) return std::nullopt;
  SearchPlan plan;
  if (!tree->plan(condition, roots, plan)) return std::nullopt;
  return plan;
}

}  // namespace kelvane::mcp

namespace kelvane::mcp {

void IndexSet::track(const std::vector<std::string>& dirs) {
  std::map<std::string, std::shared_ptr<TreeIndex>> kept;
  std::map<std::string, std::shared_ptr<TreeIndex>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& dir : dirs) {
      auto it = trees_.find(dir);
      kept[dir] = it != trees_.end() ? it->second : std::make_shared<TreeIndex>(dir, limits_);
    }
    for (auto& [dir, tree] : trees_) {
      if (kept.count(dir) == 0) dropped[dir] = std::move(tree);
    }
    trees_ = std::move(kept);
  }
  // Dropped indexes end here, outside the lock (their builders are waited for).
}

}  // namespace kelvane::mcp
