// The index's conditions are necessary: whenever the search finds a pattern in a text, the
// condition derived from the pattern lets the text's filter through (a miss would silently drop
// a file from a served document).
//
// Input layout: byte 0 holds flags (bit 0: case-insensitive, bit 1: literal), then the pattern up
// to the first 0x00 byte, then the text, kept raw as a file's bytes are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "literal.h"
#include "platform/unicode.h"
#include "quadgram.h"
#include "regex_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool case_sensitive = (data[0] & 1) == 0;
  const bool literal = (data[0] & 2) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t sep = rest.find('\0');
  if (sep == std::string_view::npos || sep > 64) return 0;
  const std::string pattern = kelvane::platform::to_valid_utf8(rest.substr(0, sep));
  const std::string_view text = rest.substr(sep + 1);
  if (text.size() > 65536) return 0;

  bool found = false;
  if (literal) {
    if (pattern.empty()) return 0;
    std::string needle = pattern;
    if (!case_sensitive) {
      for (char& c : needle) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    found = kelvane::LiteralMatcher::create(needle, case_sensitive).find(text, 0).has_value();
  } else {
    auto matcher = kelvane::RegexLineMatcher::create(pattern, case_sensitive);
    if (!matcher.ok()) return 0;
    kelvane::CandidateFile candidate;
    candidate.rel_path = "f";
    const auto outcome = kelvane::search_regex_file_count_only(candidate, text, matcher.value());
    if (const auto* m = std::get_if<kelvane::Matched>(&outcome)) found = m->file.count > 0;
  }
  if (!found) return 0;
  static kelvane::mcp::QuadgramScratch scratch;
  const kelvane::mcp::QuadgramFilter filter = kelvane::mcp::QuadgramFilter::build(text, scratch);
  if (!kelvane::mcp::condition_for(pattern, !literal, case_sensitive).may_match(filter)) {
    __builtin_trap();
  }
  return 0;
}
