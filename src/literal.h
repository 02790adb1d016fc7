// The literal content matcher: a fixed byte string found through its rarest byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models.h"

namespace kelvane {

// Immutable after create(); shared read-only by all worker threads without locking.
class LiteralMatcher {
 public:
  // `needle` holds no 'A'-'Z' when case_sensitive is false (the caller lowers them). Never fails.
  static LiteralMatcher create(std::string needle, bool case_sensitive);

  // First offset >= from holding the rare byte (either ASCII case when insensitive).
  std::optional<size_t> find_rare_byte(std::string_view haystack, size_t from) const;

  // Smallest offset >= start where the needle occurs under the case rule. Empty never matches.
  std::optional<size_t> find(std::string_view haystack, size_t start) const;

  const std::string& needle() const { return needle_; }
  size_t rare_index() const { return rare_index_; }
  bool case_sensitive() const { return case_sensitive_; }

 private:
  std::string needle_;
  size_t rare_index_ = 0;
  bool case_sensitive_ = true;
};

// Count, first line and up to three snippets (with context) of one file's bytes.
FileSearchOutcome search_file_snippets(const CandidateFile& candidate, std::string_view bytes,
                                       const LiteralMatcher& matcher, uint64_t context_lines);

// Count and first line only; allocates nothing per match.
FileSearchOutcome search_file_count_only(const CandidateFile& candidate, std::string_view bytes,
                                         const LiteralMatcher& matcher);

}  // namespace kelvane
