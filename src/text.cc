#include "text.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/unicode.h"

namespace kelvane {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Offset just past the White_Space characters at the start of text[begin, end).
size_t skip_leading_space(std::string_view text, size_t begin, size_t end) {
  const std::string_view range = text.substr(0, end);
  while (begin < end) {
    size_t next = begin;
    if (!platform::is_white_space(platform::decode_next(range, next))) break;
    begin = next;
  }
  return begin;
}

// Offset of the end of text[begin, end) once White_Space characters are removed from its end.
// `text` is valid UTF-8, so stepping back over continuation bytes finds each character start.
size_t trim_trailing_space(std::string_view text, size_t begin, size_t end) {
  const std::string_view range = text.substr(0, end);
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    size_t next = start;
    if (!platform::is_white_space(platform::decode_next(range, next))) break;
    end = start;
  }
  return end;
}

// Appends text with every TAB turned into one space.
void append_without_tabs(std::string_view text, std::string& out) {
  size_t from = out.size();
  out.append(text);
  for (size_t i = from; i < out.size(); ++i) {
    char* tab = static_cast<char*>(std::memchr(out.data() + i, '\t', out.size() - i));
    if (!tab) break;
    *tab = ' ';
    i = static_cast<size_t>(tab - out.data());
  }
}

// Start offset of the line that ends just before `line_start` (which is 0 or follows an LF).
size_t previous_line_start(std::string_view buffer, size_t line_start) {
  // The LF at line_start - 1 ends the previous line; its start follows the LF before that.
  const size_t lf = line_start - 1;
  if (lf == 0) return 0;
  const void* hit = memrchr(buffer.data(), '\n', lf);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - buffer.data()) + 1 : 0;
}

// End offset (its LF, or the buffer's end) of the line starting at `start`.
size_t line_end(std::string_view buffer, size_t start) {
  const char* end = buffer.data() + buffer.size();
  const char* lf = platform::find_byte(buffer.data() + start, end, '\n');
  return lf ? static_cast<size_t>(lf - buffer.data()) : buffer.size();
}

}  // namespace

std::string decode_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return platform::to_valid_utf8(bytes);
}

std::string crop(std::string_view text) {
  std::string repaired;
  if (!platform::is_valid_utf8(text)) {
    repaired = platform::to_valid_utf8(text);
    text = repaired;
  }
  const size_t begin = skip_leading_space(text, 0, text.size());
  const size_t end = trim_trailing_space(text, begin, text.size());
  // Find the end of the 179th character, stopping once a 181st proves the text too long.
  size_t chars = 0;
  size_t cut = end;
  for (size_t i = begin; i < end; ++i) {
    if (is_continuation(text[i])) continue;
    if (chars == kMaxSnippetChars - 1) cut = i;
    if (++chars > kMaxSnippetChars) break;
  }
  std::string out;
  if (chars <= kMaxSnippetChars) {
    out.reserve(end - begin);
    append_without_tabs(text.substr(begin, end - begin), out);
    return out;
  }
  const size_t piece_end = trim_trailing_space(text, begin, cut);
  out.reserve(piece_end - begin + 3);
  append_without_tabs(text.substr(begin, piece_end - begin), out);
  out.append("\xE2\x80\xA6");  // U+2026 HORIZONTAL ELLIPSIS
  return out;
}

std::string line_text(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (bytes.size() <= kShortLineBytes) return crop(platform::to_valid_utf8(bytes));
  // Decode only the characters that can reach the result: skip the leading White_Space, then
  // find where characters 179, 180 and 181 (counted from 0 after the skip) start.
  size_t begin = 0;
  while (begin < bytes.size()) {
    size_t next = begin;
    if (!platform::is_white_space(platform::decode_next(bytes, next))) break;
    begin = next;
  }
  size_t at179 = bytes.size(), at180 = bytes.size(), i = begin;
  size_t chars = 0;
  for (; i < bytes.size() && chars <= kMaxSnippetChars; ++chars) {
    if (chars == kMaxSnippetChars - 1) at179 = i;
    if (chars == kMaxSnippetChars) at180 = i;
    platform::decode_next(bytes, i);
  }
  if (chars <= kMaxSnippetChars) {
    return crop(platform::to_valid_utf8(bytes.substr(begin)));
  }
  // More than 180 characters before trimming the end: the text is cut only when a character
  // that is not White_Space follows the first 180.
  bool longer = false;
  for (size_t k = at180; k < bytes.size();) {
    if (!platform::is_white_space(platform::decode_next(bytes, k))) {
      longer = true;
      break;
    }
  }
  if (!longer) return crop(platform::to_valid_utf8(bytes.substr(begin, at180 - begin)));
  std::string out = platform::to_valid_utf8(bytes.substr(begin, at179 - begin));
  out.resize(trim_trailing_space(out, 0, out.size()));
  for (char& c : out) {
    if (c == '\t') c = ' ';
  }
  out.append("\xE2\x80\xA6");
  return out;
}

std::vector<ContextLine> context_for_offsets(std::string_view buffer, size_t line_start,
                                             uint64_t line_number, uint64_t count) {
  std::vector<ContextLine> out;
  if (count == 0) return out;
  // Step back at most `count` lines, stopping at the buffer's first line.
  size_t first_start = line_start;
  uint64_t first_number = line_number;
  for (uint64_t k = 0; k < count && first_start > 0; ++k) {
    first_start = previous_line_start(buffer, first_start);
    --first_number;
  }
  // Then list forward through the given line and at most `count` lines after it.
  // An upper bound (saturating); the buffer may end first.
  const uint64_t last_number = count > UINT64_MAX - line_number ? UINT64_MAX : line_number + count;
  size_t start = first_start;
  for (uint64_t number = first_number;; ++number) {
    const size_t end = line_end(buffer, start);
    out.push_back({number, line_text(buffer.substr(start, end - start))});
    if (number >= last_number || end + 1 >= buffer.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace kelvane
