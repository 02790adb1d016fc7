// The regular-expression content matcher: one line at a time, leftmost-first, linear time.
//
// Patterns are parsed by our own dialect parser; matching runs on RE2 (translated to explicit
// code-point ranges) wherever RE2 is exact and on the exact matcher elsewhere (Unicode word
// boundaries next to non-ASCII word characters, \b{start} and its family, CRLF anchors on
// texts holding a CR). A file is searched by finding candidate lines first (a literal every
// match must contain; the lines holding a byte outside ASCII when every match begins with a
// non-ASCII character; or a relaxed RE2 program over the whole buffer) and counting only those.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/regex_syntax.h"
#include "platform/regex_vm.h"
#include "result.h"

namespace kelvane {

using RegexSpan = platform::regex::Span;

// A compiled expression of the dialect. Immutable after create(); shared by all worker
// threads, each of which keeps its own RE2 objects (no lock on the search path).
class CompiledRegex {
 public:
  struct Impl;

  // Which engine searches. kAuto: RE2 where exact, the exact matcher elsewhere. kExactOnly:
  // always the exact matcher (a reference for tests and differential fuzzing).
  enum class Engine { kAuto, kExactOnly };

  // Parses the pattern with the i flag on exactly when `case_sensitive` is false; a syntax or
  // limit error becomes "invalid regex: " + description. No empty-span check.
  static Result<CompiledRegex> create(std::string_view pattern, bool case_sensitive,
                                      Engine engine = Engine::kAuto);

  // The same from an already parsed tree (which must satisfy the parser's limits).
  static CompiledRegex from_tree(platform::regex::NodePtr root, Engine engine = Engine::kAuto);

  // True when RE2 searches the texts on which it is exact (false for kExactOnly, for trees
  // with \b{start} and its family, and for trees beyond RE2's own limits).
  bool uses_re2() const;

  // The leftmost-first match starting at or after `start` (a character boundary) of `text`,
  // which is the whole valid UTF-8 text (assertions see what lies before `start`).
  std::optional<RegexSpan> find(std::string_view text, size_t start) const;

  // True when the expression matches anywhere in `text` (valid UTF-8).
  bool is_match(std::string_view text) const;

  // Number of successive non-overlapping matches (an empty match is not reported where the
  // previous match ended). Allocates nothing.
  uint64_t count(std::string_view text) const;

  // The spans counted by count(), in order. Allocates; meant for tests and tools.
  std::vector<RegexSpan> find_all(std::string_view text) const;

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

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

inline constexpr std::string_view kEmptySpanMessage =
    "regex patterns that can match empty spans require Python-compatible counting";

// Count, first line and up to three snippets (with `context_lines` lines of context on each
// side) of one file's bytes. Invalid UTF-8 is replaced by U+FFFD before matching.
FileSearchOutcome search_regex_file_snippets(const CandidateFile& candidate, std::string_view bytes,
                                             const RegexLineMatcher& matcher,
                                             uint64_t context_lines);

// Count and first line only; builds no list of lines and nothing per match.
FileSearchOutcome search_regex_file_count_only(const CandidateFile& candidate,
                                               std::string_view bytes,
                                               const RegexLineMatcher& matcher);

}  // namespace kelvane
