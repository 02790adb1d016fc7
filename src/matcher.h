// The matchers a search is configured with: the content matcher (literal or regex) and the
// path matcher. Both are immutable after construction and shared read-only by all workers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "literal.h"
#include "regex_search.h"
#include "result.h"

namespace kelvane {

// The content matcher of a search.
using SearchMatcher = std::variant<LiteralMatcher, RegexLineMatcher>;

// The literal case of the path matcher.
struct PathLiteral {
  bool case_sensitive = true;
  std::string needle;  // the pattern, or its full case folding when insensitive
  bool needle_is_ascii = true;
};

// The regular-expression case of the path matcher (defined in matcher.cc).
struct PathRegex;

// Tests a file's relative path (or its last component) against the pattern.
// Thread-safe for concurrent is_match calls.
class PathMatcher {
 public:
  static Result<PathMatcher> create(std::string_view pattern, bool regex, bool case_sensitive);

  // `path` is the common_rel text; `path_scope` is "basename" or "path".
  bool is_match(std::string_view path, std::string_view path_scope) const;

 private:
  std::variant<PathLiteral, std::shared_ptr<const PathRegex>> matcher_;
};

}  // namespace kelvane
