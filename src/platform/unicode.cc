#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstring>
#include <vector>

namespace kelvane::platform {

bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(s, pos, static_cast<int32_t>(n), c);
    if (c < 0) return false;
    i = static_cast<size_t>(pos);
  }
  return true;
}

char32_t decode_next(std::string_view bytes, size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  if (s[i] < 0x80) return s[i++];
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT_OR_FFFD(s, pos, static_cast<int32_t>(bytes.size()), c);
  i = static_cast<size_t>(pos);
  return static_cast<char32_t>(c);
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_valid_utf8(std::string_view bytes, std::string& out) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    size_t run = i;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    // Copy the longest valid run in one append.
    while (run < n) {
      if (s[run] < 0x80) {
        ++run;
        continue;
      }
      UChar32 c;
      int32_t pos = static_cast<int32_t>(run);
      U8_NEXT(s, pos, static_cast<int32_t>(n), c);
      if (c < 0) break;
      run = static_cast<size_t>(pos);
    }
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i < n) {
      size_t next = i;
      decode_next(bytes, next);  // skips one maximal invalid subsequence
      append_utf8(kReplacementCharacter, out);
      i = next;
    }
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  append_valid_utf8(bytes, out);
  return out;
}

std::string full_case_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  UChar buffer[8];
  while (i < text.size()) {
    char32_t c = decode_next(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
      continue;
    }
    // Fold one code point through ICU's full folding of a UTF-16 string.
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strFoldCase(buffer, 8, in, in_len, U_FOLD_CASE_DEFAULT, &status);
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
