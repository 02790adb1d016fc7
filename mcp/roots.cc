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
#include <cstdio>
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
// LANDLOCK_SCOPE_SIGNAL (ABI 6), in the ruleset's third field.
constexpr uint64_t kScopeSignal = 1ULL << 1;

namespace kelvane::mcp {

namespace {

// Yields nullopt on every realpath failure, an unreadable parent or a link loop as much as a
// missing path. Passing null makes realpath allocate the buffer, hence the free.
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

// The difference matters to open_roots: it passes over kMissing, while one kOutside makes it
// refuse the whole request.
enum class Opened { kOpened, kMissing, kOutside };

// The canonical form of `path`: the one `resolved` holds, else resolved now.
std::string canonical_of(const std::string& path, const Resolved* resolved) {
  if (resolved != nullptr) {
    if (auto known = resolved->find(path); known != resolved->end()) return known->second;
  }
  return resolve_as_far_as_exists(path);
}

// Opens the lexical path `path`, by its canonical form (canonical_of), beneath the allowed
// directory holding that form. A path that does not exist (or cannot be reached) is kMissing;
// one that resolves outside, or that a link put in its place meanwhile leads out of, is
// kOutside.
// A link the canonical form kept (what it leads to could not be resolved: it leads nowhere, or
// through a directory that may not be entered) is followed where it leads, at most `links_left`
// times, as the command line follows it: the resolution beneath the allowed directory refuses
// every absolute link, even one leading inside.
Opened open_inside(const std::string& path, const std::vector<OpenedPath>& allowed, int& fd,
                   const Resolved* resolved, int links_left = 40) {
  const std::string canonical = canonical_of(path, resolved);
  const OpenedPath* dir = holder_of(canonical, allowed);
  if (dir == nullptr) return Opened::kOutside;
  const std::string_view rest = dir->path == "/"
                                    ? std::string_view(canonical).substr(1)
                                    : std::string_view(canonical).substr(dir->path.size());
  fd = platform::open_beneath(dir->fd, rest, O_PATH);
  if (fd >= 0) return Opened::kOpened;
  if (errno == EXDEV && links_left > 0) {
    // The first component that is an absolute link, and what follows it.
    for (size_t end = 0; end != std::string_view::npos;) {
      end = rest.find('/', end + 1);
      const std::string_view head = rest.substr(0, end);
      std::optional<std::string> next = platform::read_link_beneath(dir->fd, head);
      if (!next) continue;  // not a link (or not there: the loop ends at the last component)
      if (next->front() != '/') break;
      if (end != std::string_view::npos) next->append(rest.substr(end));
      return open_inside(*next, allowed, fd, nullptr, links_left - 1);
    }
    errno = EXDEV;
  }
  return errno == EXDEV || errno == ELOOP || errno == EAGAIN ? Opened::kOutside : Opened::kMissing;
}

void close_all(std::vector<OpenedPath>& paths) {
  for (OpenedPath& p : paths) {
    if (p.fd >= 0) ::close(p.fd);
    if (p.reopen_dir >= 0) ::close(p.reopen_dir);
    p.fd = -1;
    p.reopen_dir = -1;
  }
}

// Called by number through syscall. The result is a new descriptor, or the ABI version when the
// version flag is given, and negative on failure.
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
  // Cut before any decoding, so an encoded "%3F" or "%23" stays part of the path.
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
  // Each turn starts at a slash and consumes one segment. Empty segments keep their slash, so
  // "/a//b" and "/a/" come out unchanged, and "." or ".." are not resolved here.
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
      // Both digits must lie in the same segment: "%41" gives 4 * 16 + 1 = 65, "A", while "%4/1"
      // is malformed.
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
    // If "/a" links to "/srv/a" and "/a/new/f" does not exist, the tail grows from "f" to "new/f"
    // until "/a" resolves, giving "/srv/a/new/f". An empty head stands for "/". A dangling link
    // fails to resolve too and is kept by name.
    if (std::optional<std::string> resolved = real_path(head.empty() ? "/" : head)) {
      if (tail.empty()) return *resolved;
      return *resolved == "/" ? "/" + tail : *resolved + "/" + tail;
    }
    const size_t slash = head.find_last_of('/');
    // A relative path of which no part resolves comes back as it was given.
    if (slash == std::string::npos) return path;
    const std::string name = head.substr(slash + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    head.resize(slash);
  }
}

Resolved resolve_roots(const Config& config) {
  Resolved resolved;
  for (const std::string& root : config.roots) {
    resolved.emplace(root, resolve_as_far_as_exists(root));
    const std::string parent = parent_path(root);
    resolved.emplace(parent, resolve_as_far_as_exists(parent));
  }
  if (config.common_root.has_value()) {
    resolved.emplace(*config.common_root, resolve_as_far_as_exists(*config.common_root));
  }
  return resolved;
}

Result<std::vector<OpenedPath>> open_roots(const Config& config,
                                           const std::vector<std::string>& allowed,
                                           const Resolved* resolved) {
  std::vector<OpenedPath> opened;
  for (const std::string& dir : allowed) {
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) opened.push_back(OpenedPath{dir, fd, -1, {}});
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
    const Opened root_opened = open_inside(root, dirs, fd, resolved);
    if (root_opened == Opened::kOutside) return refuse(outside);
    if (root_opened == Opened::kMissing) continue;
    opened.push_back(OpenedPath{root, fd, -1, {}});
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Where the file is found by name again, should /proc not be there to reopen it.
    const std::string canonical = canonical_of(root, resolved);
    const size_t slash = canonical.find_last_of('/');
    int reopen_dir = -1;
    if (slash != std::string::npos && open_inside(slash == 0 ? "/" : canonical.substr(0, slash),
                                                  dirs, reopen_dir, nullptr) == Opened::kOpened) {
      opened.back().reopen_dir = reopen_dir;
      opened.back().reopen_name = canonical.substr(slash + 1);
    }
    // A root that is a file is walked from the directory that holds it, as named.
    const std::string parent = parent_path(root);
    int parent_fd = -1;
    const Opened parent_opened = open_inside(parent, dirs, parent_fd, resolved);
    if (parent_opened == Opened::kOutside) return refuse(outside);
    if (parent_opened == Opened::kOpened) opened.push_back(OpenedPath{parent, parent_fd, -1, {}});
  }
  if (config.common_root.has_value()) {
    int fd = -1;
    const Opened common = open_inside(*config.common_root, dirs, fd, resolved);
    if (common == Opened::kOutside) {
      return refuse(
          "roots must share one allowed directory: their common directory is outside the "
          "allowed directories");
    }
    if (common == Opened::kOpened) opened.push_back(OpenedPath{*config.common_root, fd, -1, {}});
  }
  return opened;
}

