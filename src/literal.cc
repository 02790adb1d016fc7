#include "literal.h"

namespace kelvane {

LiteralMatcher LiteralMatcher::create(std::string needle, bool case_sensitive) {
  LiteralMatcher m;
  m.needle_ = std::move(needle);
  m.case_sensitive_ = case_sensitive;
  return m;
}

std::optional<size_t> LiteralMatcher::find_rare_byte(std::string_view, size_t) const {
  return std::nullopt;  // placeholder
}

std::optional<size_t> LiteralMatcher::find(std::string_view, size_t) const {
  return std::nullopt;  // placeholder
}

FileSearchOutcome search_file_snippets(const CandidateFile&, std::string_view,
                                       const LiteralMatcher&, uint64_t) {
  return NoMatch{};  // placeholder
}

FileSearchOutcome search_file_count_only(const CandidateFile&, std::string_view,
                                         const LiteralMatcher&) {
  return NoMatch{};  // placeholder
}

}  // namespace kelvane
