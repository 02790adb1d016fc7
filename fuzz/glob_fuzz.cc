// The override glob matcher against a plain backtracking reference written from the glob rules:
// for every list that compiles, decide() gives the decision of the last glob the reference says
// matches, for files and for directories.
//
// Input layout: each byte is one token of a small alphabet (below), so random inputs are
// meaningful globs. Tokens up to the first "|" token form the path; the rest are globs
// separated by "|" tokens. The alphabet holds one two-byte character (U+00E9) and one byte that
// is never valid UTF-8 (0xFF).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/glob.h"
#include "platform/unicode.h"

using kelvane::platform::GlobDecision;
using kelvane::platform::OverrideGlobs;

namespace {

// Names the failed check (its line in this file) before stopping.
[[noreturn]] void fail(int line = __builtin_LINE()) {
  std::fprintf(stderr, "check failed at line %d\n", line);
  __builtin_trap();
}

constexpr const char* kTokens[] = {"a",        "b",    "c", "/", ".", "*", "?", "[",
                                   "]",        "!",    "^", "-", "{", "}", ",", "\\",
                                   "\xc3\xa9", "\xff", "x", "/", "*", "a", "|"};
constexpr size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

// Decodes one character of `s` at i the way the glob rules read it: a well-formed UTF-8
// sequence, else one byte.
char32_t decode(const std::string& s, size_t i, size_t& len) {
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

bool ref_match(const std::string& p, size_t pi, const std::string& t, size_t ti);

// A "[...]" class at p[pi]; false in `closed` when it has no closing "]".
bool ref_class(const std::string& p, size_t pi, const std::string& t, size_t ti, bool& closed) {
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

bool ref_match(const std::string& p, size_t pi, const std::string& t, size_t ti) {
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
size_t class_end(const std::string& g, size_t k) {
  size_t j = k + 1;
  if (j < g.size() && (g[j] == '!' || g[j] == '^')) ++j;
  if (j < g.size() && g[j] == ']') ++j;
  while (j < g.size() && g[j] != ']') j += (g[j] == '\\' && j + 1 < g.size()) ? 2 : 1;
  return j < g.size() ? j : std::string::npos;
}

// Expands the first "{a,b}" group (alternatives may nest) into several globs. Escaped
// characters and closed classes are single units.
std::vector<std::string> expand(const std::string& g) {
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

bool ref_glob_matches(std::string g, const std::string& path, bool is_dir) {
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

GlobDecision ref_decide(const std::vector<std::string>& globs, const std::string& path,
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 96) return 0;
  std::string path;
  std::vector<std::string> globs;
  bool in_path = true;
  size_t stars = 0, braces = 0;
  for (size_t i = 0; i < size; ++i) {
    const char* token = kTokens[data[i] % kTokenCount];
    if (token[0] == '|') {
      in_path = false;
      globs.emplace_back();
      continue;
    }
    if (in_path) {
      path += token;
    } else {
      if (token[0] == '*') ++stars;
      if (token[0] == '{') ++braces;
      globs.back() += token;
    }
  }
  // Keep the reference's backtracking and brace expansion small.
  if (globs.empty() || globs.size() > 6 || stars > 8 || braces > 4 || path.size() > 40) return 0;
  // Entry paths never have an empty component, a leading or a trailing "/".
  if (path.empty() || path.front() == '/' || path.back() == '/' ||
      path.find("//") != std::string::npos) {
    return 0;
  }
  // Whether stars next to a brace join stars of an alternative into "**", or make a whole
  // component, is not settled by the rules; such globs are left out of the comparison.
  for (const std::string& g : globs) {
    for (const char* mark : {"{*", "}*", ",*", "*{", "*}", "*,"}) {
      if (g.find(mark) != std::string::npos) return 0;
    }
  }
  auto built = OverrideGlobs::build(globs);
  if (std::holds_alternative<std::string>(built)) return 0;
  const OverrideGlobs& set = std::get<OverrideGlobs>(built);
  for (bool is_dir : {false, true}) {
    const GlobDecision got = set.decide(path, is_dir);
    if (got != ref_decide(globs, path, is_dir)) fail();
    const bool keeps = set.keeps(path, is_dir);
    const bool expected = got == GlobDecision::kDrop   ? false
                          : got == GlobDecision::kKeep ? true
                                                       : (is_dir || !set.has_keep_glob());
    if (keeps != expected) fail();
  }
  return 0;
}
