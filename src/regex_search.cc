#include "regex_search.h"

namespace kelvane {

struct RegexLineMatcher::Impl {};

Result<RegexLineMatcher> RegexLineMatcher::create(std::string_view, bool) {
  return Error{"invalid regex: regular expressions are not available yet"};  // placeholder
}

uint64_t RegexLineMatcher::count_line(std::string_view) const { return 0; }

FileSearchOutcome search_regex_file_snippets(const CandidateFile&, std::string_view,
                                             const RegexLineMatcher&, uint64_t) {
  return NoMatch{};
}

FileSearchOutcome search_regex_file_count_only(const CandidateFile&, std::string_view,
                                               const RegexLineMatcher&) {
  return NoMatch{};
}

}  // namespace kelvane
