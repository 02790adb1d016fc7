#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kelvane::platform {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// Each maximal invalid subsequence becomes exactly one U+FFFD; valid text stays as it is.
TEST(Unicode, ReplacesEachMaximalInvalidSubsequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"\x80", r},
      {"\xFF", r},
      {"a\xFFz", "a" + r + "z"},
      {"\xC0\xAF", r + r},                  // C0 never starts a sequence
      {"\xE0\x80\xAF", r + r + r},          // overlong: 80 cannot follow E0
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r},                      // truncated at the end
      {"\xE2\x82"
       "A",
       r + "A"},            // truncated before ASCII
      {"\xF0\x9F\x98", r},  // truncated four-byte sequence
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
      // The example of the Unicode standard, chapter 3 (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {std::string(40, 'x') + "\xC3" + std::string(40, 'y'),
       std::string(40, 'x') + r + std::string(40, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    std::string appended = "<";
    append_valid_utf8(c.in, appended);
    EXPECT_EQ(appended, "<" + c.out);
    // decode_next walks the same subsequences.
    std::string decoded;
    for (size_t i = 0; i < c.in.size();) append_utf8(decode_next(c.in, i), decoded);
    EXPECT_EQ(decoded, c.out);
  }
}

// The vectorised validity check agrees with decoding one code point at a time.
TEST(Unicode, ValidityAgreesWithDecodingOnRandomBytes) {
  std::mt19937 rng(7);
  const char pieces[][5] = {"a",    "\xC3\xA9", "\xE2\x80\xA6", "\xF0\x9F\x98\x80",
                            "\x80", "\xC3",     "\xED\xA0",     "\xF5",
                            "\n"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) {
      // Mostly long ASCII stretches so the 16-byte skip is exercised.
      if (rng() % 4) {
        s.append(rng() % 20, 'q');
      } else {
        s += pieces[rng() % 9];
      }
    }
    bool valid = true;
    for (size_t i = 0; i < s.size();) {
      const size_t at = i;
      const char32_t c = decode_next(s, i);
      if (c == kReplacementCharacter) {
        valid = false;
        EXPECT_EQ(valid_utf8_prefix(s), at);
        break;
      }
    }
    EXPECT_EQ(is_valid_utf8(s), valid) << s;
  }
}

TEST(Unicode, Properties) {
  for (char32_t c : {U'A', U'Z', U'\u00C9', U'\u216B' /* Ⅻ */, U'\u24B6' /* Ⓐ */, U'\u03A3'}) {
    EXPECT_TRUE(is_uppercase(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'0', U'@', U'[', U'\u01C5' /* ǅ title case */, U'\u00E9', U'\u00AA'}) {
    EXPECT_FALSE(is_uppercase(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'\0', U'\x1C', U'\x1F', U'a', U'\u200B', U'\uFEFF', U'\u180E'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
}

TEST(Unicode, FullCaseFolding) {
  EXPECT_EQ(full_case_fold("HeLLo"), "hello");
  EXPECT_EQ(full_case_fold("Stra\xC3\x9F"
                           "e"),
            "strasse");                                                 // ß -> ss
  EXPECT_EQ(full_case_fold("\xCE\xA3\xCF\x82"), "\xCF\x83\xCF\x83");    // Σς -> σσ
  EXPECT_EQ(full_case_fold("\xC7\x85"), "\xC7\x86");                    // ǅ -> ǆ
  EXPECT_EQ(full_case_fold("\xE2\x85\xAB"), "\xE2\x85\xBB");            // Ⅻ -> ⅻ
  EXPECT_EQ(full_case_fold("\xC3\x89t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");  // Été -> été
}

TEST(Unicode, EncodesEveryLength) {
  std::string out;
  for (char32_t c : {U'\x41', U'\u00E9', U'\u2026', U'\U0001F600'}) append_utf8(c, out);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kelvane::platform
