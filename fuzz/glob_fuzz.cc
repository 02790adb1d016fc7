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
#include "support/reference_glob.h"

using kelvane::platform::GlobDecision;
using kelvane::platform::OverrideGlobs;
using kelvane::testing::glob_reference::ref_decide;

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
