#include "matcher.h"

#include <string>

#include "platform/unicode.h"

namespace kelvane {

struct PathRegex {
  CompiledRegex regex;
};

namespace {

// Per-thread scratch for paths that must be sanitised or folded (no allocation once warm).
thread_local std::string t_path_scratch;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string_view tested_text(std::string_view path, std::string_view path_scope) {
  if (path_scope != "basename") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<PathMatcher> PathMatcher::create(std::string_view pattern, bool regex, bool case_sensitive) {
  PathMatcher m;
  if (regex) {
    Result<CompiledRegex> compiled = CompiledRegex::create(pattern, case_sensitive);
    if (!compiled.ok()) return Error{compiled.error()};
    auto r = std::make_shared<PathRegex>();
    r->regex = std::move(compiled).value();
    m.matcher_ = std::shared_ptr<const PathRegex>(std::move(r));
    return m;
  }
  PathLiteral lit;
  lit.case_sensitive = case_sensitive;
  lit.needle = case_sensitive ? std::string(pattern)
                              : platform::full_case_fold(platform::to_valid_utf8(pattern));
  m.matcher_ = std::move(lit);
  return m;
}

bool PathMatcher::is_match(std::string_view path, std::string_view path_scope) const {
  std::string_view text = tested_text(path, path_scope);
  if (const auto* r = std::get_if<std::shared_ptr<const PathRegex>>(&matcher_)) {
    if (!platform::is_valid_utf8(text)) {
      t_path_scratch.clear();
      platform::append_valid_utf8(text, t_path_scratch);
      text = t_path_scratch;
    }
    return (*r)->regex.is_match(text);
  }
  const PathLiteral& lit = std::get<PathLiteral>(matcher_);
  if (lit.needle.empty()) return true;
  if (lit.case_sensitive) return text.find(lit.needle) != std::string_view::npos;
  if (is_ascii(text)) {
    // Full case folding of ASCII text is its lower-casing.
    t_path_scratch.assign(text);
    for (char& c : t_path_scratch) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return t_path_scratch.find(lit.needle) != std::string::npos;
  }
  const std::string folded = platform::full_case_fold(text);
  return folded.find(lit.needle) != std::string::npos;
}

}  // namespace kelvane
