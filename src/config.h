// The parsed command line. Built once by parse_args, read-only afterwards; worker threads
// may share a const Config freely.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace kelvane {

// What reading a file would give the content search, known beforehand by whoever supplies a
// ContentPrefilter: the file cannot match (its reading would deliver `bytes` bytes), it is
// binary (`bytes` as counted for a binary file: its length), or it is above the size limit.
struct KnownContent {
  enum class Kind : uint8_t { kNoMatch, kBinary, kHuge };
  Kind kind = Kind::kNoMatch;
  uint64_t bytes = 0;
};

// Asked, with the full path as the walk formed it, for each regular file whose contents the
// search is about to read: an answer lets the search count the file as that answer says without
// reading it; nullopt reads it as usual. Must answer exactly what the reading would give. Called
// from the walk's worker threads at once.
using ContentPrefilter = std::function<std::optional<KnownContent>(std::string_view full_path)>;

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
  // Not from the command line: an embedding program's knowledge of file contents (empty: none).
  ContentPrefilter prefilter;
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
