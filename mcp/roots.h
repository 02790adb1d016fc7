// Where a search may look: the allowed directories, the roots a client names, and the check that
// keeps every search inside them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "result.h"

namespace kelvane::mcp {

// The canonical form of an existing directory (symbolic links and ".." resolved), or the
// message "not a directory: PATH". Thread-safe.
Result<std::string> resolve_directory(const std::string& path);

// The local path a "file:" URI names, by RFC 8089 and RFC 3986: "file:///x", "file:/x" or
// "file://localhost/x" (scheme and host in any case), the query and fragment left off, each
// path segment percent-decoded after the path is split at "/". Otherwise the reason it names
// no local path: another scheme or host, a malformed "%" escape, or a segment whose decoding
// holds "/" or NUL. Thread-safe (pure).
Result<std::string> file_uri_path(std::string_view uri);

// `path` with every symbolic link and ".." resolved as far as it exists, the missing rest
// appended as written. Thread-safe.
std::string resolve_as_far_as_exists(const std::string& path);

// A path and the descriptor (O_PATH) it was opened to; the descriptor is the holder's to close.
struct OpenedPath {
  std::string path;
  int fd = -1;
  // For a root that is a file: its canonical directory (O_PATH) and its name there, by which
  // the file is found again where /proc cannot be reached; -1 and empty otherwise.
  int reopen_dir = -1;
  std::string reopen_name;
};

// Each path open_roots resolves for `config` (every root, the directory holding it and the
// common directory of several roots) with its canonical form (resolve_as_far_as_exists), as
// the file system is seen now. Thread-safe.
using Resolved = std::map<std::string, std::string>;
Resolved resolve_roots(const Config& config);

// Opens, once each, the canonical `allowed` directories, every root of `config` (and, for a
// root that is a file, the directory holding it, and the common directory of several roots,
// where ignore files are read). A root is resolved to its canonical path, which must lie inside
// an allowed directory, and then opened beneath that directory's descriptor, so that a link
// put in its place meanwhile cannot lead out. Returns the paths as the search names them
// (allowed directories first), or the refusal, which names only the root as `config` has it
// typed; a root that does not exist is left to the search. With `resolved`, the canonical
// forms it holds are used instead of resolving again (a view that holds only the allowed
// directories cannot resolve a path that leads through a link outside). Thread-safe.
Result<std::vector<OpenedPath>> open_roots(const Config& config,
                                           const std::vector<std::string>& allowed,
                                           const Resolved* resolved = nullptr);

// The Landlock ABI version this kernel offers, 0 when it offers none. Thread-safe.
int landlock_abi();

// How much of the file system a search process sees, from the least to the most confined.
enum class View : uint8_t {
  kShared,       // the file system as the server sees it
  kReadOnly,     // every mount read-only (read_only_view, then seal_view)
  kAllowedOnly,  // that, and nothing but the allowed directories (show_only as well)
};

// Gives this process, for good, a view of the file system in which every mount is read-only: a
// mount namespace of its own (inside a user namespace of its own, its user and group mapped to
// themselves, where it may not make one otherwise), every mount in it made read-only and a
// follower of the mounts it was copied from (a mount made there later still shows, writable).
// No write, truncation or change of a file's attributes can succeed through the view once
// seal_view has given up the capability to change mounts, which the process keeps until then.
// Returns false where the system does not allow one of these steps (the process then keeps
// what it could reach before). Call while the process has a single thread.
bool read_only_view();

// After read_only_view, and before seal_view: makes the view hold nothing but the canonical
// directories `dirs`, each at its own path, with what is mounted below it, read-only, with no
// device, set-user-ID or executable file usable (an empty read-only file system holds the
// directories leading to them), following no other mount (one made later does not show).
// Nothing else can be named, whatever path is tried, and the working directory becomes "/". Returns
// false, the view left as it was, where one of `dirs` is "/" (nothing to leave out), none of them
// exists, or the system refuses a step. Call before opening anything to search: a descriptor opened
// earlier still leads outside.
bool show_only(const std::vector<std::string>& dirs);

// Gives up, for good, the capability to change mounts (in a user namespace of its own, every
// capability, so that files are reached with the same rights as before; otherwise also the
// one of opening files by handle, which reaches files that no path in the view names).
// Returns false if the capabilities could not be changed. Call after read_only_view (and
// show_only), while the process has a single thread.
bool seal_view();

// Restricts this process for good, with Landlock, to reading files and listing directories
// beneath the directories `dir_fds` (O_PATH descriptors are enough): every other access to the
// file system that the kernel's ABI can restrict is refused, whatever path reaches it. With
// `view` kReadOnly truncation is left to the read-only mounts: the kernel then ends its check
// of each file opened at the allowed directory that grants reading, where asking whether the
// file could be truncated makes it walk up to the root of the file system and take the mount
// table's lock (threads opening files at once wait on each other). With kAllowedOnly the view
// (nothing but the allowed directories, read-only, no executable) leaves nothing else to
// restrict on files: from ABI 6 the restriction handles no right on files, so no open is
// checked at all, and keeps the process from tracing or signalling any process outside it (the
// server); before ABI 6 it refuses every access but reading everywhere (then each open is
// checked, briefly). Returns false where the kernel offers no Landlock (nothing is
// restricted) or the restriction could not be made. Applies to the calling thread and the
// threads it starts afterwards: call before starting any.
bool restrict_to_reading(const std::vector<int>& dir_fds, View view = View::kShared);

}  // namespace kelvane::mcp
