// The exact matcher of the regular-expression dialect: a linear-time engine over the syntax
// tree of regex_syntax.h with leftmost-first priority and every assertion (Unicode word
// boundaries, the \b{start} family, CRLF line anchors). Used where RE2 cannot be exact.
//
// Thread safety: a compiled Program is immutable; find() may be called from any number of
// threads at once (scratch space is per call or per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/regex_syntax.h"

namespace kelvane::platform::regex {

struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

class Program {
 public:
  struct Impl;
  static std::shared_ptr<const Program> compile(const Node& root);

  // The leftmost-first match whose start is >= `start` (a character boundary of `text`, which
  // is valid UTF-8). Assertions see the text before `start`.
  std::optional<Span> find(std::string_view text, size_t start) const;

  explicit Program(std::unique_ptr<Impl> impl);
  ~Program();

 private:
  std::unique_ptr<Impl> impl_;
};

// The successive non-overlapping matches of `text` from position 0: after each match the next
// search starts at its end, and an empty match ending where the previous match ended is not
// reported (the search moves one character on instead). Thread-safe like find().
std::vector<Span> find_all(const Program& program, std::string_view text);

// The number of matches find_all() would report, without building the list (allocates
// nothing in the steady state). Thread-safe like find().
size_t count_all(const Program& program, std::string_view text);

// Number of matcher steps (state visits) find() has made on the calling thread so far: a
// measure of work for tests of linear behaviour.
uint64_t vm_step_count();

}  // namespace kelvane::platform::regex