int landlock_abi() {
  // With a null attribute, size 0 and this flag the kernel reports its version and creates no
  // ruleset.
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

namespace {

// Whether read_only_view had to make a user namespace of its own (seal_view then gives up
// every capability in it).
bool g_own_user_namespace = false;

int open_tree(int dir_fd, const char* path, unsigned flags) {
  return static_cast<int>(::syscall(SYS_open_tree, dir_fd, path, flags));
}
int move_mount(int from_fd, const char* from, int to_fd, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_move_mount, from_fd, from, to_fd, to, flags));
}
// umount2 with MNT_DETACH (<sys/mount.h> and <linux/mount.h> do not go together).
int detach_mount(const char* path) { return static_cast<int>(::syscall(SYS_umount2, path, 2)); }
int set_mount_attr(int dir_fd, const char* path, unsigned flags, uint64_t set,
                   uint64_t propagation) {
  mount_attr attr{};
  attr.attr_set = set;
  attr.propagation = propagation;
  return static_cast<int>(::syscall(SYS_mount_setattr, dir_fd, path, flags, &attr, sizeof attr));
}

// A new, empty tmpfs, not attached anywhere yet; -1 where it cannot be made.
int empty_file_system() {
  const int fs = static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
  if (fs < 0) return -1;
  int mount_fd = -1;
  if (::syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
      ::syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "size", "64k", 0) == 0 &&
      ::syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    mount_fd =
        static_cast<int>(::syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC,
                                   MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC));
  }
  ::close(fs);
  return mount_fd;
}

// Makes every directory leading to `rel` (and `rel`) below `dir_fd`.
bool make_directories(int dir_fd, const std::string& rel) {
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string part = rel.substr(0, end);
    if (::mkdirat(dir_fd, part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) return true;
  }
}

struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (const int fd : fds) ::close(fd);
  }
};

}  // namespace

