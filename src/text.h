// Snippet text: decoding a line, cropping it to at most 180 characters, and the context
// window around a matching line. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace kelvane {

inline constexpr size_t kMaxSnippetChars = 180;
// Lines up to this many bytes are simply decoded whole by line_text.
inline constexpr size_t kShortLineBytes = 1024;

// One line's bytes (without its LF) to text: one trailing CR dropped, invalid UTF-8 replaced.
std::string decode_line(std::string_view bytes);

// TABs to spaces, White_Space trimmed at both ends, cut to 179 characters plus U+2026 when
// longer than 180 characters. `text` must be valid UTF-8.
std::string crop(std::string_view text);

// crop(decode_line(bytes)), computed without decoding or copying more of a long line than the
// result can show.
std::string line_text(std::string_view bytes);

// Context lines (cropped) from max(1, k - count) to min(last, k + count) around the line that
// starts at `line_start` and has number `line_number`. Empty when count is 0.
std::vector<ContextLine> context_for_offsets(std::string_view buffer, size_t line_start,
                                             uint64_t line_number, uint64_t count);

}  // namespace kelvane
