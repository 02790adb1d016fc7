// Unicode helpers over the tables generated from the UCD files (ucd_tables.h): character
// properties, full case folding, and UTF-8 decoding that replaces each maximal invalid
// subsequence by one U+FFFD. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// 'A'-'Z' lowered to 'a'-'z'; every other byte as it is. Thread-safe (pure).
inline constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

// The Unicode Uppercase property (Lu plus Other_Uppercase).
bool is_uppercase(char32_t c);

// The Unicode White_Space property: TAB..CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
// Runs of ASCII are skipped with the vectorised scan of platform/bytes.h.
bool is_valid_utf8(std::string_view bytes);

// Length of the longest well-formed UTF-8 prefix of `bytes` (bytes.size() when all is valid).
size_t valid_utf8_prefix(std::string_view bytes);

// Decodes the code point starting at bytes[i] and advances i past it. A maximal invalid
// subsequence decodes to U+FFFD and is skipped as a whole. Requires i < bytes.size().
char32_t decode_next(std::string_view bytes, size_t& i);

// Appends `bytes` to `out` with each maximal invalid subsequence replaced by U+FFFD.
void append_valid_utf8(std::string_view bytes, std::string& out);

// `bytes` as valid UTF-8 text; valid input is returned as is (one copy, no re-encoding).
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `c` (a scalar value) to `out`.
void append_utf8(char32_t c, std::string& out);

// Full Unicode case folding (CaseFolding statuses C and F) of valid UTF-8 text.
std::string full_case_fold(std::string_view text);

}  // namespace kelvane::platform