bool read_only_view() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  g_own_user_namespace = false;
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    g_own_user_namespace = true;
    // Files are reached by the IDs the process had, mapped or not; the map only keeps what
    // stat shows the same.
    (void)write_proc_file("/proc/self/setgroups", "deny");
    (void)write_proc_file("/proc/self/uid_map",
                          std::to_string(uid) + " " + std::to_string(uid) + " 1");
    (void)write_proc_file("/proc/self/gid_map",
                          std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  return set_mount_attr(AT_FDCWD, "/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, MS_SLAVE) == 0;
}

bool show_only(const std::vector<std::string>& dirs) {
  // Each directory once, and none below another: it shows through that one.
  std::vector<std::string> tops;
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir.front() != '/') return false;
    if (dir == "/") return false;
    bool shown = false;
    for (const std::string& other : dirs) {
      shown = shown || (other != dir && platform::path_at_or_below(dir, other));
    }
    for (const std::string& top : tops) shown = shown || top == dir;
    if (!shown) tops.push_back(dir);
  }
  // Everything that can fail is done before the view changes.
  Descriptors trees;
  std::vector<std::string> places;
  for (const std::string& dir : tops) {
    const int tree =
        open_tree(AT_FDCWD, dir.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (tree < 0) {
      // One that cannot be reached is left out, as the search leaves it out.
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) continue;
      return false;
    }
    trees.fds.push_back(tree);
    places.push_back(dir.substr(1));
    // Followers of nothing: a mount made elsewhere meanwhile does not show in the view.
    if (set_mount_attr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE,
                       MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC,
                       MS_PRIVATE) != 0) {
      return false;
    }
  }
  if (trees.fds.empty()) return false;
  Descriptors held;
  const int root = empty_file_system();
  if (root < 0) return false;
  held.fds.push_back(root);
  for (const std::string& place : places) {
    if (!make_directories(root, place)) return false;
  }
  if (set_mount_attr(root, "", AT_EMPTY_PATH, MOUNT_ATTR_RDONLY, 0) != 0) return false;
  const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cwd >= 0) held.fds.push_back(cwd);

  // The empty file system goes over "/", the directories into it, and it becomes the root;
  // the old one, put on top of it by pivot_root, is then taken away.
  if (move_mount(root, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0) return false;
  bool placed = true;
  for (size_t i = 0; placed && i < trees.fds.size(); ++i) {
    placed = move_mount(trees.fds[i], "", root, places[i].c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
  }
  if (placed && ::fchdir(root) == 0 && ::syscall(SYS_pivot_root, ".", ".") == 0) {
    if (detach_mount(".") == 0 && ::chdir("/") == 0) return true;
    // The old root is still on top: what is seen is what was seen before, left to Landlock.
    (void)::chdir("/");
    return false;
  }
  // Undone: the empty file system and what was put in it come off again.
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", root);
  (void)detach_mount(self);
  if (cwd >= 0) (void)::fchdir(cwd);
  return false;
}

bool seal_view() {
  // Without CAP_SYS_ADMIN the mounts cannot be made writable again, nor changed at all.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (!g_own_user_namespace) {
    if (::syscall(SYS_capget, &header, caps) != 0) return false;
    for (const int cap : {CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH}) {
      (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
      const uint32_t bit = uint32_t{1} << (cap % 32);
      auto& word = caps[cap / 32];
      word.effective &= ~bit;
      word.permitted &= ~bit;
      word.inheritable &= ~bit;
    }
  }
  return ::syscall(SYS_capset, &header, caps) == 0;
}

bool restrict_to_reading(const std::vector<int>& dir_fds, View view) {
  const int abi = landlock_abi();
  if (abi == 0) return false;
  const bool reads_checked = view != View::kAllowedOnly;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
      LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (reads_checked) {
    attr.handled_access_fs |= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  }
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3 && view == View::kShared) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5 && reads_checked) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  // Where the view holds nothing but the allowed directories, read-only, the restriction is
  // only there to keep the process from other processes: a domain of its own, which nothing
  // outside it may be traced from, that sends no signal out of it either (ABI 6). It handles no
  // right on files, so no opening of one is checked at all (with any, each costs a few percent
  // of a search that reads every file).
  struct {
    uint64_t handled_access_fs, handled_access_net, scoped;
  } scoped_only{0, 0, kScopeSignal};
  const long ruleset = !reads_checked && abi >= 6 ? ::syscall(SYS_landlock_create_ruleset,
                                                              &scoped_only, sizeof scoped_only, 0)
                                                  : landlock_create_ruleset(&attr, sizeof attr, 0);
  if (ruleset < 0) return false;
  const int ruleset_fd = static_cast<int>(ruleset);
  bool ok = true;
  for (const int fd : reads_checked ? dir_fds : std::vector<int>()) {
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
