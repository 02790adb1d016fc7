#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

namespace kelvane::platform {
namespace {

// Offset of the first byte >= 0x80 at or after `i`, or n (the shared vectorised scan).
size_t skip_ascii(const uint8_t* s, size_t i, size_t n) {
  const char* const base = reinterpret_cast<const char*>(s);
  const char* hit = find_non_ascii(base + i, base + n);
  return hit == nullptr ? n : static_cast<size_t>(hit - base);
}

}  // namespace

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  if (c < 0x1680) return c == 0x85 || c == 0xA0;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t n = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < n) {
    i = static_cast<int64_t>(skip_ascii(s, static_cast<size_t>(i), static_cast<size_t>(n)));
    if (i >= n) break;
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return static_cast<size_t>(start);
  }
  return static_cast<size_t>(n);
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

char32_t decode_next(std::string_view bytes, size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  if (s[i] < 0x80) return s[i++];
  UChar32 c;
  int64_t pos = static_cast<int64_t>(i);
  U8_NEXT_OR_FFFD(s, pos, static_cast<int64_t>(bytes.size()), c);
  i = static_cast<size_t>(pos);
  return static_cast<char32_t>(c);
}

void append_utf8(char32_t c, std::string& out) {
  char buf[4];
  size_t len;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    len = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    len = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    len = 4;
  }
  out.append(buf, len);
}

void append_valid_utf8(std::string_view bytes, std::string& out) {
  // Copies each longest valid run in one append, then one U+FFFD per maximal invalid
  // subsequence (the bytes decode_next skips when it yields a replacement).
  while (!bytes.empty()) {
    const size_t run = valid_utf8_prefix(bytes);
    out.append(bytes.data(), run);
    if (run == bytes.size()) return;
    size_t next = run;
    decode_next(bytes, next);
    out.append("\xEF\xBF\xBD", 3);
    bytes.remove_prefix(next);
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  const size_t run = valid_utf8_prefix(bytes);
  if (run == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.data(), run);
  append_valid_utf8(bytes.substr(run), out);
  return out;
}

std::string full_case_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  UChar buffer[8];
  while (i < text.size()) {
    // ASCII runs fold by lowering 'A'-'Z' only.
    const size_t run_end = skip_ascii(s, i, text.size());
    for (; i < run_end; ++i) {
      out.push_back(static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 0x20 : s[i]));
    }
    if (i >= text.size()) break;
    const char32_t c = decode_next(text, i);
    // Fold one code point through ICU's full folding of a UTF-16 string.
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strFoldCase(buffer, 8, in, in_len, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
      append_utf8(c, out);
      continue;
    }
    for (int32_t k = 0; k < len;) {
      UChar32 f;
      U16_NEXT(buffer, k, len, f);
      append_utf8(static_cast<char32_t>(f), out);
    }
  }
  return out;
}

}  // namespace kelvane::platform
