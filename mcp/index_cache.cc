#include "index_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "cache_format.h"

namespace kelvane::mcp {

using namespace cache_format;

namespace {

int64_t real_now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The directory `path` opened without following a link at its end, when it is a directory of
// this user that no one else may write to; -1 with `why` set otherwise.
int open_private_dir(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ENOENT ? "its directory does not exist"
          : errno == ELOOP || errno == ENOTDIR
              ? "its directory is a symbolic link or not a directory"
              : std::string("its directory cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    ::close(fd);
    why = "its directory is not this user's alone";
    return -1;
  }
  return fd;
}

// Leases. The kernel tells a lease's holder that another process opens the file for writing or
// truncates it with SIGIO, here sent to one thread of ours that waits for it alone (ignored by
// every other thread, so that it interrupts none of their calls), then holds that process back
// until the lease is let go or lease-break-time (45 s by default) passed.
std::atomic<void (*)()> g_on_lease_break{nullptr};
std::once_flag g_lease_thread_once;
pid_t g_lease_thread = 0;

// The thread that waits for lease breaks, started at the first call; 0 when none could be.
pid_t lease_thread() {
  std::call_once(g_lease_thread_once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGIO, &ignore, nullptr) != 0) return;
    // Kept for good: the thread may still be inside set_value when get returns here.
    static std::promise<pid_t> started;
    std::future<pid_t> tid = started.get_future();
    std::thread([] {
      // Blocked here, the signal sent to this thread waits for sigwaitinfo (an ignored signal
      // is dropped only where it is not blocked).
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGIO);
      const bool blocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
      started.set_value(blocked ? ::gettid() : 0);
      if (!blocked) return;
      while (true) {
        siginfo_t info;
        if (::sigwaitinfo(&set, &info) < 0) continue;
        if (void (*callback)() = g_on_lease_break.load()) callback();
      }
    }).detach();
    g_lease_thread = tid.get();
  });
  return g_lease_thread;
}

// A read lease on the file open (read-only) as `fd`, its breaks told to the lease thread. False
// when there can be none: leases off, a file system without them, or the file open for writing.
bool take_read_lease(int fd) {
  const pid_t thread = lease_thread();
  if (thread == 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
  const f_owner_ex owner{F_OWNER_TID, thread};
  if (::fcntl(fd, F_SETOWN_EX, &owner) != 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return true;
}

// Reads the `size` bytes of the file open as `fd` into private memory (for munmap), or null
// when it holds fewer.
void* read_private(int fd, size_t size) {
  void* copy = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return nullptr;
  size_t have = 0;
  while (have < size) {
    const ssize_t n =
        ::pread(fd, static_cast<char*>(copy) + have, size - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::munmap(copy, size);
      return nullptr;
    }
    have += static_cast<size_t>(n);
  }
  (void)::mprotect(copy, size, PROT_READ);
  return copy;
}

// Why a file of `size` bytes with the header `h` is no cache to use; "" when it may be one.
std::string header_refusal(const CacheHeader& h, size_t size) {
  if (std::memcmp(h.magic, kCacheMagic, sizeof kCacheMagic) != 0) {
    return "it is not a cache of this program";
  }
  if (h.version != kCacheVersion || h.header_bytes != sizeof(CacheHeader)) {
    return "it has another format version";
  }
  if (h.file_bytes != size) return "it is truncated or of the wrong size";
  return "";
}

// Creates `path` and its missing parents with mode 0700.
void make_dirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  (void)::mkdir(path.c_str(), 0700);
}

}  // namespace

std::string default_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kelvane-explore-tamrel";
  const char* home = std::getenv("HOME");
  std::string base = home != nullptr && home[0] == '/' ? home : "";
  if (base.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir[0] == '/') {
      base = pw->pw_dir;
    }
  }
  if (base.empty()) return std::string();
  return base + "/.cache/kelvane-explore-tamrel";
}

