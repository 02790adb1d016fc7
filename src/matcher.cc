#include "matcher.h"

namespace kelvane {

struct PathRegex {};

Result<PathMatcher> PathMatcher::create(std::string_view pattern, bool regex, bool) {
  if (regex) return Error{"invalid regex: regular expressions are not available yet"};
  PathMatcher m;
  m.matcher_ = PathLiteral{true, std::string(pattern)};  // placeholder
  return m;
}

bool PathMatcher::is_match(std::string_view path, std::string_view) const {
  const auto* lit = std::get_if<PathLiteral>(&matcher_);
  return lit != nullptr && path.find(lit->needle) != std::string_view::npos;  // placeholder
}

}  // namespace kelvane
