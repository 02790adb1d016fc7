// The gate between the command line and the search.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config.h"
#include "result.h"

namespace kelvane {

// Checks, in this order, the roots (each an existing directory or regular file, links followed),
// the target, the pattern (empty only with target "path"), the path scope, the mode and the case
// rule; then runs the search and returns the document, or the first failure message. Prints
// nothing. Called once, from the main thread.
Result<std::string> run(Config config);

struct SearchCounters;

// The same run, the search counting into the caller's `counters` (all zero on entry; see
// SearchCounters), so that another thread can report how far the search has got.
Result<std::string> run(Config config, std::shared_ptr<SearchCounters> counters);

// Gives each closed standard descriptor (0, 1, 2) a /dev/null opened with `open_flags`, so that
// no file or pipe opened later takes its number. Call at process start, before any thread.
void occupy_closed_standard_descriptors(int open_flags);

// A failure message as printed: every control character below U+0020 but TAB written as a
// JSON-style escape (\n, \r, \u00XX), so that a message quoting an argument, a path or a
// pattern stays one line. Thread-safe (pure).
std::string message_line(std::string_view message);

}  // namespace kelvane
