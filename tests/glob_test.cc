#include "platform/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::platform {
namespace {

// A plain backtracking matcher written straight from the glob rules, used as the reference
// the compiled matcher must agree with.
size_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(const std::string& s, size_t i, size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  len = std::min(utf8_length(lead), s.size() - i);
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
  }
  if (lead >= 0xF8) len = 1;
  if (len == 1) return lead;
  char32_t c = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool ref_match(const std::string& p, size_t pi, const std::string& t, size_t ti) {
  if (pi == p.size()) return ti == t.size();
  // "**" as a whole component.
  if (p.compare(pi, 2, "**") == 0 && (pi == 0 || p[pi - 1] == '/') &&
      (pi + 2 == p.size() || p[pi + 2] == '/')) {
    if (pi + 2 == p.size()) return true;
    for (size_t k = ti; k <= t.size(); ++k) {
      if ((k == ti || t[k - 1] == '/') && ref_match(p, pi + 3, t, k)) return true;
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
    size_t j = pi + 1;
    bool negated = j < p.size() && (p[j] == '!' || p[j] == '^');
    if (negated) ++j;
    size_t body = j;
    if (j < p.size() && p[j] == ']') ++j;
    while (j < p.size() && p[j] != ']') j += (p[j] == '\\' && j + 1 < p.size()) ? 2 : 1;
    if (j < p.size()) {
      size_t len;
      char32_t ch = decode(t, ti, len);
      bool in = false;
      for (size_t k = body; k < j;) {
        if (p[k] == '\\' && k + 1 < j) ++k;
        size_t l1;
        char32_t lo = decode(p, k, l1);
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
    // Unclosed: an ordinary "[".
  }
  return t[ti] == c && ref_match(p, pi + 1, t, ti + 1);
}

// Expands the first {a,b} group (alternatives may nest) into several globs.
std::vector<std::string> expand(const std::string& g) {
  size_t open = g.find('{');
  if (open == std::string::npos) return {g};
  int depth = 0;
  std::vector<std::string> parts(1);
  size_t close = open;
  for (size_t k = open + 1; k < g.size(); ++k) {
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
  // Anchoring is decided by the whole glob, before alternatives are expanded.
  const bool anchored = g.find('/') != std::string::npos;
  for (std::string body : expand(g)) {
    if (!body.empty() && body[0] == '/') body.erase(0, 1);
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

const std::vector<std::string> kPaths = {
    "a",           "b",           "ab",           "abc",
    "a.c",         "x.h",         "x.o",          "src/a.c",
    "src/a.h",     "src/sub/a.c", "a/b",          "a/b/c",
    "a/x/b",       "a/x/y/b",     "x/a/b",        "build",
    "src/build",   "build/x",     "dist",         "a/dist",
    "dist/x",      ".DS_Store",   "d/.DS_Store",  "src/a.tmp",
    "src/a/b.tmp", "a.tmp",       "[x",           "a[b",
    "a\xff.c",     "\xc3\xa9.c",  "\xc3\xbc",     "a,b",
    "{a}",         "a*b",         "test/ab",      "tent/ab",
    ".hidden",     "x/.hidden",   "node_modules", "p/node_modules/q/r.js",
    "-",           "]",           "x]",           "c",
    "ac",          "bc",          "src",          "src/x/y"};

const std::vector<std::string> kGlobs = {"*.c",
                                         "*.[ch]",
                                         "[!a]*",
                                         "[^a-c]",
                                         "[]x]*",
                                         "[a-",
                                         "a[b",
                                         "**",
                                         "**/b",
                                         "a/**",
                                         "a/**/b",
                                         "/dist",
                                         "dist/",
                                         "src/*.tmp",
                                         "src/**/*.tmp",
                                         "?",
                                         "??c",
                                         "{a,b}",
                                         "*.{c,h}",
                                         "a/{b,x/*}",
                                         "\\*",
                                         "a\\[b",
                                         "build",
                                         "**/build/**",
                                         "*",
                                         "a*b",
                                         "\xc3\xa9*",
                                         "[\xc3\xa9\xc3\xbc]*",
                                         "?.c",
                                         "src",
                                         "src/",
                                         "/src/*",
                                         "a/b",
                                         "*/b",
                                         "**/*.c",
                                         "te?t/*",
                                         "{,a}b",
                                         "a{b,{c,x/*}}",
                                         "node_modules/**",
                                         "**/node_modules/**",
                                         ".*",
                                         "!*.o",
                                         "/a/**",
                                         "*b*",
                                         "[a-c][!b]",
                                         "[-]",
                                         "[\\]]",
                                         "x/**/",
                                         "a/*/b",
                                         "*/",
                                         "***",
                                         "a**",
                                         "**a"};

TEST(OverrideGlobs, EachGlobAgreesWithTheReferenceMatcher) {
  for (const std::string& glob : kGlobs) {
    for (const std::string& keep_or_drop : {glob, "!" + glob}) {
      auto built = OverrideGlobs::build({keep_or_drop});
      ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(built))
          << keep_or_drop << ": " << std::get<std::string>(built);
      const auto& m = std::get<OverrideGlobs>(built);
      for (const std::string& path : kPaths) {
        for (bool is_dir : {false, true}) {
          EXPECT_EQ(m.decide(path, is_dir), ref_decide({keep_or_drop}, path, is_dir))
              << "glob " << keep_or_drop << " path " << path << " dir " << is_dir;
        }
      }
    }
  }
}

TEST(OverrideGlobs, ListsAgreeWithTheReferenceAndLastMatchDecides) {
  const std::vector<std::vector<std::string>> lists = {
      {"*.c", "!src/*.c"},
      {"!src/*.c", "*.c"},
      {"*.txt", "!a/**", "!build", "!build/**", "!**/build", "!**/build/**"},
      {"!.*", "!*.o", "!/dist", "src/**"},
      {"a/b", "!**/b", "b"},
      {"!dist/", "dist"},
  };
  for (const auto& list : lists) {
    auto built = OverrideGlobs::build(list);
    ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(built));
    const auto& m = std::get<OverrideGlobs>(built);
    for (const std::string& path : kPaths) {
      for (bool is_dir : {false, true}) {
        EXPECT_EQ(m.decide(path, is_dir), ref_decide(list, path, is_dir))
            << list.front() << "... path " << path << " dir " << is_dir;
      }
    }
  }
}

TEST(OverrideGlobs, DocumentedDecisions) {
  struct Case {
    std::vector<std::string> globs;
    std::string path;
    bool is_dir;
    bool kept;
  };
  const std::vector<Case> cases = {
      {{"*.[ch]"}, "x.c", false, true},              // a class, not literal brackets
      {{"*.[ch]"}, "x.o", false, false},             // a keep-glob drops unmatched files
      {{"*.[ch]"}, "src", true, true},               // ... but never a directory
      {{"!src/*.tmp"}, "src/a/b.tmp", false, true},  // "*" does not cross "/"
      {{"!src/*.tmp"}, "src/b.tmp", false, false},
      {{"!/dist"}, "dist", true, false},  // anchored at the root
      {{"!/dist"}, "a/dist", true, true},
      {{"!dist"}, "a/dist", true, false},   // no "/": any depth
      {{"!dist/"}, "dist", false, true},    // trailing "/": directories only
      {{"!build"}, "build", false, false},  // no trailing "/": files too
      {{"!.DS_Store"}, ".DS_Store", true, false},
      {{"!a/**/b"}, "a/b", false, false},
      {{"!a/**/b"}, "a/x/y/b", false, false},
      {{"!a[b"}, "a[b", false, false},  // unclosed "[" is literal
      {{"!*.{c,h}"}, "x.h", false, false},
      {{"!A*"}, "abc", false, true},  // case-sensitive
      {{"!"}, "a", false, true},      // an empty glob matches nothing
      {{""}, "a", false, false},      // ... but still is a keep-glob
  };
  for (const Case& c : cases) {
    auto built = OverrideGlobs::build(c.globs);
    ASSERT_TRUE(std::holds_alternative<OverrideGlobs>(built)) << c.globs[0];
    EXPECT_EQ(std::get<OverrideGlobs>(built).keeps(c.path, c.is_dir), c.kept)
        << c.globs[0] << " on " << c.path;
  }
}

TEST(OverrideGlobs, MalformedGlobsRejectTheList) {
  for (std::string bad : {"a\\", "{a,b", "a}", "[z-a]", "ok/{x", "[!\xc3\xa9]"}) {
    auto built = OverrideGlobs::build({"*.c", bad});
    EXPECT_TRUE(std::holds_alternative<std::string>(built)) << bad;
  }
}

}  // namespace
}  // namespace kelvane::platform
