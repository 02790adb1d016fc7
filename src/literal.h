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
  // Candidates are filtered by the rare byte and a second byte together, with one vectorised
  // scan; the answer is always that of find_by_rare_byte.
  std::optional<size_t> find(std::string_view haystack, size_t start) const;

  // Number of non-overlapping occurrences at or after `start`: the same as calling find again
  // from the end of each match, without restarting the scan for every match.
  uint64_t count(std::string_view haystack, size_t start) const;

  // The same answer as find, reached by scanning for the rare byte alone and verifying each
  // hit. Kept as the reference the faster scan is tested against.
  std::optional<size_t> find_by_rare_byte(std::string_view haystack, size_t start) const;

  const std::string& needle() const { return needle_; }
  size_t rare_index() const { return rare_index_; }
  bool case_sensitive() const { return case_sensitive_; }

  // The rarity score of a byte (lower is rarer); 'A'-'Z' score as their lower case.
  static unsigned rarity(unsigned char byte);

 private:
  // True when the needle occurs at haystack[at, at + n) under the case rule.
  bool matches_at(const char* at) const;

  std::string needle_;
  size_t rare_index_ = 0;
  size_t second_index_ = 0;  // a second position for the pair filter (needles of 2+ bytes)
  bool case_sensitive_ = true;
  bool use_pair_filter_ = false;
};

// Count, first line and up to three snippets (with context) of one file's bytes.
FileSearchOutcome search_file_snippets(const CandidateFile& candidate, std::string_view bytes,
                                       const LiteralMatcher& matcher, uint64_t context_lines);

// Count and first line only; allocates nothing per match.
FileSearchOutcome search_file_count_only(const CandidateFile& candidate, std::string_view bytes,
                                         const LiteralMatcher& matcher);

}  // namespace kelvane
