#include "platform/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/bytes.h"
#include "platform/ucd_tables.h"

namespace kelvane::platform {
namespace {

// Offset of the first byte >= 0x80 at or after `i`, or n (the shared vectorised scan).
size_t skip_ascii(const uint8_t* s, size_t i, size_t n) {
  const char* const base = reinterpret_cast<const char*>(s);
  const char* hit = find_non_ascii(base + i, base + n);
  return hit == nullptr ? n : static_cast<size_t>(hit - base);
}

// Decodes the sequence at s[i] (i < n): returns its length and sets `c` and `valid` when it is
// well-formed UTF-8; otherwise returns the length of its maximal invalid subsequence (at least
// 1), sets `c` to U+FFFD and clears `valid`. Shortest forms only, no surrogates, at most
// U+10FFFF.
[[gnu::always_inline]] inline size_t decode(const uint8_t* s, size_t i, size_t n, char32_t& c,
                                            bool& valid) {
  const uint8_t b0 = s[i];
  // A trail byte is 80..BF; the first one after E0, ED, F0 and F4 has a narrower range (no
  // overlong forms, no surrogates, nothing above U+10FFFF).
  auto trail = [](uint8_t b) { return static_cast<uint8_t>(b - 0x80) < 0x40; };
  c = kReplacementCharacter;
  valid = false;
  if (b0 < 0x80) {
    c = b0;
    valid = true;
    return 1;
  }
  if (b0 < 0xC2) return 1;
  if (b0 < 0xE0) {
    if (i + 1 >= n || !trail(s[i + 1])) return 1;
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    valid = true;
    return 2;
  }
  if (b0 < 0xF0) {
    if (i + 1 >= n) return 1;
    const uint8_t b1 = s[i + 1];
    const bool first = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
                       : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                    : trail(b1);
    if (!first) return 1;
    if (i + 2 >= n || !trail(s[i + 2])) return 2;
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) |
        (s[i + 2] & 0x3F);
    valid = true;
    return 3;
  }
  if (b0 > 0xF4 || i + 1 >= n) return 1;
  const uint8_t b1 = s[i + 1];
  const bool first = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
                     : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                  : trail(b1);
  if (!first) return 1;
  if (i + 2 >= n || !trail(s[i + 2])) return 2;
  if (i + 3 >= n || !trail(s[i + 3])) return 3;
  c = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(b1 & 0x3F) << 12) |
      (static_cast<char32_t>(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  valid = true;
  return 4;
}

constexpr size_t kUppercase = ucd::binary_index("Uppercase");
constexpr size_t kWhiteSpace = ucd::binary_index("White_Space");
static_assert(kUppercase < ucd::kBinaryCount && kWhiteSpace < ucd::kBinaryCount);

// The full case folding of `c`, or nullptr when it folds to itself.
const ucd::FullFold* full_fold(char32_t c) {
  const std::span<const ucd::FullFold> folds = ucd::full_folds();
  auto it = std::lower_bound(folds.begin(), folds.end(), c,
                             [](const ucd::FullFold& f, char32_t v) { return f.from < v; });
  return it != folds.end() && it->from == c ? &*it : nullptr;
}

}  // namespace

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return ucd::contains(ucd::binary_ranges(kUppercase), c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  if (c < 0x1680) return c == 0x85 || c == 0xA0;
  return ucd::contains(ucd::binary_ranges(kWhiteSpace), c);
}

size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    i = skip_ascii(s, i, n);
    if (i >= n) break;
    char32_t c;
    bool valid;
    const size_t len = decode(s, i, n, c, valid);
    if (!valid) return i;
    i += len;
  }
  return n;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

char32_t decode_next(std::string_view bytes, size_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  if (s[i] < 0x80) return s[i++];
  char32_t c;
  bool valid;
  i += decode(s, i, bytes.size(), c, valid);
  return c;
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
  while (i < text.size()) {
    // ASCII runs fold by lowering 'A'-'Z' only.
    const size_t run_end = skip_ascii(s, i, text.size());
    for (; i < run_end; ++i) {
      out.push_back(static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 0x20 : s[i]));
    }
    if (i >= text.size()) break;
    const size_t start = i;
    const char32_t c = decode_next(text, i);
    const ucd::FullFold* f = full_fold(c);
    if (f == nullptr) {
      // Folds to itself: the bytes as they are (a U+FFFD when they were invalid).
      if (c == kReplacementCharacter) {
        out.append("\xEF\xBF\xBD", 3);
      } else {
        out.append(text.data() + start, i - start);
      }
      continue;
    }
    for (char32_t t : f->to) {
      if (t == 0) break;
      append_utf8(t, out);
    }
  }
  return out;
}

}  // namespace kelvane::platform