std::string cache_file_name(const std::string& dir) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : dir) h = (h ^ c) * 0x100000001b3ull;
  char name[40];
  std::snprintf(name, sizeof name, "%016llx.index", static_cast<unsigned long long>(h));
  return name;
}

namespace {

// The parts of a cache file an encoding puts its records in, each from its start on (see
// encode_into); a stripe of filters is a part of its own.
enum CachePart : int {
  kDirsPart,
  kChildrenPart,
  kFilesPart,
  kNamesPart,
  kStripesPart,
  kParts = kStripesPart + kStripes
};

// Directories encoded between two asks of `go_on` (see encode_into).
constexpr size_t kDirsBetweenPauses = 64;

// Encodes a cache of `st` into `sink`: `sink.start(h)` with the header once the sizes are
// known (its checksum not yet), then `sink.put(part, offset, bytes, length)` for every record,
// at increasing offsets within each part. Asks `go_on()` after every kDirsBetweenPauses
// directories (twice over the whole) and stops there, giving nothing, when it says no; `st`
// must not change meanwhile otherwise. Returns the header. Reads `st` only.
template <typename Sink, typename GoOn>
std::optional<CacheHeader> encode_into(const IndexState& st, const std::string& dir,
                                       int64_t written_ns, Sink& sink, GoOn&& go_on) {
  CacheHeader h{};
  std::memcpy(h.magic, kCacheMagic, sizeof kCacheMagic);
  h.version = kCacheVersion;
  h.header_bytes = sizeof(CacheHeader);
  h.written_ns = written_ns;
  h.dirs = st.dirs.size();
  uint64_t names = dir.size();
  // The files kept, child by child (null: not read), with their filters' parts of a stripe.
  std::vector<const IndexedFile*> kept;
  size_t since_pause = 0;
  auto stop_here = [&since_pause, &go_on] {
    if (++since_pause < kDirsBetweenPauses) return false;
    since_pause = 0;
    return !go_on();
  };
  for (const auto& [rel, d] : st.dirs) {
    if (stop_here()) return std::nullopt;
    h.children += d.children.size();
    names += rel.size();
    DirectoryFiles directory_files(st.files, rel);
    for (const auto& [name, child] : d.children) {
      names += name.size();
      const IndexedFile* f = nullptr;
      if (child == DirChild::kFile) {
        auto found = directory_files.find(name);
        if (found != st.files.end()) f = &found->second;
      }
      kept.push_back(f);
      if (f == nullptr) continue;
      ++h.files;
      if (f->known.kind == KnownContent::Kind::kNoMatch) {
        h.stripe_words += f->filter.count >> kStripeBits;
      }
    }
  }
  h.names_bytes = names;
  place_sections(h, kStripes);
  h.dir_at = 0;
  h.dir_length = dir.size();
  sink.start(h);
  uint64_t name_at = 0;
  auto put_name = [&](std::string_view text) {
    sink.put(kNamesPart, h.names_at + name_at, text.data(), text.size());
    name_at += text.size();
  };
  put_name(dir);
  uint64_t child = 0, file = 0, filter_at = 0;
  uint64_t k = 0;
  for (const auto& [rel, d] : st.dirs) {
    if (stop_here()) return std::nullopt;
    const CachedDir cd{d.device,
                       d.inode,
                       child,
                       name_at,
                       static_cast<uint32_t>(d.children.size()),
                       static_cast<uint32_t>(rel.size())};
    sink.put(kDirsPart, h.dirs_at + k++ * sizeof(CachedDir), &cd, sizeof cd);
    put_name(rel);
    for (const auto& [name, kind] : d.children) {
      CachedChild cc{};
      cc.name_at = name_at;
      cc.name_length = static_cast<uint32_t>(name.size());
      cc.kind = static_cast<uint8_t>(kind);
      cc.file = kNoFile;
      put_name(name);
      if (const IndexedFile* f = kept[child]; f != nullptr) {
        const IndexedFile& e = *f;
        CachedFile rec{};
        rec.device = e.identity.device;
        rec.inode = e.identity.inode;
        rec.size = e.identity.size;
        rec.mtime_ns = e.identity.mtime_ns;
        rec.ctime_ns = e.identity.ctime_ns;
        rec.bytes = e.known.bytes;
        rec.kind = static_cast<uint8_t>(e.known.kind);
        if (e.known.kind == KnownContent::Kind::kNoMatch && e.filter.words != nullptr) {
          const uint32_t part = e.filter.count >> kStripeBits;
          rec.filter_at = filter_at;
          rec.filter_count = e.filter.count;
          rec.filter_order = e.filter.order;
          // Each stripe's part whole (contiguous in the filter's layout and in the file's).
          for (uint32_t s = 0; s < kStripes; ++s) {
            sink.put(kStripesPart + static_cast<int>(s),
                     h.filters_at + (s * h.stripe_words + filter_at) * sizeof(uint64_t),
                     e.filter.word_at(s * part), part * sizeof(uint64_t));
          }
          filter_at += part;
        }
        cc.file = static_cast<uint32_t>(file);
        sink.put(kFilesPart, h.files_at + file++ * sizeof(CachedFile), &rec, sizeof rec);
      }
      sink.put(kChildrenPart, h.children_at + child++ * sizeof(CachedChild), &cc, sizeof cc);
    }
  }
  return h;
}

// A sink that keeps the whole file in memory.
struct MemorySink {
  std::string out;
  void start(const CacheHeader& h) { out.assign(h.file_bytes, '\0'); }
  void put(int, uint64_t offset, const void* bytes, size_t length) {
    std::memcpy(out.data() + offset, bytes, length);
  }
};

}  // namespace

