// The regular-expression content matcher: one line at a time, leftmost-first, linear time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "models.h"
#include "result.h"

namespace kelvane {

// Immutable after create(); shared by all worker threads, which search concurrently without
// a lock of their own (per-thread engine state is kept internally).
class RegexLineMatcher {
 public:
  struct Impl;

  // Compiles the pattern; refuses syntax errors ("invalid regex: ...") and patterns that can
  // match an empty span.
  static Result<RegexLineMatcher> create(std::string_view pattern, bool case_sensitive);

  // Number of non-overlapping leftmost-first matches in one line of valid UTF-8 text.
  uint64_t count_line(std::string_view line) const;

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

FileSearchOutcome search_regex_file_snippets(const CandidateFile& candidate, std::string_view bytes,
                                             const RegexLineMatcher& matcher,
                                             uint64_t context_lines);

FileSearchOutcome search_regex_file_count_only(const CandidateFile& candidate,
                                               std::string_view bytes,
                                               const RegexLineMatcher& matcher);

}  // namespace kelvane
