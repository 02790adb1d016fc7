// Differential fuzzing of the regex engines: random patterns and texts; the RE2 path (with its
// fallbacks) and the exact matcher must report the same spans, and the file searcher (literal
// prefilter or relaxed whole-buffer program, then per-line counting) must count what the exact
// matcher counts line by line.
//
// Input layout: byte 0 holds flags (bit 0: case-insensitive), then the pattern up to the first
// 0x00 byte, then the text. The pattern is made valid UTF-8; the file searcher gets the raw
// text, the engines its repaired form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "regex_search.h"

using kelvane::CompiledRegex;

namespace {

[[noreturn]] void fail(const char* what) {
  __builtin_trap();
  (void)what;
}

uint64_t exact_line_counts(const CompiledRegex& exact, std::string_view file) {
  uint64_t total = 0;
  size_t pos = 0;
  while (pos < file.size()) {
    size_t lf = file.find('\n', pos);
    const bool has_lf = lf != std::string_view::npos;
    if (!has_lf) lf = file.size();
    std::string_view line = file.substr(pos, lf - pos);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    total += exact.count(line);
    pos = lf + 1;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool case_sensitive = (data[0] & 1) == 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t sep = rest.find('\0');
  if (sep == std::string_view::npos || sep > 64) return 0;
  const std::string pattern = kelvane::platform::to_valid_utf8(rest.substr(0, sep));
  const std::string_view raw = rest.substr(sep + 1);
  if (raw.size() > 4096) return 0;
  const std::string text = kelvane::platform::to_valid_utf8(raw);

  auto fast = CompiledRegex::create(pattern, case_sensitive);
  auto exact = CompiledRegex::create(pattern, case_sensitive, CompiledRegex::Engine::kExactOnly);
  if (fast.ok() != exact.ok()) fail("compile results differ");
  if (!fast.ok()) return 0;
  if (fast.value().find_all(text) != exact.value().find_all(text)) fail("spans differ");

  auto matcher = kelvane::RegexLineMatcher::create(pattern, case_sensitive);
  if (!matcher.ok()) return 0;
  kelvane::CandidateFile candidate;
  candidate.rel_path = "f";
  const uint64_t expected = exact_line_counts(exact.value(), text);
  const auto outcome = kelvane::search_regex_file_count_only(candidate, raw, matcher.value());
  uint64_t got = 0;
  if (const auto* m = std::get_if<kelvane::Matched>(&outcome)) got = m->file.count;
  if (got != expected) fail("file count differs");
  return 0;
}
