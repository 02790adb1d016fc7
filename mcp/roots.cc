#include "roots.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "path_utils.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"

// Access rights newer than the kernel headers this may be built with.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace kelvane::mcp {

namespace {

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The allowed directory that holds the canonical `path`, or null.
const OpenedPath* holder_of(const std::string& path, const std::vector<OpenedPath>& allowed) {
  const OpenedPath* best = nullptr;
  for (const OpenedPath& dir : allowed) {
    if (platform::path_at_or_below(path, dir.path) &&
        (best == nullptr || dir.path.size() > best->path.size())) {
      best = &dir;
    }
  }
  return best;
}

enum class Opened { kOpened, kMissing, kOutside };

// Opens the lexical path `path` as it resolves now, beneath the allowed directory holding its
// canonical form. A path that does not exist (or cannot be reached) is kMissing; one that
// resolves outside, or that a link put in its place meanwhile leads out of, is kOutside.
Opened open_inside(const std::string& path, const std::vector<OpenedPath>& allowed, int& fd) {
  const std::string canonical = resolve_as_far_as_exists(path);
  const OpenedPath* dir = holder_of(canonical, allowed);
  if (dir == nullptr) return Opened::kOutside;
  const std::string_view rest = dir->path == "/"
                                    ? std::string_view(canonical).substr(1)
                                    : std::string_view(canonical).substr(dir->path.size());
  fd = platform::open_beneath(dir->fd, rest, O_PATH);
  if (fd >= 0) return Opened::kOpened;
  return errno == EXDEV || errno == ELOOP || errno == EAGAIN ? Opened::kOutside : Opened::kMissing;
}

void close_all(std::vector<OpenedPath>& paths) {
  for (OpenedPath& p : paths) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }
}

long landlock_create_ruleset(const landlock_ruleset_attr* attr, size_t size, uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

}  // namespace

Result<std::string> resolve_directory(const std::string& path) {
  struct stat st;
  std::optional<std::string> resolved = real_path(path);
  if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error{"not a directory: " + platform::to_valid_utf8(path)};
  }
  return *resolved;
}

Result<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  bool scheme = uri.size() >= kScheme.size();
  for (size_t i = 0; scheme && i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme = c == kScheme[i];
  }
  if (!scheme) return Error{"not a file: URI"};
  uri.remove_prefix(kScheme.size());
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (uri.substr(0, 2) == "//") {
    uri.remove_prefix(2);
    const size_t slash = uri.find('/');
    std::string host(uri.substr(0, slash));
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!host.empty() && host != "localhost") return Error{"names a host other than localhost"};
    if (slash == std::string_view::npos) return Error{"names no path"};
    uri.remove_prefix(slash);
  }
  if (uri.empty() || uri.front() != '/') return Error{"names no absolute path"};
  // Split first, then decode each segment: an encoded "/" is data, never a separator.
  std::string path;
  path.reserve(uri.size());
  while (!uri.empty()) {
    uri.remove_prefix(1);  // the "/"
    const size_t end = uri.find('/');
    const std::string_view segment = uri.substr(0, end);
    uri = end == std::string_view::npos ? std::string_view() : uri.substr(end);
    path.push_back('/');
    for (size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] != '%') {
        path.push_back(segment[i]);
        continue;
      }
      if (i + 2 >= segment.size()) return Error{"holds a malformed %-escape"};
      const int hi = hex_value(segment[i + 1]);
      const int lo = hex_value(segment[i + 2]);
      if (hi < 0 || lo < 0) return Error{"holds a malformed %-escape"};
      const char c = static_cast<char>(hi * 16 + lo);
      if (c == '/' || c == '\0') {
        return Error{"a path segment holds an encoded \"/\" or NUL"};
      }
      path.push_back(c);
      i += 2;
    }
  }
  return path;
}

std::string resolve_as_far_as_exists(const std::string& path) {
  // Peel trailing components until what is left exists, then put them back as written.
  std::string head = path;
  std::string tail;
  while (true) {
    if (std::optional<std::string> resolved = real_path(head.empty() ? "/" : head)) {
      if (tail.empty()) return *resolved;
      return *resolved == "/" ? "/" + tail : *resolved + "/" + tail;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) return path;
    const std::string name = head.substr(slash + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    head.resize(slash);
  }
}

Result<std::vector<OpenedPath>> open_roots(const Config& config,
                                           const std::vector<std::string>& allowed) {
  std::vector<OpenedPath> opened;
  for (const std::string& dir : allowed) {
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) opened.push_back(OpenedPath{dir, fd});
  }
  if (opened.empty()) return Error{"no allowed directory: none of them can be opened"};
  const std::vector<OpenedPath> dirs = opened;  // the allowed directories alone
  auto refuse = [&opened](std::string message) {
    close_all(opened);
    return Error{std::move(message)};
  };
  for (size_t i = 0; i < config.roots.size(); ++i) {
    const std::string& root = config.roots[i];
    const std::string outside =
        "root is outside the allowed directories: " + platform::to_valid_utf8(config.root_args[i]);
    int fd = -1;
    const Opened root_opened = open_inside(root, dirs, fd);
    if (root_opened == Opened::kOutside) return refuse(outside);
    if (root_opened == Opened::kMissing) continue;
    opened.push_back(OpenedPath{root, fd});
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A root that is a file is walked from the directory that holds it, as named.
    const std::string parent = parent_path(root);
    int parent_fd = -1;
    const Opened parent_opened = open_inside(parent, dirs, parent_fd);
    if (parent_opened == Opened::kOutside) return refuse(outside);
    if (parent_opened == Opened::kOpened) opened.push_back(OpenedPath{parent, parent_fd});
  }
  if (config.common_root.has_value()) {
    int fd = -1;
    const Opened common = open_inside(*config.common_root, dirs, fd);
    if (common == Opened::kOutside) {
      return refuse(
          "roots must share one allowed directory: their common directory is outside the "
          "allowed directories");
    }
    if (common == Opened::kOpened) opened.push_back(OpenedPath{*config.common_root, fd});
  }
  return opened;
}

int landlock_abi() {
  const long abi = landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

namespace {

bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

bool read_only_view() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  bool own_user_namespace = false;
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    own_user_namespace = true;
    // Files are reached by the IDs the process had, mapped or not; the map only keeps what
    // stat shows the same.
    (void)write_proc_file("/proc/self/setgroups", "deny");
    (void)write_proc_file("/proc/self/uid_map",
                          std::to_string(uid) + " " + std::to_string(uid) + " 1");
    (void)write_proc_file("/proc/self/gid_map",
                          std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  attr.propagation = MS_SLAVE;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) {
    return false;
  }
  // Without CAP_SYS_ADMIN the mounts cannot be made writable again.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (!own_user_namespace) {
    if (::syscall(SYS_capget, &header, caps) != 0) return false;
    (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
    const uint32_t bit = uint32_t{1} << (CAP_SYS_ADMIN % 32);
    auto& word = caps[CAP_SYS_ADMIN / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, caps) == 0;
}

bool restrict_to_reading(const std::vector<int>& dir_fds, bool read_only_view) {
  const int abi = landlock_abi();
  if (abi == 0) return false;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3 && !read_only_view) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  const long ruleset = landlock_create_ruleset(&attr, sizeof attr, 0);
  if (ruleset < 0) return false;
  const int ruleset_fd = static_cast<int>(ruleset);
  bool ok = true;
  for (const int fd : dir_fds) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = fd;
    ok = ok &&
         ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  }
  ok = ok && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
       ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
  ::close(ruleset_fd);
  return ok;
}

}  // namespace kelvane::mcp
