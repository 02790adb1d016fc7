// A plain backtracking glob matcher written straight from the glob rules: the reference the
// compiled override matcher must agree with, in the unit tests and in the fuzz target. Slow
// (backtracking, brace expansion) and meant for short globs and paths only. Header-only and
// free of the test framework, so the fuzz targets can use it too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/glob.h"
#include "platform/unicode.h"

namespace kelvane::testing::glob_reference {

using platform::GlobDecision;

// Decodes one character of `s` at i the way the glob rules read it: a well-formed UTF-8
// sequence, else one byte.
inline char32_t decode(const std::string& s, size_t i, size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  size_t want = lead < 0x80 ? 1 : lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (lead >= 0xF8) want = 1;
  if (want > 1) {
    std::string_view rest(s.data() + i, std::min(want, s.size() - i));
    if (rest.size() < want || !kelvane::platform::is_valid_utf8(rest)) want = 1;
  }
  len = want;
  if (len == 1) return lead;
  char32_t c = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

inline bool ref_match(const std::string& p, size_t pi, const std::string& t, size_t ti);

// A "[...]" class at p[pi]; false in `closed` when it has no closing "]".
inline bool ref_class(const std::string& p, size_t pi, const std::string& t, size_t ti,
                      bool& closed) {
  size_t j = pi + 1;
  const bool negated = j < p.size() && (p[j] == '!' || p[j] == '^');
  if (negated) ++j;
  const size_t body = j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') j += (p[j] == '\\' && j + 1 < p.size()) ? 2 : 1;
  closed = j < p.size();
  if (!closed) return false;
  size_t len;
  const char32_t ch = decode(t, ti, len);
  bool in = false;
  for (size_t k = body; k < j;) {
    if (p[k] == '\\' && k + 1 < j) ++k;
    size_t l1;
    const char32_t lo = decode(p, k, l1);
    k += l1;
    char32_t hi = lo;
    if (k + 1 < j && p[k] == '-') {
      ++k;
      if (p[k] == '\\' && k + 1 < j) ++k;
      size_t l2;
      hi = decode(p, k, l2);
      k += l2;
    }
    if (ch >= lo && ch <= hi) in = true;
  }
  if (ch == '/' || in == negated) return false;
  return ref_match(p, j + 1, t, ti + len);
}

inline bool ref_match(const std::string& p, size_t pi, const std::string& t, size_t ti) {
  if (pi == p.size()) return ti == t.size();
  // Two or more "*" forming a whole component cross "/".
  size_t run = 0;
  while (pi + run < p.size() && p[pi + run] == '*') ++run;
  if (run >= 2 && (pi == 0 || p[pi - 1] == '/') && (pi + run == p.size() || p[pi + run] == '/')) {
    if (pi + run == p.size()) return true;
    for (size_t k = ti; k <= t.size(); ++k) {
      if ((k == ti || t[k - 1] == '/') && ref_match(p, pi + run + 1, t, k)) return true;
    }
    return false;
  }
  const char c = p[pi];
  if (c == '*') {
    size_t next = pi;
    while (next < p.size() && p[next] == '*') ++next;
    for (size_t k = ti; k <= t.size(); ++k) {
      if (ref_match(p, next, t, k)) return true;
      if (k < t.size() && t[k] == '/') break;
    }
    return false;
  }
  if (ti == t.size()) return false;
  if (c == '?') {
    if (t[ti] == '/') return false;
    size_t len;
    decode(t, ti, len);
    return ref_match(p, pi + 1, t, ti + len);
  }
  if (c == '\\') return pi + 1 < p.size() && t[ti] == p[pi + 1] && ref_match(p, pi + 2, t, ti + 1);
  if (c == '[') {
    bool closed = false;
    const bool matched = ref_class(p, pi, t, ti, closed);
    if (closed) return matched;
  }
  return t[ti] == c && ref_match(p, pi + 1, t, ti + 1);
}

// The index of the "]" that closes the class opened at g[k], or npos when it is unclosed.
inline size_t class_end(const std::string& g, size_t k) {
  size_t j = k + 1;
  if (j < g.size() && (g[j] == '!' || g[j] == '^')) ++j;
  if (j < g.size() && g[j] == ']') ++j;
  while (j < g.size() && g[j] != ']') j += (g[j] == '\\' && j + 1 < g.size()) ? 2 : 1;
  return j < g.size() ? j : std::string::npos;
}

// Expands the first "{a,b}" group (alternatives may nest) into several globs. Escaped
// characters and closed classes are single units.
inline std::vector<std::string> expand(const std::string& g) {
  size_t open = std::string::npos;
  for (size_t k = 0; k < g.size(); ++k) {
    if (g[k] == '\\') {
      ++k;
    } else if (g[k] == '[') {
      const size_t end = class_end(g, k);
      if (end != std::string::npos) k = end;
    } else if (g[k] == '{') {
      open = k;
      break;
    }
  }
  if (open == std::string::npos) return {g};
  int depth = 0;
  std::vector<std::string> parts(1);
  size_t close = open;
  for (size_t k = open + 1; k < g.size(); ++k) {
    size_t unit = 1;
    if (g[k] == '\\' && k + 1 < g.size()) {
      unit = 2;
    } else if (g[k] == '[') {
      const size_t end = class_end(g, k);
      if (end != std::string::npos) unit = end - k + 1;
    }
    if (unit > 1) {
      parts.back().append(g, k, unit);
      k += unit - 1;
      continue;
    }
    if (g[k] == '{') ++depth;
    if (g[k] == '}' && depth-- == 0) {
      close = k;
      break;
    }
    if (g[k] == ',' && depth == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(g[k]);
    }
  }
  std::vector<std::string> out;
  for (const auto& part : parts) {
    for (auto& e : expand(g.substr(0, open) + part + g.substr(close + 1))) out.push_back(e);
  }
  return out;
}

inline bool ref_glob_matches(std::string g, const std::string& path, bool is_dir) {
  if (!g.empty() && g.back() == '/') {
    if (!is_dir) return false;
    g.pop_back();
  }
  // Anchoring and the leading "/" belong to the whole glob, before alternatives are expanded.
  const bool anchored = g.find('/') != std::string::npos;
  if (!g.empty() && g[0] == '/') g.erase(0, 1);
  for (const std::string& body : expand(g)) {
    if (body.empty()) continue;
    for (size_t start = 0; start <= path.size(); ++start) {
      if (start > 0 && path[start - 1] != '/') continue;
      if (ref_match(body, 0, path.substr(start), 0)) return true;
      if (anchored) break;
    }
  }
  return false;
}

inline GlobDecision ref_decide(const std::vector<std::string>& globs, const std::string& path,
                               bool is_dir) {
  GlobDecision d = GlobDecision::kNone;
  for (const std::string& g : globs) {
    const bool drop = !g.empty() && g[0] == '!';
    if (ref_glob_matches(drop ? g.substr(1) : g, path, is_dir)) {
      d = drop ? GlobDecision::kDrop : GlobDecision::kKeep;
    }
  }
  return d;
}

}  // namespace kelvane::testing::glob_reference
