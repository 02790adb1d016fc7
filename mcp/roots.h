// Where a search may look: the allowed directories, the roots a client names, and the check that
// keeps every search inside them.
#pragma once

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
};

// Opens, once each, the canonical `allowed` directories, every root of `config` (and, for a
// root that is a file, the directory holding it, and the common directory of several roots,
// where ignore files are read). A root is resolved to its canonical path, which must lie inside
// an allowed directory, and then opened beneath that directory's descriptor, so that a link
// put in its place meanwhile cannot lead out. Returns the paths as the search names them
// (allowed directories first), or the refusal, which names only the root as `config` has it
// typed; a root that does not exist is left to the search. Thread-safe.
Result<std::vector<OpenedPath>> open_roots(const Config& config,
                                           const std::vector<std::string>& allowed);

// The Landlock ABI version this kernel offers, 0 when it offers none. Thread-safe.
int landlock_abi();

// Restricts this process for good, with Landlock, to reading files and listing directories
// beneath the directories `dir_fds` (O_PATH descriptors are enough): every other access to the
// file system that the kernel's ABI can restrict is refused, whatever path reaches it. Returns
// false where the kernel offers no Landlock (nothing is restricted) or the restriction could
// not be made. Applies to the calling thread and the threads it starts afterwards: call
// before starting any.
bool restrict_to_reading(const std::vector<int>& dir_fds);

}  // namespace kelvane::mcp
