#include "matcher.h"

#include <string>

#include "platform/bytes.h"
#include "platform/unicode.h"

namespace kelvane {

struct PathRegex {
  CompiledRegex regex;
};

namespace {

// Per-thread scratch for paths that must be sanitised or folded (no allocation once warm).
thread_local std::string t_path_scratch;

using platform::ascii_lower;

bool is_ascii(std::string_view text) {
  return platform::find_non_ascii(text.data(), text.data() + text.size()) == nullptr;
}

// True when `needle` occurs in the ASCII text with its letters lowered, compared in place
// (no copy). Paths are short, so a plain scan with a first-byte test is enough.
bool contains_lowered(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  const char first = needle.front();
  const size_t last = text.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    if (ascii_lower(text[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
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
  lit.needle_is_ascii = is_ascii(lit.needle);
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
    // Full case folding of ASCII text is its lower-casing, so a folded needle with a byte
    // outside ASCII cannot occur in it.
    return lit.needle_is_ascii && contains_lowered(text, lit.needle);
  }
  const std::string folded = platform::full_case_fold(text);
  return folded.find(lit.needle) != std::string::npos;
}

}  // namespace kelvane
