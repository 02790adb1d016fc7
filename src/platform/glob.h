// Gitignore-style override globs for the parallel directory walker, compiled once into a
// single matcher.
//
// Each glob is read relative to the walk root: a leading "!" marks a drop-glob (all others are
// keep-globs); a glob with a "/" before its end is anchored at the root (a leading "/" is
// removed), one without matches at any depth; a trailing "/" limits it to directories. "*" and
// "?" do not cross "/", "**" does when it is a whole component ("**/x", "x/**", "x/**/y",
// "**"); "[...]" classes take ranges and "!" or "^" negation, an unclosed "[" is an ordinary
// character; "\" escapes the next character; "{a,b}" gives alternatives. Matching is
// case-sensitive on bytes ("?" and classes take one UTF-8 character; a continuation byte
// never counts as a character of its own). An empty glob matches
// nothing. The last glob that matches an entry decides.
//
// Thread safety: build() is a pure function; a built OverrideGlobs is immutable and may be
// used by any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane::platform {

enum class GlobDecision : uint8_t {
  kNone,  // no glob matches
  kKeep,  // the last matching glob is a keep-glob
  kDrop,  // the last matching glob is a drop-glob
};

class OverrideGlobs {
 public:
  // Compiles the list, or returns a message naming the first malformed glob (dangling "\",
  // unbalanced "{" or "}", a reversed range, a class the matcher cannot express).
  static std::variant<OverrideGlobs, std::string> build(const std::vector<std::string>& globs);

  // The decision of the last glob matching `rel_path` (relative to the walk root, "/"
  // separators, no leading "/", raw bytes). Allocates nothing in the steady state.
  GlobDecision decide(std::string_view rel_path, bool is_dir) const;

  // Whether the walker keeps the entry: a drop decision drops it; with no decision a file is
  // dropped when some keep-glob exists; a directory is never dropped for that reason.
  bool keeps(std::string_view rel_path, bool is_dir) const;

  bool has_keep_glob() const;
  size_t size() const;

 private:
  struct Impl;
  explicit OverrideGlobs(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The regular expression (RE2 syntax over Latin-1 bytes, matched against the whole relative
// path) of one glob given without its "!" and trailing "/"; false with `error` set when the
// glob is malformed. Pure; exposed for tests.
bool glob_to_regex(std::string_view glob, std::string& regex, std::string& error);

}  // namespace kelvane::platform
