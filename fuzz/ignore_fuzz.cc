// Ignore files of arbitrary bytes and the ignore-pattern match:
// - load_ignore_patterns reads ".drelkignore" then ".gitignore" exactly as parse_ignore_text
//   reads their texts; text that is not valid UTF-8 gives nothing;
// - every pattern is valid UTF-8 without an LF, and the override patterns are a
//   subsequence of the patterns;
// - wildcard_match agrees with a dynamic-programming reference;
// - path_matches_pattern: a pattern without wildcards matches itself and everything below it,
//   and one without "/" matches any path holding it as a segment; nothing crashes.
//
// Input layout: the ".drelkignore" text, 0x00, the ".gitignore" text, 0x00, then paths
// separated by 0x00.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ignore_rules.h"
#include "platform/unicode.h"

namespace {

// Names the failed check (its line in this file) before stopping.
[[noreturn]] void fail(int line = __builtin_LINE()) {
  std::fprintf(stderr, "check failed at line %d\n", line);
  __builtin_trap();
}

// A directory of its own for the two ignore files, removed when the process exits.
const std::string& scratch_dir() {
  static const std::string dir = [] {
    char name[] = "/tmp/kelvane-ignore-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) fail();
    return std::string(name);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      ::unlink((dir + "/.drelkignore").c_str());
      ::unlink((dir + "/.gitignore").c_str());
      ::rmdir(dir.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

void write_file(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) fail();
  std::fclose(f);
}

// "?" one byte, "*" any run of bytes.
bool reference_wildcard(std::string_view text, std::string_view pattern) {
  std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
  row[0] = 1;
  for (size_t t = 1; t <= text.size(); ++t) row[t] = 0;
  for (char p : pattern) {
    if (p == '*') {
      next[0] = row[0];
      for (size_t t = 1; t <= text.size(); ++t) next[t] = row[t] || next[t - 1];
    } else {
      next[0] = 0;
      for (size_t t = 1; t <= text.size(); ++t) {
        next[t] = row[t - 1] && (p == '?' || p == text[t - 1]);
      }
    }
    row.swap(next);
  }
  return row[text.size()] != 0;
}

void check_patterns(const std::vector<std::string>& patterns,
                    const std::vector<std::string>& overrides) {
  size_t k = 0;
  for (const std::string& o : overrides) {
    while (k < patterns.size() && patterns[k] != o) ++k;
    if (k == patterns.size()) fail();
    ++k;
  }
  for (const std::string& p : patterns) {
    if (!kelvane::platform::is_valid_utf8(p)) fail();
    if (p.find('\n') != std::string::npos) fail();  // a CR may sit inside a line
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t sep = input.find('\0');
    parts.push_back(input.substr(0, sep));
    if (sep == std::string_view::npos) break;
    input.remove_prefix(sep + 1);
  }
  while (parts.size() < 2) parts.emplace_back();
  const std::string_view drelk = parts[0];
  const std::string_view git = parts[1];

  std::vector<std::string> overrides;
  std::vector<std::string> expected = kelvane::parse_ignore_text(drelk, &overrides);
  for (std::string& p : kelvane::parse_ignore_text(git, &overrides)) expected.push_back(p);
  check_patterns(expected, overrides);
  if (!kelvane::platform::is_valid_utf8(drelk) &&
      !kelvane::parse_ignore_text(drelk, nullptr).empty())
    fail();

  const std::string& dir = scratch_dir();
  write_file(dir + "/.drelkignore", drelk);
  write_file(dir + "/.gitignore", git);
  const kelvane::IgnoreFilePatterns loaded = kelvane::load_ignore_file_patterns(dir);
  if (loaded.patterns != expected || loaded.override_patterns != overrides) fail();

  std::vector<std::string_view> paths(parts.begin() + 2, parts.end());
  if (paths.size() > 8) paths.resize(8);
  paths.push_back(drelk.substr(0, 64));
  for (std::string_view path : paths) {
    if (path.size() > 128) path = path.substr(0, 128);
    for (size_t k = 0; k < expected.size() && k < 32; ++k) {
      const std::string& pattern = expected[k];
      if (pattern.size() > 128) continue;
      if (kelvane::wildcard_match(path, pattern) != reference_wildcard(path, pattern)) {
        std::fprintf(stderr, "text \"%.*s\" pattern \"%s\"\n", static_cast<int>(path.size()),
                     path.data(), pattern.c_str());
        fail();
      }
      (void)kelvane::path_matches_pattern(path, pattern);
      (void)kelvane::pattern_targets_path_or_descendant(path, pattern);
    }
    (void)kelvane::should_ignore_path_with_common_rel(path, path, true, {}, expected, expected);
    (void)kelvane::should_ignore_path_with_common_rel(path, path, false, expected, {}, expected);
  }
  for (const std::string& pattern : expected) {
    if (pattern.empty() || pattern.find_first_of("*?") != std::string::npos) continue;
    if (pattern.front() == '/' || pattern.back() == '/') continue;
    if (!kelvane::path_matches_pattern(pattern, pattern)) fail();
    if (!kelvane::path_matches_pattern(pattern + "/x", pattern)) fail();
    if (pattern.find('/') == std::string::npos &&
        !kelvane::path_matches_pattern("x/" + pattern + "/y", pattern)) {
      fail();
    }
  }
  return 0;
}
