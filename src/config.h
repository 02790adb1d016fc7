// The parsed command line. Built once by parse_args, read-only afterwards; worker threads
// may share a const Config freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kelvane {

class TreeListing;  // tree_listing.h

struct Config {
  std::string pattern;  // exactly as typed
  bool regex = false;
  std::string target = "content";          // ASCII-lowercased, checked by run()
  std::string path_scope = "path";         // ASCII-lowercased, checked by run()
  std::vector<std::string> root_args;      // as typed; "." when none was given
  std::vector<std::string> roots;          // absolute_path of each root_arg
  std::optional<std::string> common_root;  // only with two or more roots
  std::string mode = "files";              // ASCII-lowercased, checked by run()
  std::string case_mode = "smart";         // the `case` option, ASCII-lowercased, alias kept
  std::vector<std::string> globs;          // normalize_relpath of each --glob
  std::vector<std::string> excludes;       // normalize_relpath of each --exclude
  uint64_t limit = 50;                     // 1..1000
  std::optional<std::string> cursor_text;  // --cursor exactly as typed
  uint64_t cursor = 0;                     // cursor_text by the number rule, else 0
  uint64_t context_lines = 0;
  // Not from the command line: an embedding program's listing of the directory roots (null:
  // the walk lists every directory itself).
  std::shared_ptr<const TreeListing> listing;
};

// The one-line usage text (also the failure message for -h/--help).
extern const char* const kUsageText;

// Reads the process arguments (program name excluded) into a Config, or returns the first
// failure message (the usage text for -h/--help). An argument that is not valid UTF-8 is
// refused first: "argument N is not valid UTF-8", N counting from 1. Prints nothing. Pure apart
// from asking for the current directory and the metadata of the roots (for the common root).
// Call from the main thread only (it reads the current directory).
Result<Config> parse_args(const std::vector<std::string>& args);

// The number rule: optional "+", one or more ASCII digits (leading zeros allowed), value fits in
// 64 bits; anything else (empty, "+" alone, "-", blanks, overflow) gives nullopt. Thread-safe.
std::optional<uint64_t> parse_number(std::string_view text);

}  // namespace kelvane
