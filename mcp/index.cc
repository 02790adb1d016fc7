#include "index.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_set>

#include "case.h"
#include "ignore_rules.h"
#include "listing.h"
#include "models.h"
#include "mount_table.h"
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
  FilterView filter;  // a text file's filter, copied into the index's FilterStore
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
                              QuadgramScratch& scratch, FilterStore& store) {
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
  out.filter =
      store.add(QuadgramFilter::build(std::string_view(buffer.data(), have), scratch).view());
  // Without its filter the file is not known: every search reads it.
  if (out.filter.words == nullptr) return std::nullopt;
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
  limits.filter_block_words = env_limit("KELVANE_MCP_INDEX_FILTER_BLOCK");
  return limits;
}

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

namespace {

constexpr uint32_t kNone = TreeListing::kUnlisted;

// The directory holding `rel` ("" for a name directly in the indexed directory).
std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

NameBits name_signature(std::string_view text) {
  auto folded = [](char c) -> uint64_t {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? byte + 32 : byte;
  };
  NameBits bits{};
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return {~0ull, ~0ull, ~0ull, ~0ull};
    if (i == 0) continue;
    const uint64_t pair = folded(text[i - 1]) << 8 | folded(text[i]);
    const uint64_t bit = (pair * 0x9E3779B97F4A7C15ull) >> 56;
    bits[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  return bits;
}

namespace {

NameBits operator|(const NameBits& a, const NameBits& b) {
  return {a[0] | b[0], a[1] | b[1], a[2] | b[2], a[3] | b[3]};
}

// True when `held` has every bit of `wanted`.
bool holds(const NameBits& held, const NameBits& wanted) {
  return ((wanted[0] & ~held[0]) | (wanted[1] & ~held[1]) | (wanted[2] & ~held[2]) |
          (wanted[3] & ~held[3])) == 0;
}

}  // namespace

namespace {

std::string name_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// True for `rel` itself and everything below it ("" holds everything).
bool at_or_below(const std::string& path, const std::string& rel) {
  return rel.empty() || path == rel ||
         (path.size() > rel.size() && path.compare(0, rel.size(), rel) == 0 &&
          path[rel.size()] == '/');
}

// The listing of the directory `d` at `rel` below the canonical directory `root`: a file's
// reading as known_of(child_rel, position) gives it (nullopt: to be read), a subdirectory the
// index lists as number_of(child_rel) numbers it.
ListingDirectory listing_of(const std::string& root, const std::string& rel, const auto& d,
                            const auto& known_of, const auto& number_of) {
  using Child = std::remove_cvref_t<decltype(d.children.begin()->second)>;
  ListingDirectory out;
  out.path = full_of(root, rel);
  out.device = d.device;
  out.inode = d.inode;
  out.entries.reserve(d.children.size());
  uint32_t position = 0;
  for (const auto& [name, child] : d.children) {
    ListingEntry e;
    e.name = name;
    const std::string child_rel = join_rel(rel, name);
    if (child == Child::kFile) {
      e.known = known_of(child_rel, position);
    } else {
      e.directory = true;
      if (child == Child::kDir) e.dir = number_of(child_rel);
    }
    out.entries.push_back(std::move(e));
    ++position;
  }
  return out;
}

}  // namespace

// What a directory holds, as its listing gives it: regular files, directories whose entries
// the index knows, and directories it does not (built-in ignored names, other file systems
// that may change unseen, directories it could not open).
enum class TreeIndex::Child : uint8_t { kFile, kDir, kUnlisted };

struct TreeIndex::Entry {
  KnownContent known;
  uint64_t inode = 0;
  FilterView filter;            // a text file's filter (in the State's store)
  uint32_t catalog_id = kNone;  // its entry in the catalog, when the catalog lists it
};

struct TreeIndex::Dir {
  int wd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::map<std::string, Child> children;
  uint32_t catalog_id = kNone;  // its number in the catalog, when the catalog lists it
};

struct TreeIndex::State {
  State() = default;
  explicit State(uint64_t filter_block_words) : store(filter_block_words) {}
  // The files' filters (declared first: it outlives every entry that refers to it).
  FilterStore store;
  int inotify_fd = -1;
  int root_fd = -1;  // the directory (O_PATH), everything is opened beneath it
  // The mount table, opened before the tree is listed: a mount or unmount anywhere makes it
  // readable with POLLPRI (no inotify event reports a file system mounted inside the tree).
  int mounts_fd = -1;
  // The mounts concerning the directory when the tree was listed (see mounts_concerning).
  std::vector<std::string> mounts;
  uint64_t device = 0;
  size_t watches = 0;
  std::map<std::string, Entry> files;        // read files, by path relative to the directory
  std::map<std::string, Dir> dirs;           // listed directories ("" the directory itself)
  std::unordered_map<int, std::string> wds;  // watch descriptor to directory
  std::unordered_map<uint64_t, std::string>
      inodes;  // inode to file, to drop a file given a second name
  bool watch_limit = false;
  bool unknown = false;  // an entry could not be looked at: its kind is not known
  // The catalog last written; the directories created or changed since (listed whole in each
  // search's overlay) and the catalog's directories removed since.
  std::shared_ptr<const OwnedFd> catalog;
  uint32_t catalog_dirs = 0;
  std::set<std::string> dirty;
  std::vector<uint32_t> removed;
  // By catalog entry: the filter of a text file the catalog lists, as long as its directory is
  // unchanged (null words otherwise, and for everything else). Scanned in order by each plan.
  struct Listed {
    FilterView filter;
    bool file = false;
  };
  std::vector<Listed> listed;
  // The files of `listed`, less those forgotten since (see forget_entries).
  size_t listed_files = 0;
  // By catalog entry: the bigrams of a file's name, and of its path (see name_signature); none
  // for anything else, and once its directory has changed.
  std::vector<NameBits> name_bits, path_bits;
  // The catalog's text files with their filters (`id` the catalog entry), in the order of the
  // filters' addresses: a scan in this order reads the store's blocks a stripe at a time (see
  // FilterStore). A file whose directory changed since has lost its filter here too (`rank`, by
  // catalog entry: its place in this order).
  std::vector<QuadgramCondition::Candidate> by_address;
  std::vector<uint32_t> rank;
  // For the conditions of the latest whole-catalog plans (see condition_key), the places in
  // `by_address` of the files that met them: a call that repeats a condition (a next page, the
  // same search again) takes them instead of testing every filter. Exact while `by_address`
  // keeps its order (cleared when the catalog is written); a place whose filter was given up
  // since is passed over.
  std::map<std::string, std::vector<uint32_t>> met_by_condition;
  std::deque<std::string> conditions_met;  // oldest first
  std::vector<uint32_t> dir_first;  // by catalog directory: its first entry (one more at the end)
  std::vector<std::string> catalog_paths;  // by catalog directory: its path (in sorted order)

  // Notes that the entries of the directory `rel` (listed) are no longer the catalog's.
  void mark_dirty(const std::string& rel, const Dir& d) {
    if (!dirty.insert(rel).second || d.catalog_id == kNone) return;
    forget_entries(d.catalog_id);
  }
  void forget_entries(uint32_t dir) {
    if (dir + 1 >= dir_first.size()) return;
    for (uint32_t k = dir_first[dir]; k < dir_first[dir + 1]; ++k) {
      listed_files -= listed[k].file ? 1 : 0;
      listed[k] = Listed{};
      name_bits[k] = path_bits[k] = NameBits{};
      if (rank[k] != kNone) by_address[rank[k]].filter = FilterView{};
    }
  }
  QuadgramScratch scratch;
  std::string buffer;

  ~State() {
    if (root_fd >= 0) ::close(root_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (mounts_fd >= 0) ::close(mounts_fd);
  }
  // Notes that the entries of the directory holding `rel` changed.
  void touch_parent(const std::string& rel) {
    auto parent = dirs.find(parent_of(rel));
    if (parent != dirs.end()) mark_dirty(parent->first, parent->second);
  }
  void set_child(const std::string& rel, Child child) {
    auto parent = dirs.find(parent_of(rel));
    if (parent == dirs.end()) return;
    parent->second.children[name_of(rel)] = child;
    mark_dirty(parent->first, parent->second);
  }
  void erase_file(std::map<std::string, Entry>::iterator it) {
    touch_parent(it->first);
    store.remove(it->second.filter);
    auto in = inodes.find(it->second.inode);
    if (in != inodes.end() && in->second == it->first) inodes.erase(in);
    files.erase(it);
  }
  void put_file(const std::string& rel, Read read) {
    touch_parent(rel);
    auto old = files.find(rel);
    if (old != files.end()) erase_file(old);
    auto [in, fresh] = inodes.emplace(read.inode, rel);
    if (!fresh) {
      // The same inode under another name here (or a reused number): keep neither.
      auto other = files.find(in->second);
      if (other != files.end()) erase_file(other);
      store.remove(read.filter);
      return;
    }
    files.emplace(rel, Entry{read.known, read.inode, read.filter, kNone});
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
// found (on several threads when `parallel`). False when a watch was refused for the watch
// limit.
bool TreeIndex::scan_directory(State& st, const std::string& rel, bool parallel) {
  // Files found are read as the listing goes on: by reader threads when `parallel` (each
  // keeps what it read, taken in once every thread has ended), else here afterwards.
  std::vector<std::string> files;
  std::mutex queue_mutex;
  std::condition_variable queue_wake;
  size_t next_file = 0;
  bool listed_all = false;
  std::vector<std::vector<std::pair<std::string, Read>>> results;
  std::vector<std::thread> readers;
  const size_t threads =
      parallel ? (limits_.threads != 0 ? limits_.threads
                                       : std::max(1u, std::thread::hardware_concurrency()))
               : 0;
  results.resize(threads);
  for (size_t t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      QuadgramScratch scratch;
      std::string buffer;
      std::unique_lock<std::mutex> lock(queue_mutex);
      while (!stop_) {
        queue_wake.wait(lock, [&] { return next_file < files.size() || listed_all || stop_; });
        if (next_file >= files.size()) {
          if (listed_all || stop_) break;
          continue;
        }
        const std::string f = files[next_file++];
        lock.unlock();
        std::optional<Read> read = read_file(st.root_fd, f, buffer, scratch, st.store);
        if (read) results[t].emplace_back(f, std::move(*read));
        lock.lock();
      }
    });
  }
  // Ends the readers and takes in what they read (also when the scan stops early).
  auto finish_readers = [&] {
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      listed_all = true;
    }
    queue_wake.notify_all();
    for (std::thread& t : readers) t.join();
    for (auto& list : results) {
      for (auto& [f, read] : list) st.put_file(f, std::move(read));
    }
    readers.clear();
    results.clear();
  };
  std::vector<std::string> stack{rel};
  while (!stack.empty()) {
    if (stop_) {
      finish_readers();
      return true;
    }
    const std::string d = std::move(stack.back());
    stack.pop_back();
    // Opened first, then watched through its descriptor, then listed: the directory watched is
    // the one listed, and no change after the watch is missed.
    const int fd = open_beneath(st.root_fd, d, O_RDONLY | O_DIRECTORY);
    struct stat self;
    if (fd < 0 || ::fstat(fd, &self) != 0) {
      if (fd >= 0) ::close(fd);
      st.set_child(d, Child::kUnlisted);  // its entries are not known: the search lists them
      continue;
    }
    if (limits_.max_watches != 0 && st.watches >= limits_.max_watches) {
      ::close(fd);
      finish_readers();
      return false;
    }
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    int wd = ::inotify_add_watch(st.inotify_fd, handle.c_str(), kWatchMask & ~IN_DONT_FOLLOW);
    if (wd < 0 && errno == ENOENT) {
      // No /proc: the directory by its name, which was just opened without a link.
      wd = ::inotify_add_watch(st.inotify_fd, full_of(dir_, d).c_str(), kWatchMask);
    }
    if (wd < 0) {
      const int error = errno;
      ::close(fd);
      if (error == ENOSPC) {
        finish_readers();
        return false;
      }
      st.set_child(d, Child::kUnlisted);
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
    Dir& node = st.dirs[d];
    node = Dir{};
    node.wd = wd;
    node.device = static_cast<uint64_t>(self.st_dev);
    node.inode = static_cast<uint64_t>(self.st_ino);
    st.dirty.insert(d);
    if (!d.empty()) st.set_child(d, Child::kDir);
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      st.set_child(d, Child::kUnlisted);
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
        bool listed = !is_common_ignored_dir(platform::to_valid_utf8(name));
        if (listed && have_stat && static_cast<uint64_t>(sub.st_dev) != st.device) {
          const int child_fd =
              ::openat(fd, e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          listed = child_fd >= 0 && reports_every_change(child_fd);
          if (child_fd >= 0) ::close(child_fd);
        }
        node.children[std::string(name)] = listed ? Child::kDir : Child::kUnlisted;
        if (listed) stack.push_back(child);
      } else if (type == DT_REG) {
        node.children[std::string(name)] = Child::kFile;
        if (threads > 0) {
          std::lock_guard<std::mutex> lock(queue_mutex);
          files.push_back(child);
        } else {
          files.push_back(child);
        }
      }
    }
    ::closedir(listing);
    if (threads > 0) queue_wake.notify_all();
  }
  if (threads > 0) {
    finish_readers();
    return true;
  }
  for (const std::string& f : files) {
    if (stop_) return true;
    std::optional<Read> read = read_file(st.root_fd, f, st.buffer, st.scratch, st.store);
    if (read) st.put_file(f, std::move(*read));
  }
  return true;
}

void TreeIndex::build() {
  const auto started = std::chrono::steady_clock::now();
  auto st = limits_.filter_block_words != 0 ? std::make_unique<State>(limits_.filter_block_words)
                                            : std::make_unique<State>();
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
  } else if ((st->mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) < 0) {
    refused = "the mount table cannot be watched (/proc/self/mountinfo)";
  } else {
    st->mounts = mounts_concerning(read_mount_table(st->mounts_fd), dir_);
    st->device = static_cast<uint64_t>(root.st_dev);
    if (!scan_directory(*st, "", true)) {
      refused = "the inotify watch limit was reached";
    } else if (st->dirs.count("") == 0) {
      refused = "the directory cannot be read";
    }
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
                    static_cast<double>(st->store.kept_bytes()) / (1 << 20), seconds);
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
  auto drop_dir = [&st](std::map<std::string, Dir>::iterator it) {
    auto w = st.wds.find(it->second.wd);
    if (w != st.wds.end() && w->second == it->first) {
      ::inotify_rm_watch(st.inotify_fd, it->second.wd);
      st.wds.erase(w);
      --st.watches;
    }
    if (it->second.catalog_id != kNone) {
      st.removed.push_back(it->second.catalog_id);
      st.forget_entries(it->second.catalog_id);
    }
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

void TreeIndex::refresh(const std::string& rel) {
  State& st = *state_;
  remove_under(st, rel);
  if (st.dirs.count(parent_of(rel)) == 0) return;  // not below a listed directory
  struct stat sb;
  {
    const int fd = open_beneath(st.root_fd, rel, O_PATH);
    if (fd < 0) {
      // Gone, or a symbolic link (which the search does not take either).
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return;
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
      st.set_child(rel, Child::kUnlisted);
      return;
    }
  }
  if (S_ISREG(sb.st_mode)) {
    st.set_child(rel, Child::kFile);
    if (sb.st_nlink != 1) {
      // A second name of a known file: that one may now change unseen.
      auto in = st.inodes.find(static_cast<uint64_t>(sb.st_ino));
      if (in != st.inodes.end()) {
        auto other = st.files.find(in->second);
        if (other != st.files.end()) st.erase_file(other);
      }
      return;
    }
    std::optional<Read> read = read_file(st.root_fd, rel, st.buffer, st.scratch, st.store);
    if (read) st.put_file(rel, std::move(*read));
    return;
  }
  if (!S_ISDIR(sb.st_mode)) return;
  if (is_common_ignored_dir(platform::to_valid_utf8(name_of(rel)))) {
    st.set_child(rel, Child::kUnlisted);
    return;
  }
  if (!scan_directory(st, rel, false)) st.watch_limit = true;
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
        // The watch is gone (the directory removed, or its file system unmounted): whatever
        // is there now is looked at again.
        if (w->second.empty()) root_gone = true;
        auto d = st.dirs.find(w->second);
        if (d != st.dirs.end() && d->second.wd == e->wd) d->second.wd = -1;
        dirty.insert(w->second);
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
    if (st.unknown) {
      start_rebuild("an entry could not be looked at");
      return;
    }
  }
}

// The catalog is written again once the directories changed since it was written hold this
// many entries: until then each search is handed those directories whole.
constexpr size_t kMaxOverlayEntries = 8192;
// Files a content search that also matches paths reads at most because their names may match.
constexpr size_t kMostNamedReads = 256;

// The whole-catalog plans whose files met their condition are kept for this many conditions.
constexpr size_t kConditionsKept = 64;

// A text that names `condition` (its parts, alternatives and keys, in order): equal texts, equal
// conditions.
std::string condition_key(const QuadgramCondition& condition) {
  std::string key;
  auto put = [&key](uint64_t n) { key.append(reinterpret_cast<const char*>(&n), sizeof n); };
  put(condition.none ? 1 : 0);
  put(condition.all_of.size());
  for (const auto& any_of : condition.all_of) {
    put(any_of.size());
    for (const auto& all : any_of) {
      put(all.size());
      for (const uint64_t k : all) put(k);
    }
  }
  return key;
}

// Orders candidates by the address of their filters.
bool by_filter_address(const QuadgramCondition::Candidate& a,
                       const QuadgramCondition::Candidate& b) {
  return std::less<const uint64_t*>()(a.filter.words, b.filter.words);
}

// Blocks of the filter store are emptied when copies given up leave more than this share of its
// memory unused.
constexpr size_t kMostUnusedShare = 4;  // a quarter

void TreeIndex::write_catalog(State& st) {
  // Files changed since the last catalog left copies behind: the copies kept in blocks that are
  // mostly unused move to the block taking new copies, and those blocks go.
  if (st.store.unused_bytes() > st.store.memory_bytes() / kMostUnusedShare) {
    for (auto& [rel, e] : st.files) {
      if (!st.store.wasteful(e.filter)) continue;
      const FilterView moved = st.store.add(e.filter);
      if (moved.words == nullptr) continue;
      st.store.remove(e.filter);
      e.filter = moved;
    }
  }
  std::vector<ListingDirectory> listing;
  listing.reserve(st.dirs.size());
  uint32_t number = 0;
  for (auto& [rel, d] : st.dirs) d.catalog_id = number++;
  st.listed.clear();
  st.listed_files = 0;
  st.name_bits.clear();
  st.path_bits.clear();
  st.dir_first.clear();
  st.catalog_paths.clear();
  for (const auto& [rel, d] : st.dirs) {
    const uint32_t first = static_cast<uint32_t>(st.listed.size());
    st.dir_first.push_back(first);
    st.catalog_paths.push_back(rel);
    st.listed.resize(first + d.children.size());
    st.name_bits.resize(first + d.children.size());
    st.path_bits.resize(first + d.children.size());
    // A file's path is the directory's, a slash and its name.
    const NameBits dir_bits = rel.empty() ? NameBits{} : name_signature(rel + "/");
    uint32_t at = first;
    for (const auto& [name, child] : d.children) {
      if (child == Child::kFile) {
        st.name_bits[at] = name_signature(name);
        st.path_bits[at] =
            rel.empty() ? st.name_bits[at]
                        : dir_bits | st.name_bits[at] | name_signature("/" + name.substr(0, 1));
      }
      ++at;
    }
    auto known_of = [&st, first](const std::string& child_rel,
                                 uint32_t at) -> std::optional<KnownContent> {
      State::Listed& flat = st.listed[first + at];
      flat.file = true;
      ++st.listed_files;
      auto f = st.files.find(child_rel);
      if (f == st.files.end()) return std::nullopt;
      f->second.catalog_id = first + at;
      if (f->second.known.kind == KnownContent::Kind::kNoMatch) flat.filter = f->second.filter;
      return f->second.known;
    };
    auto number_of = [&st](const std::string& child_rel) {
      auto sub = st.dirs.find(child_rel);
      return sub != st.dirs.end() ? sub->second.catalog_id : kNone;
    };
    listing.push_back(listing_of(dir_, rel, d, known_of, number_of));
  }
  st.dir_first.push_back(static_cast<uint32_t>(st.listed.size()));
  st.by_address.clear();
  for (uint32_t k = 0; k < st.listed.size(); ++k) {
    if (st.listed[k].filter.words != nullptr) st.by_address.push_back({k, st.listed[k].filter});
  }
  std::sort(st.by_address.begin(), st.by_address.end(), by_filter_address);
  st.rank.assign(st.listed.size(), kNone);
  for (uint32_t r = 0; r < st.by_address.size(); ++r) st.rank[st.by_address[r].id] = r;
  st.met_by_condition.clear();
  st.conditions_met.clear();
  const int fd = mcp::write_catalog(listing);
  st.catalog = fd >= 0 ? std::make_shared<const OwnedFd>(fd) : nullptr;
  st.catalog_dirs = number;
  st.dirty.clear();
  st.removed.clear();
}

TreeIndex::State* TreeIndex::fresh_state() {
  if (!state_ || !refused_.empty()) return nullptr;
  pollfd mounts{state_->mounts_fd, POLLPRI, 0};
  if (::poll(&mounts, 1, 0) > 0 && (mounts.revents & (POLLPRI | POLLERR)) != 0 &&
      mounts_concerning(read_mount_table(state_->mounts_fd), dir_) != state_->mounts) {
    // A mount elsewhere changes nothing here; one at or below the directory, or the going of
    // one it lies on, changes what the tree holds without an event.
    start_rebuild("a mount at or below it changed");
    return nullptr;
  }
  drain();
  if (!state_ || !refused_.empty()) return nullptr;
  State& st = *state_;
  size_t overlay_entries = 0;
  for (const std::string& rel : st.dirty) overlay_entries += st.dirs[rel].children.size();
  const size_t most =
      limits_.catalog_after != SIZE_MAX ? limits_.catalog_after : kMaxOverlayEntries;
  if (!st.catalog || overlay_entries > most) write_catalog(st);
  return st.catalog ? &st : nullptr;
}

std::shared_ptr<const OwnedFd> TreeIndex::catalog() {
  std::lock_guard<std::mutex> lock(mutex_);
  State* st = fresh_state();
  return st != nullptr ? st->catalog : nullptr;
}

bool TreeIndex::plan(const QuadgramCondition& condition, const std::vector<std::string>& roots,
                     const std::optional<NameCondition>& names, SearchPlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  State* fresh = fresh_state();
  if (fresh == nullptr) return false;
  State& st = *fresh;
  // The roots as paths relative to this directory ("" for the directory itself).
  std::vector<std::string> rels;
  for (const std::string& root : roots) {
    rels.push_back(root == dir_ ? std::string() : root.substr(dir_ == "/" ? 1 : dir_.size() + 1));
  }
  std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());
  auto under_a_root = [&rels](const std::string& rel) {
    return std::any_of(rels.begin(), rels.end(),
                       [&rel](const std::string& r) { return at_or_below(rel, r); });
  };
  auto to_read = [&condition](const Entry& e) {
    return e.known.kind == KnownContent::Kind::kNoMatch && condition.may_match(e.filter);
  };
  // The catalog's ranges of entries below the roots (a range per root, a root inside another
  // scanned with it).
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  auto take = [&ranges](uint32_t from, uint32_t to) {
    if (from < to) ranges.emplace_back(from, to);
  };
  for (const std::string& rel : rels) {
    // A root inside another is scanned with it.
    if (std::any_of(rels.begin(), rels.end(),
                    [&rel](const std::string& r) { return r != rel && at_or_below(rel, r); })) {
      continue;
    }
    const auto& paths = st.catalog_paths;
    if (rel.empty()) {
      take(0, st.dir_first.back());
      continue;
    }
    auto own = std::lower_bound(paths.begin(), paths.end(), rel);
    if (own != paths.end() && *own == rel) {
      const size_t k = static_cast<size_t>(own - paths.begin());
      take(st.dir_first[k], st.dir_first[k + 1]);
    }
    const size_t lo = static_cast<size_t>(std::lower_bound(paths.begin(), paths.end(), rel + "/") -
                                          paths.begin());
    const size_t hi = static_cast<size_t>(std::lower_bound(paths.begin(), paths.end(), rel + "0") -
                                          paths.begin());
    if (lo < hi) take(st.dir_first[lo], st.dir_first[hi]);
  }
  // Their text files, then those of them that may match (see keep_matching), taken in the order
  // of their filters' addresses: for most of the catalog from the order kept, for a part of it
  // sorted here.
  size_t known = 0;
  size_t span = 0;
  for (const auto& [from, to] : ranges) span += to - from;
  if (span == st.listed.size()) {
    known = st.listed_files;  // the whole catalog: counted as it changes
  } else {
    for (const auto& [from, to] : ranges) {
      for (uint32_t k = from; k < to; ++k) known += st.listed[k].file ? 1 : 0;
    }
  }
  std::vector<QuadgramCondition::Candidate> candidates;
  if (span * 2 >= st.listed.size()) {
    // Most of the catalog: the whole of it tested where it lies (a file whose directory changed
    // since has no filter there), or the places that met the same condition before; then the
    // files below the roots.
    const std::string key = condition_key(condition);
    auto met = st.met_by_condition.find(key);
    if (met != st.met_by_condition.end()) {
      for (const uint32_t r : met->second) {
        if (st.by_address[r].filter.words != nullptr) candidates.push_back(st.by_address[r]);
      }
    } else {
      condition.keep_matching(st.by_address, candidates);
    }
    // A condition that most files meet is not kept: such a plan reads too much to be taken.
    if (met == st.met_by_condition.end() && candidates.size() <= st.by_address.size() / 4) {
      std::vector<uint32_t> places;
      places.reserve(candidates.size());
      for (const QuadgramCondition::Candidate& c : candidates) places.push_back(st.rank[c.id]);
      if (st.conditions_met.size() >= kConditionsKept) {
        st.met_by_condition.erase(st.conditions_met.front());
        st.conditions_met.pop_front();
      }
      st.met_by_condition.emplace(key, std::move(places));
      st.conditions_met.push_back(key);
    }
    if (span != st.listed.size()) {
      std::erase_if(candidates, [&ranges](const QuadgramCondition::Candidate& c) {
        return std::none_of(ranges.begin(), ranges.end(),
                            [&c](const auto& r) { return c.id >= r.first && c.id < r.second; });
      });
    }
  } else {
    for (const auto& [from, to] : ranges) {
      for (uint32_t k = from; k < to; ++k) {
        if (st.listed[k].filter.words != nullptr) candidates.push_back({k, st.listed[k].filter});
      }
    }
    std::sort(candidates.begin(), candidates.end(), by_filter_address);
    condition.keep_matching(candidates);
  }
  std::vector<uint32_t> must_read;
  must_read.reserve(candidates.size());
  for (const QuadgramCondition::Candidate& c : candidates) must_read.push_back(c.id);
  size_t reads = must_read.size();
  // The files whose names may match a path search are looked at as files to read: a path search
  // reads none of them, a content search reads them (when they are few).
  bool names_checked = false;
  if (names) {
    std::vector<uint32_t> named;
    const std::vector<NameBits>& bits = names->basename ? st.name_bits : st.path_bits;
    for (const auto& [from, to] : ranges) {
      for (uint32_t k = from; k < to; ++k) {
        if (holds(bits[k], names->bigrams)) named.push_back(k);
      }
    }
    if (!names->content || named.size() <= kMostNamedReads) {
      must_read.insert(must_read.end(), named.begin(), named.end());
      names_checked = true;
    }
  }
  std::sort(must_read.begin(), must_read.end());
  must_read.erase(std::unique(must_read.begin(), must_read.end()), must_read.end());
  // The directories changed since the catalog was written, below the roots, whole.
  std::vector<ListingDirectory> overlay;
  std::map<std::string, uint32_t> overlay_number;
  for (const std::string& rel : st.dirty) {
    if (!under_a_root(rel)) continue;
    overlay_number[rel] = static_cast<uint32_t>(st.catalog_dirs + overlay_number.size());
  }
  auto known_of = [&](const std::string& child_rel, uint32_t) -> std::optional<KnownContent> {
    ++known;
    auto f = st.files.find(child_rel);
    if (f != st.files.end() && !to_read(f->second)) return f->second.known;
    ++reads;
    return std::nullopt;
  };
  auto number_of = [&](const std::string& child_rel) {
    auto in_overlay = overlay_number.find(child_rel);
    if (in_overlay != overlay_number.end()) return in_overlay->second;
    auto sub = st.dirs.find(child_rel);
    return sub != st.dirs.end() ? sub->second.catalog_id : kNone;
  };
  for (const auto& [rel, number] : overlay_number) {
    const Dir& d = st.dirs[rel];
    overlay.push_back(listing_of(dir_, rel, d, known_of, number_of));
    overlay.back().replaces = d.catalog_id;
  }
  // Reading most files anyway, the plan would save too little to be worth its own cost.
  if (reads > known / 2 + 16) return false;
  plan.catalog = st.catalog;
  plan.overlay = encode_overlay(overlay, st.removed, must_read, names_checked);
  return true;
}

std::optional<IndexSet::Prepared> IndexSet::prepare(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::nullopt;
  Result<Config> parsed = parse_args(args);
  if (!parsed.ok()) return std::nullopt;
  const Config& config = parsed.value();
  QuadgramCondition condition;
  std::optional<NameCondition> names;
  const CaseResolution rule = resolve_case(config.case_mode, config.pattern);
  // Names are tested below a single root, where the walk may settle whole directories by their
  // totals, for a literal of two bytes or more.
  if ((config.target == "path" || config.target == "content_or_path") && !config.regex &&
      config.pattern.size() >= 2 && config.root_args.size() == 1) {
    names = NameCondition{name_signature(config.pattern), config.path_scope == "basename",
                          config.target == "content_or_path"};
    // A byte outside ASCII leaves nothing to test (every bit set: every name passes).
    if (names->bigrams[0] == ~0ull) names.reset();
  }
  if (config.target == "path") {
    // Nothing is read: every file is settled from the listing.
    condition.none = false;
    condition.all_of.emplace_back();
  } else if (config.target == "content" || config.target == "content_or_path") {
    if (config.pattern.empty()) return std::nullopt;
    condition = condition_for(config.pattern, config.regex, rule.case_sensitive);
    if (condition.none) return std::nullopt;
  } else {
    return std::nullopt;
  }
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
  std::shared_ptr<const OwnedFd> catalog = tree->catalog();
  if (!catalog) return std::nullopt;
  return Prepared{std::move(tree), std::move(condition), std::move(roots), std::move(catalog),
                  names};
}

std::optional<SearchPlan> IndexSet::plan(const Prepared& prepared) {
  SearchPlan plan;
  if (!prepared.tree->plan(prepared.condition, prepared.roots, prepared.names, plan)) {
    return std::nullopt;
  }
  // The process was started with the catalog of `prepare`; a plan of another is of no use to it.
  if (plan.catalog != prepared.catalog) return std::nullopt;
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