std::string encode_cache(const IndexState& st, const std::string& dir, int64_t written_ns) {
  MemorySink sink;
  CacheHeader h = *encode_into(st, dir, written_ns, sink, [] { return true; });
  std::memcpy(sink.out.data(), &h, sizeof h);
  h.checksum = cache_checksum(sink.out.data(), sink.out.size());
  std::memcpy(sink.out.data(), &h, sizeof h);
  return std::move(sink.out);
}

std::unique_ptr<CacheWriter> CacheWriter::begin(const std::string& cache_dir,
                                                const std::string& name, std::string& why) {
  why.clear();
  make_dirs(cache_dir);
  const int dir_fd = open_private_dir(cache_dir, why);
  if (dir_fd < 0) return nullptr;
  std::unique_ptr<CacheWriter> w(new CacheWriter());
  w->dir_fd_ = dir_fd;
  w->name_ = name;
  // One server at a time writes the next version; another one writing meanwhile writes one as
  // current as this one (both follow the same tree), so this one is then passed over.
  const std::string lock_name = name + ".lock";
  w->lock_fd_ =
      ::openat(dir_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (w->lock_fd_ < 0) {
    why = std::string("its lock cannot be opened: ") + std::strerror(errno);
    return nullptr;
  }
  if (::flock(w->lock_fd_, LOCK_EX | LOCK_NB) != 0) return nullptr;
  w->temp_ = name + "." + std::to_string(::getpid()) + ".tmp";
  (void)::unlinkat(dir_fd, w->temp_.c_str(), 0);
  w->fd_ =
      ::openat(dir_fd, w->temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (w->fd_ < 0) {
    why = std::string("cannot create it: ") + std::strerror(errno);
    w->temp_.clear();
    return nullptr;
  }
  return w;
}

CacheWriter::~CacheWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) (void)::unlinkat(dir_fd_, temp_.c_str(), 0);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the lock goes with it
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

namespace {

// Writes all of `bytes` at `offset` of `fd`; false (errno set) when it cannot.
bool write_at(int fd, const char* bytes, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// A sink that writes each part of the file through a buffer of its own.
struct FileSink {
  int fd;
  size_t buffer_bytes;
  struct Part {
    uint64_t at = 0;  // where `held` goes
    std::string held;
  };
  std::vector<Part> parts = std::vector<Part>(kParts);
  int error = 0;
  void start(const CacheHeader&) {}
  void flush(Part& p) {
    if (error == 0 && !p.held.empty() && !write_at(fd, p.held.data(), p.held.size(), p.at)) {
      error = errno;
    }
    p.at += p.held.size();
    p.held.clear();
  }
  void put(int part, uint64_t offset, const void* bytes, size_t length) {
    Part& p = parts[static_cast<size_t>(part)];
    if (offset != p.at + p.held.size() || p.held.size() + length > buffer_bytes) {
      flush(p);
      p.at = offset;
    }
    if (length >= buffer_bytes) {
      if (error == 0 && !write_at(fd, static_cast<const char*>(bytes), length, offset)) {
        error = errno;
      }
      p.at = offset + length;
      return;
    }
    p.held.append(static_cast<const char*>(bytes), length);
  }
  void finish() {
    for (Part& p : parts) flush(p);
  }
};

}  // namespace

std::string CacheWriter::encode(const IndexState& st, const std::string& dir, int64_t written_ns,
                                size_t buffer_bytes, const std::function<bool()>& go_on) {
  FileSink sink{fd_, std::max<size_t>(buffer_bytes, 1)};
  header_ = encode_into(st, dir, written_ns, sink, [&go_on] { return !go_on || go_on(); });
  if (!header_) return std::string(kEncodingAbandoned);
  sink.finish();
  if (sink.error != 0) return std::string("cannot write it: ") + std::strerror(sink.error);
  // Its full size (the names' end padded), and its header but for the checksum (see commit).
  if (::ftruncate(fd_, static_cast<off_t>(header_->file_bytes)) != 0 ||
      !write_at(fd_, reinterpret_cast<const char*>(&*header_), sizeof(CacheHeader), 0)) {
    return std::string("cannot write it: ") + std::strerror(errno);
  }
  return std::string();
}

std::string CacheWriter::put(std::string_view bytes) {
  header_.reset();
  if (!write_at(fd_, bytes.data(), bytes.size(), 0)) {
    return std::string("cannot write it: ") + std::strerror(errno);
  }
  return std::string();
}

std::string CacheWriter::commit() {
  if (header_) {
    // The checksum: of the header as it is here, its checksum field passed over, then of the
    // rest of the file as written (read back through the page cache it is in).
    constexpr size_t field = offsetof(CacheHeader, checksum);
    const char* head = reinterpret_cast<const char*>(&*header_);
    ChecksumStream before, after;
    before.add(head, field);
    after.add(head + field + 8, sizeof(CacheHeader) - field - 8);
    std::string chunk(size_t{1} << 20, '\0');
    for (uint64_t at = sizeof(CacheHeader); at < header_->file_bytes;) {
      const ssize_t n =
          ::pread(fd_, chunk.data(), std::min<uint64_t>(chunk.size(), header_->file_bytes - at),
                  static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string("cannot read it back: ") + std::strerror(n == 0 ? EIO : errno);
      after.add(chunk.data(), static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
    }
    header_->checksum = (before.value() * 0x100000001B3ull) ^ after.value();
    if (!write_at(fd_, reinterpret_cast<const char*>(&*header_), sizeof(CacheHeader), 0)) {
      return std::string("cannot write it: ") + std::strerror(errno);
    }
  }
  const bool synced = ::fsync(fd_) == 0;
  ::close(fd_);
  fd_ = -1;
  if (!synced || ::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
    return std::string("cannot write it: ") + std::strerror(errno);
  }
  temp_.clear();
  (void)::fsync(dir_fd_);
  return std::string();
}

std::string write_cache_file(const std::string& cache_dir, const std::string& name,
                             std::string_view bytes) {
  std::string why;
  std::unique_ptr<CacheWriter> writer = CacheWriter::begin(cache_dir, name, why);
  if (!writer) return why;
  why = writer->put(bytes);
  return why.empty() ? writer->commit() : why;
}

namespace {

// When the write of the temporary file `temp` ("NAME.PID.tmp") has ended without renaming it
// (its writer was killed), the lock of NAME, which a writer takes before it makes its file and
// keeps until it is renamed, taken: a descriptor to close once the file is removed (a writer
// that starts meanwhile fails to take it and writes nothing). -1 while a writer holds it.
int lock_of_ended_write(int dir_fd, std::string_view temp) {
  const size_t dot = temp.substr(0, temp.size() - 4).rfind('.');
  if (dot == std::string_view::npos || dot == 0) return -1;
  const std::string lock_name = std::string(temp.substr(0, dot)) + ".lock";
  const int fd = ::openat(dir_fd, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

void remove_unused_caches(const std::string& cache_dir) {
  std::string why;
  const int dir_fd = open_private_dir(cache_dir, why);
  if (dir_fd < 0) return;
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  const int64_t now = real_now_ns();
  while (dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    const bool cache = name.size() > 6 && name.substr(name.size() - 6) == ".index";
    const bool temp = name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
    const bool lock = name.size() > 5 && name.substr(name.size() - 5) == ".lock";
    if (!cache && !temp && !lock) continue;
    struct stat st;
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const int64_t used = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    // A temporary file a day old belongs to a write that never finished.
    const int64_t limit = temp ? int64_t{24} * 3600 * 1000000000 : kUnusedCacheNs;
    const int ended = temp ? lock_of_ended_write(dir_fd, name) : -1;
    if (now - used > limit || ended >= 0) (void)::unlinkat(dir_fd, e->d_name, 0);
    if (ended >= 0) ::close(ended);  // the lock with it
  }
  ::closedir(listing);
}

void on_cache_lease_break(void (*callback)()) { g_on_lease_break = callback; }

LoadedCache::~LoadedCache() {
  if (base_ != nullptr) ::munmap(const_cast<char*>(base_), size_);
  if (fd_ >= 0) ::close(fd_);  // lets the lease go
}

bool LoadedCache::lease_broken() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

std::unique_ptr<LoadedCache> LoadedCache::private_copy() const {
  void* copy = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return nullptr;
  std::memcpy(copy, base_, size_);
  (void)::mprotect(copy, size_, PROT_READ);
  std::unique_ptr<LoadedCache> out(new LoadedCache(*this));
  out->base_ = static_cast<const char*>(copy);
  out->fd_ = -1;
  out->by_path_.clear();
  out->by_path_.reserve(by_path_.size());
  for (const auto& [path, dir] : by_path_) {
    out->by_path_.emplace(std::string_view(out->base_ + (path.data() - base_), path.size()), dir);
  }
  return out;
}

std::variant<std::unique_ptr<LoadedCache>, std::string> LoadedCache::open(
    const std::string& cache_dir, const std::string& dir, int64_t racy_margin_ns,
    bool defer_checksum) {
  std::string why;
  const int dir_fd = open_private_dir(cache_dir, why);
  if (dir_fd < 0) return why == "its directory does not exist" ? std::string() : why;
  const std::string name = cache_file_name(dir);
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  ::close(dir_fd);
  if (fd < 0) {
    if (open_error == ENOENT) return std::string();
    return open_error == ELOOP ? std::string("it is a symbolic link")
                               : std::string("it cannot be opened: ") + std::strerror(open_error);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string("it is not a regular file");
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    return std::string("it is not this user's alone (owner or mode)");
  }
  // Taken at start: the cache is in use (see remove_unused_caches).
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  // Leased, its size is that of the mapping for as long as the file stays open.
  const bool leased = take_read_lease(fd);
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < sizeof(CacheHeader)) {
    ::close(fd);
    return std::string("it is truncated");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // The header first: a file that is no cache of this size is not read whole.
  CacheHeader first;
  if (::pread(fd, &first, sizeof first, 0) != static_cast<ssize_t>(sizeof first)) {
    ::close(fd);
    return std::string("it is truncated or cannot be read");
  }
  if (std::string why = header_refusal(first, size); !why.empty()) {
    ::close(fd);
    return why;
  }
  void* mapped =
      leased ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : read_private(fd, size);
  if (mapped == MAP_FAILED || mapped == nullptr) {
    ::close(fd);
    return std::string(leased ? "it cannot be mapped" : "it is truncated or cannot be read");
  }
  std::unique_ptr<LoadedCache> cache(new LoadedCache());
  cache->base_ = static_cast<const char*>(mapped);
  cache->size_ = size;
  if (leased) {
    cache->fd_ = fd;
  } else {
    ::close(fd);
  }
  const CacheHeader h = record_at<CacheHeader>(cache->base_, 0);
  if (std::string why = header_refusal(h, size); !why.empty()) return why;
  if (!defer_checksum && !cache->checksum_matches()) return std::string("its checksum is wrong");
  cache->written_ns_ = h.written_ns;
  cache->racy_margin_ns_ = racy_margin_ns;
  cache->dirs_ = h.dirs;
  cache->children_ = h.children;
  cache->files_ = h.files;
  cache->stripe_words_ = h.stripe_words;
  cache->names_bytes_ = h.names_bytes;
  cache->dirs_at_ = h.dirs_at;
  cache->children_at_ = h.children_at;
  cache->files_at_ = h.files_at;
  cache->filters_at_ = h.filters_at;
  cache->names_at_ = h.names_at;
  if (std::string bad = cache->check(); !bad.empty())
    return "a record is out of bounds (" + bad + ")";
  if (h.dir_at > h.names_bytes || h.dir_length > h.names_bytes - h.dir_at) {
    return std::string("a record is out of bounds (the directory)");
  }
  if (h.dir_at != 0 || h.dir_length != dir.size() ||
      std::string_view(cache->base_ + cache->names_at_, dir.size()) != dir) {
    return std::string("it is the cache of another directory");
  }
  return cache;
}

bool LoadedCache::checksum_matches() const {
  return cache_checksum(base_, size_) == record_at<CacheHeader>(base_, 0).checksum;
}

std::string LoadedCache::check() {
  // Sections: where the layout puts them, in order, each count bounded so that no product
  // below overflows.
  constexpr uint64_t kMost = uint64_t{1} << 32;
  if (dirs_ >= kMost || children_ >= kMost || files_ >= kMost || stripe_words_ >= kMost ||
      names_bytes_ >= kMost) {
    return "counts";
  }
  if (dirs_at_ != sizeof(CacheHeader) || children_at_ != dirs_at_ + dirs_ * sizeof(CachedDir) ||
      files_at_ != children_at_ + children_ * sizeof(CachedChild) ||
      filters_at_ != files_at_ + files_ * sizeof(CachedFile) ||
      names_at_ != filters_at_ + stripe_words_ * kStripes * sizeof(uint64_t) ||
      round8(names_at_ + names_bytes_) != size_) {
    return "sections";
  }
  // A time from the real-time clock (after 1970), so that the margin can be taken from it.
  if (written_ns_ < 0) return "the time of writing";
  auto name_fits = [this](uint64_t at, uint64_t length) {
    return at <= names_bytes_ && length <= names_bytes_ - at;
  };
  for (uint64_t k = 0; k < dirs_; ++k) {
    const CachedDir d = record_at<CachedDir>(base_, dirs_at_ + k * sizeof(CachedDir));
    if (d.first_child > children_ || d.child_count > children_ - d.first_child) return "children";
    if (!name_fits(d.path_at, d.path_length)) return "a path";
    by_path_.emplace(std::string_view(base_ + names_at_ + d.path_at, d.path_length),
                     static_cast<uint32_t>(k));
  }
  for (uint64_t k = 0; k < children_; ++k) {
    const CachedChild c = record_at<CachedChild>(base_, children_at_ + k * sizeof(CachedChild));
    if (!name_fits(c.name_at, c.name_length)) return "a name";
    if (c.kind > static_cast<uint8_t>(DirChild::kUnlisted)) return "a kind of entry";
    if (c.file != kNoFile &&
        (c.file >= files_ || c.kind != static_cast<uint8_t>(DirChild::kFile))) {
      return "a file's number";
    }
  }
  for (uint64_t k = 0; k < files_; ++k) {
    const CachedFile f = record_at<CachedFile>(base_, files_at_ + k * sizeof(CachedFile));
    if (f.kind != static_cast<uint8_t>(KnownContent::Kind::kNoMatch) &&
        f.kind != static_cast<uint8_t>(KnownContent::Kind::kBinary) &&
        f.kind != static_cast<uint8_t>(KnownContent::Kind::kHuge)) {
      return "a reading";
    }
    if (f.filter_count == 0) continue;
    const uint64_t part = f.filter_count >> kStripeBits;
    if (f.filter_count % kStripes != 0 || f.filter_order < kStripeBits || f.filter_order > 24 ||
        f.filter_count > (uint64_t{1} << f.filter_order) || f.filter_at > stripe_words_ ||
        part > stripe_words_ - f.filter_at) {
      return "a filter";
    }
  }
  return std::string();
}

std::optional<uint32_t> LoadedCache::directory(std::string_view rel) const {
  auto it = by_path_.find(rel);
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> LoadedCache::file_of(uint32_t dir, std::string_view name) const {
  if (dir >= dirs_) return std::nullopt;
  const CachedDir d = record_at<CachedDir>(base_, dirs_at_ + uint64_t{dir} * sizeof(CachedDir));
  // The children in the order of their names (checked within bounds at open).
  uint64_t lo = d.first_child, hi = d.first_child + d.child_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const CachedChild c = record_at<CachedChild>(base_, children_at_ + mid * sizeof(CachedChild));
    const std::string_view at(base_ + names_at_ + c.name_at, c.name_length);
    if (at == name) {
      if (c.file == kNoFile) return std::nullopt;
      return c.file;
    }
    if (at < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> LoadedCache::next_file(uint32_t dir, std::string_view name,
                                               uint32_t& from) const {
  if (dir >= dirs_) return std::nullopt;
  const CachedDir d = record_at<CachedDir>(base_, dirs_at_ + uint64_t{dir} * sizeof(CachedDir));
  for (; from < d.child_count; ++from) {
    const CachedChild c =
        record_at<CachedChild>(base_, children_at_ + (d.first_child + from) * sizeof(CachedChild));
    const std::string_view at(base_ + names_at_ + c.name_at, c.name_length);
    if (at < name) continue;
    if (at != name || c.file == kNoFile) return std::nullopt;
    return c.file;
  }
  return std::nullopt;
}

FilterView LoadedCache::filter_at(uint32_t file) const {
  const CachedFile f =
      record_at<CachedFile>(base_, files_at_ + uint64_t{file} * sizeof(CachedFile));
  if (f.filter_count == 0) return FilterView{};
  const uint64_t part = f.filter_count >> kStripeBits;
  return FilterView{reinterpret_cast<const uint64_t*>(base_ + filters_at_) + f.filter_at,
                    f.filter_count, f.filter_order, stripe_words_ - part};
}

std::optional<FileReading> LoadedCache::take_file(uint32_t file, const struct stat& now) const {
  if (!S_ISREG(now.st_mode) || now.st_nlink != 1 || file >= files_) return std::nullopt;
  const CachedFile f =
      record_at<CachedFile>(base_, files_at_ + uint64_t{file} * sizeof(CachedFile));
  const FileIdentity identity = identity_of(now);
  if (FileIdentity{f.device, f.inode, f.size, f.mtime_ns, f.ctime_ns} != identity) {
    return std::nullopt;
  }
  // Changed within the margin before the write: it may have changed since with the same times.
  if (identity.mtime_ns >= written_ns_ - racy_margin_ns_ ||
      identity.ctime_ns >= written_ns_ - racy_margin_ns_) {
    return std::nullopt;
  }
  FileReading out;
  out.known = KnownContent{static_cast<KnownContent::Kind>(f.kind), f.bytes};
  out.identity = identity;
  if (out.known.kind == KnownContent::Kind::kNoMatch) {
    out.filter = filter_at(file);
    if (out.filter.words == nullptr) return std::nullopt;
  }
  return out;
}

std::optional<CachedFilters> find_cached_filters(IndexState& st, const LoadedCache& cache,
                                                 const std::function<bool()>& go_on) {
  // Every text file's filter must be found, of the same size: else the state is not the one
  // the cache was written from.
  constexpr size_t kFilesBetweenLooks = 4096;
  CachedFilters found;
  found.reserve(st.files.size());
  size_t looked = 0;
  for (auto& [rel, f] : st.files) {
    if (go_on && ++looked % kFilesBetweenLooks == 0 && !go_on()) return std::nullopt;
    if (f.known.kind != KnownContent::Kind::kNoMatch) continue;
    const std::optional<uint32_t> dir = cache.directory(parent_of(rel));
    const std::optional<uint32_t> file = dir ? cache.file_of(*dir, name_of(rel)) : std::nullopt;
    const FilterView mapped = file ? cache.filter_at(*file) : FilterView{};
    if (mapped.words == nullptr || mapped.count != f.filter.count ||
        mapped.order != f.filter.order) {
      return std::nullopt;
    }
    found.emplace_back(&f, mapped);
  }
  if (go_on && !go_on()) return std::nullopt;
  return found;
}

FilterStore::Released take_cached_filters(IndexState& st, const CachedFilters& found,
                                          std::shared_ptr<const LoadedCache> cache) {
  // The copies in the store (those not in the cache mapped before): when they are all of its
  // copies, as they are once every text file is found, the store is emptied at once.
  const char* mapped = st.cache ? st.cache->data() : nullptr;
  const size_t mapped_size = st.cache ? st.cache->size() : 0;
  auto in_store = [mapped, mapped_size](FilterView filter) {
    const auto* at = reinterpret_cast<const char*>(filter.words);
    return mapped == nullptr || at < mapped || at >= mapped + mapped_size;
  };
  size_t store_bytes = 0;
  for (const auto& [f, to] : found) {
    if (in_store(f->filter)) store_bytes += size_t{f->filter.count} * sizeof(uint64_t);
  }
  const bool all = store_bytes == st.store.kept_bytes();
  for (const auto& [f, to] : found) {
    if (!all && in_store(f->filter)) st.store.remove(f->filter);
    st.move_filter(*f, to);
  }
  st.cache = std::move(cache);
  return all ? st.store.release_all() : FilterStore::Released{};
}

bool adopt_cached_filters(IndexState& st, std::shared_ptr<const LoadedCache> cache) {
  std::optional<CachedFilters> found = find_cached_filters(st, *cache);
  if (!found) return false;
  take_cached_filters(st, *found, std::move(cache));
  return true;
}

bool keep_cache_privately(IndexState& st, std::shared_ptr<const LoadedCache> copy) {
  if (!st.cache) return true;
  if (!copy) copy = st.cache->private_copy();
  if (!copy) return false;
  const char* from = st.cache->data();
  const char* to = copy->data();
  const size_t size = st.cache->size();
  for (auto& [rel, f] : st.files) {
    const char* at = reinterpret_cast<const char*>(f.filter.words);
    if (at >= from && at < from + size) {
      FilterView copied = f.filter;
      copied.words = reinterpret_cast<const uint64_t*>(to + (at - from));
      st.move_filter(f, copied);
    }
  }
  st.cache = std::move(copy);  // the mapping, and with it the lease, let go
  return true;
}

}  // namespace kelvane::mcp
