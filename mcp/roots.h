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

// The local path a "file://" URI names ("file:///x" or "file://localhost/x"), percent-decoded;
// nullopt for any other scheme or host, or a path with a NUL byte. Thread-safe (pure).
std::optional<std::string> file_uri_path(std::string_view uri);

// True when canonical `path` is `dir` or lies below it, compared component by component
// ("/a/bc" is not inside "/a/b"). Thread-safe (pure).
bool path_inside(std::string_view path, std::string_view dir);

// `path` with every symbolic link and ".." resolved as far as it exists, the missing rest
// appended as written. Thread-safe.
std::string resolve_as_far_as_exists(const std::string& path);

// Checks that every root of `config` (and, for a root that is a file, the directory holding
// it, and the common directory of several roots, where ignore files are read) resolves inside
// one of the canonical `allowed` directories. Returns the refusal message, or nullopt. Reads
// file metadata only. Thread-safe.
std::optional<std::string> check_roots_allowed(const Config& config,
                                               const std::vector<std::string>& allowed);

}  // namespace kelvane::mcp
