#include "index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "case.h"
#include "ignore_rules.h"
#include "models.h"
#include "path_utils.h"
#include "platform/bytes.h"
#include "platform/unicode.h"

namespace kelvane::mcp {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// File systems whose every change, made through any path on this machine, reaches inotify.
// Others (proc, sysfs, network and FUSE file systems...) may change without an event.
bool reports_every_change(const char* path) {
  struct statfs fs;
  if (::statfs(path, &fs) != 0) return false;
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

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// What reading one file gives, read as the search would read it; nullopt when it is not a
// regular file with a single name, or cannot be read.
struct Read {
  KnownContent known;
  uint64_t inode = 0;
  TrigramFilter filter;
};

std::optional<Read> read_file(const std::string& path, std::string& buffer,
                              TrigramScratch& scratch) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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
  return limits;
}

void SkipTable::add(std::string_view full_path, const KnownContent& known) {
  bytes_.push_back(static_cast<char>(known.kind));
  put_u64(bytes_, known.bytes);
  put_u64(bytes_, full_path.size());
  bytes_.append(full_path);
  ++count_;
}

std::optional<std::vector<SkipTable::Entry>> SkipTable::decode(std::string_view bytes) {
  std::vector<Entry> entries;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 17) return std::nullopt;
    const auto kind = static_cast<unsigned char>(bytes[at]);
    if (kind > static_cast<unsigned char>(KnownContent::Kind::kHuge)) return std::nullopt;
    Entry e;
    e.known.kind = static_cast<KnownContent::Kind>(kind);
    e.known.bytes = get_u64(bytes.data() + at + 1);
    const uint64_t size = get_u64(bytes.data() + at + 9);
    at += 17;
    if (size > bytes.size() - at) return std::nullopt;
    e.path = bytes.substr(at, size);
    at += size;
    entries.push_back(e);
  }
  auto less = [](const Entry& a, const Entry& b) { return a.path < b.path; };
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::sort(entries.begin(), entries.end(), less);
  }
  return entries;
}

std::optional<KnownContent> SkipTable::find(const std::vector<Entry>& entries,
                                            std::string_view path) {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return std::nullopt;
  return it->known;
}

struct TreeIndex::Entry {
  KnownContent known;
  uint64_t inode = 0;
  TrigramFilter filter;
};

