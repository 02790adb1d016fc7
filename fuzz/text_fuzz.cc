// Snippet text and JSON escaping on arbitrary bytes: decode_line, crop and line_text always give
// valid UTF-8 (crop at most 180 characters, no TAB, no White_Space at either end), line_text
// equals crop(decode_line(...)), context lines are valid UTF-8 and numbered in order, and
// json_escape's output is a valid JSON string body that reads back as its input.
//
// Input layout: byte 0 picks the context count and the matching line; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "output.h"
#include "platform/unicode.h"
#include "text.h"

namespace {

using kelvane::platform::decode_next;
using kelvane::platform::is_valid_utf8;
using kelvane::platform::is_white_space;

// Names the failed check (its line in this file) before stopping.
[[noreturn]] void fail(int line = __builtin_LINE()) {
  std::fprintf(stderr, "check failed at line %d\n", line);
  __builtin_trap();
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) decode_next(text, i);
  return n;
}

void check_cropped(std::string_view text) {
  if (!is_valid_utf8(text)) fail();
  if (text.find('\t') != std::string_view::npos) fail();
  if (code_points(text) > kelvane::kMaxSnippetChars) fail();
  if (text.empty()) return;
  size_t i = 0;
  if (is_white_space(decode_next(text, i))) fail();
  size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  if (is_white_space(decode_next(text, last))) fail();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `body` as the inside of a JSON string; false when it is not one. Escapes \uXXXX are
// only produced below U+0020 here, so they are read back as one byte.
bool unescape_json_body(std::string_view body, std::string& out) {
  out.clear();
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (i + 4 >= body.size()) return false;
        int value = 0;
        for (int k = 1; k <= 4; ++k) {
          const int h = hex_value(body[i + k]);
          if (h < 0) return false;
          value = value * 16 + h;
        }
        if (value >= 0x20) return false;  // never produced for other characters
        out.push_back(static_cast<char>(value));
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const unsigned choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string decoded = kelvane::decode_line(bytes);
  if (!is_valid_utf8(decoded)) fail();
  std::string_view without_cr = bytes;
  if (!without_cr.empty() && without_cr.back() == '\r') without_cr.remove_suffix(1);
  if (is_valid_utf8(without_cr) && decoded != without_cr) fail();

  const std::string cropped = kelvane::crop(decoded);
  check_cropped(cropped);
  if (kelvane::line_text(bytes) != cropped) fail();
  check_cropped(kelvane::crop(bytes));  // repairs text that is not valid UTF-8

  std::string back;
  const std::string escaped = kelvane::json_escape(decoded);
  if (!is_valid_utf8(escaped)) fail();
  if (!unescape_json_body(escaped, back) || back != decoded) fail();
  // Raw bytes: still no raw control character, quote or broken escape.
  if (!unescape_json_body(kelvane::json_escape(bytes), back) || back != bytes) fail();

  // Context around the line that starts at the chosen LF (or at 0).
  size_t line_start = 0;
  uint64_t line_number = 1;
  for (unsigned k = choice >> 3; k > 0; --k) {
    const size_t lf = bytes.find('\n', line_start);
    if (lf == std::string_view::npos) break;
    line_start = lf + 1;
    ++line_number;
  }
  if (line_start >= bytes.size() && line_start > 0) return 0;  // past the last line
  const uint64_t count = choice & 7;
  uint64_t previous = 0;
  for (const kelvane::ContextLine& c :
       kelvane::context_for_offsets(bytes, line_start, line_number, count)) {
    if (c.line <= previous) fail();
    if (c.line + count < line_number || c.line > line_number + count) fail();
    previous = c.line;
    check_cropped(c.text);
  }
  return 0;
}
