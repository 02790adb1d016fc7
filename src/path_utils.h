// The one way paths and path patterns are written: "/" separators, no leading "./",
// "." written as the empty text, no symbolic link ever resolved. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Absolute, lexically normal form of `path` (joined onto the current directory when relative;
// onto "." if that cannot be read). Never empty.
std::string absolute_path(std::string_view path);

// `path` relative to `base` when base is a component-wise leading part of it, else all of
// `path`; invalid UTF-8 replaced by U+FFFD; then normalize_relpath.
std::string relative_path(std::string_view path, std::string_view base);

// Backslashes to "/", leading "./" removed repeatedly, "." to the empty text.
std::string normalize_relpath(std::string_view text);

// The parent directory of `path` (lexically): "." when it has none or an empty one.
std::string parent_path(std::string_view path);

// `dir` + "/" + `name`, without doubling the separator when dir ends with "/".
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace kelvane