struct TreeIndex::State {
  int inotify_fd = -1;
  uint64_t device = 0;
  size_t watches = 0;
  std::map<std::string, Entry> files;        // by path relative to the directory
  std::map<std::string, int> dirs;           // watched directories ("" the directory itself)
  std::unordered_map<int, std::string> wds;  // watch descriptor to directory
  std::unordered_map<uint64_t, std::string>
      inodes;  // inode to file, to drop a file given a second name
  size_t filter_bytes = 0;
  bool watch_limit = false;
  TrigramScratch scratch;
  std::string buffer;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
  }
  void erase_file(std::map<std::string, Entry>::iterator it) {
    filter_bytes -= it->second.filter.memory_bytes();
    auto in = inodes.find(it->second.inode);
    if (in != inodes.end() && in->second == it->first) inodes.erase(in);
    files.erase(it);
  }
  void put_file(const std::string& rel, Read read) {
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

void TreeIndex::wait_built() {
  while (!built_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TreeIndex::Stats TreeIndex::stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats s;
  if (state_) {
    s.files = state_->files.size();
    s.directories = state_->dirs.size();
    s.filter_bytes = state_->filter_bytes;
  }
  return s;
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
    const std::string full = full_of(dir_, d);
    if (limits_.max_watches != 0 && st.watches >= limits_.max_watches) return false;
    const int wd = ::inotify_add_watch(st.inotify_fd, full.c_str(), kWatchMask);
    if (wd < 0) {
      if (errno == ENOSPC) return false;
      continue;  // not watched, so nothing below it is known: it is read
    }
    ++st.watches;
    auto old = st.wds.find(wd);
    if (old != st.wds.end() && old->second != d) st.dirs.erase(old->second);
    st.wds[wd] = d;
    st.dirs[d] = wd;
    const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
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
          const std::string child_full = full_of(dir_, child);
          if (!reports_every_change(child_full.c_str())) continue;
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
      std::optional<Read> read = read_file(full_of(dir_, f), st.buffer, st.scratch);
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
      reads[k] = read_file(full_of(dir_, files[k]), buffer, scratch);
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
  } else if (::stat(dir_.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
    refused = "the directory cannot be read";
  } else if (!reports_every_change(dir_.c_str())) {
    refused = "its file system does not report every change";
  } else {
    st->device = static_cast<uint64_t>(root.st_dev);
    if (!scan_directory(*st, "", st->device, true)) refused = "the inotify watch limit was reached";
  }
  if (stop_) {
    built_ = true;
    return;
  }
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
  built_ = true;
  log(message);
}

void TreeIndex::start_rebuild(const char* why) {
  state_.reset();
  log(std::string(why) + "; rebuilding, searches there read every file until it is ready");
  if (builder_.joinable()) builder_.join();
  built_ = false;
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
  const std::string full = full_of(dir_, rel);
  struct stat sb;
  if (::lstat(full.c_str(), &sb) != 0) return;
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
    std::optional<Read> read = read_file(full, st.buffer, st.scratch);
    if (read) st.put_file(rel, std::move(*read));
    return;
  }
  if (!S_ISDIR(sb.st_mode)) return;
  const size_t slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (is_common_ignored_dir(platform::to_valid_utf8(name))) return;
  if (static_cast<uint64_t>(sb.st_dev) != st.device && !reports_every_change(full.c_str())) return;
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

bool TreeIndex::add_skips(const TrigramCondition& condition,
                          const std::vector<std::string>& prefixes, SkipTable& table) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_ || !refused_.empty()) return false;
  drain();
  if (!state_ || !refused_.empty()) return false;
  const State& st = *state_;
  const std::string base = dir_ == "/" ? "" : dir_;
  std::string full;
  auto add_range = [&](std::map<std::string, Entry>::const_iterator it,
                       std::map<std::string, Entry>::const_iterator end) {
    for (; it != end; ++it) {
      const Entry& e = it->second;
      if (e.known.kind == KnownContent::Kind::kNoMatch && condition.may_match(e.filter)) continue;
      full.assign(base);
      full.push_back('/');
      full.append(it->first);
      table.add(full, e.known);
    }
  };
  for (const std::string& prefix : prefixes) {
    if (prefix == dir_ ||
        (prefix.size() < dir_.size() && dir_.compare(0, prefix.size(), prefix) == 0 &&
         (prefix == "/" || dir_[prefix.size()] == '/'))) {
      add_range(st.files.begin(), st.files.end());
      break;
    }
    if (prefix.size() > base.size() + 1 && prefix.compare(0, base.size(), base) == 0 &&
        prefix[base.size()] == '/') {
      const std::string rel = prefix.substr(base.size() + 1);
      auto exact = st.files.find(rel);
      if (exact != st.files.end()) add_range(exact, std::next(exact));
      add_range(st.files.lower_bound(rel + "/"), st.files.lower_bound(rel + "0"));
    }
  }
  return true;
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

std::shared_ptr<TreeIndex> IndexSet::find(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = trees_.find(dir);
  return it == trees_.end() ? nullptr : it->second;
}

std::string IndexSet::skips_for(const std::vector<std::string>& args,
                                const std::vector<std::string>& allowed) {
  if (allowed.empty()) return {};
  Result<Config> parsed = parse_args(args);
  if (!parsed.ok()) return {};
  const Config& config = parsed.value();
  if (config.target != "content" && config.target != "content_or_path") return {};
  if (config.pattern.empty()) return {};
  const CaseResolution rule = resolve_case(config.case_mode, config.pattern);
  const TrigramCondition condition =
      condition_for(config.pattern, config.regex, rule.case_sensitive);
  if (condition.none) return {};
  // The roots as the search process forms them, from the first allowed directory.
  std::vector<std::string> prefixes;
  for (const std::string& arg : config.root_args) {
    prefixes.push_back(
        absolute_path(!arg.empty() && arg.front() == '/' ? arg : allowed.front() + "/" + arg));
  }
  std::vector<std::shared_ptr<TreeIndex>> trees;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& dir : allowed) {
      auto it = trees_.find(dir);
      if (it != trees_.end()) trees.push_back(it->second);
    }
  }
  SkipTable table;
  for (const std::shared_ptr<TreeIndex>& tree : trees)
    (void)tree->add_skips(condition, prefixes, table);
  return table.bytes();
}

}  // namespace kelvane::mcp
