#include "text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvane {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(DecodeLine, DropsOneCarriageReturnAndRepairsUtf8) {
  EXPECT_EQ(decode_line("x\r"), "x");
  EXPECT_EQ(decode_line("x\r\r"), "x\r");
  EXPECT_EQ(decode_line("a\rb"), "a\rb");
  EXPECT_EQ(decode_line("\r"), "");
  EXPECT_EQ(decode_line(""), "");
  EXPECT_EQ(decode_line("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Crop, TrimsTabsAndCutsAt180Characters) {
  struct Case {
    std::string in, out;
  };
  const std::string a179 = repeat("a", 179);
  const Case cases[] = {
      {"a\tb", "a b"},
      {"  \t x y \t ", "x y"},
      {" \t \r\n ", ""},
      {"", ""},
      {"x\r", "x"},                                        // trailing CR is White_Space
      {"a\rb", "a\rb"},                                    // inner CR stays
      {"\xC2\xA0\xE3\x80\x80word\xE2\x80\xA8", "word"},    // NBSP, U+3000, U+2028
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},            // U+200B is not White_Space
      {repeat("a", 180), repeat("a", 180)},                // exactly 180: whole
      {repeat("a", 181), a179 + kEllipsis},                // 181: 179 + ellipsis
      {repeat("\xC3\xA9", 180), repeat("\xC3\xA9", 180)},  // 180 two-byte characters
      {repeat("\xC3\xA9", 181), repeat("\xC3\xA9", 179) + kEllipsis},
      {"   " + repeat("a", 180) + "   ", repeat("a", 180)},  // trimming comes first
      // The 179th character is a space: the piece is trimmed before the ellipsis.
      {repeat("a", 178) + " " + repeat("b", 21), repeat("a", 178) + kEllipsis},
      {repeat("a", 170) + "\t\t\t\t\t\t\t\t\t\t" + repeat("b", 20), repeat("a", 170) + kEllipsis},
      {repeat("\xEF\xBF\xBD", 200), repeat("\xEF\xBF\xBD", 179) + kEllipsis},
      {repeat("\xFF", 181), repeat("\xEF\xBF\xBD", 179) + kEllipsis},  // invalid input repaired
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(crop(c.in), c.out);
  }
}

// line_text is the fast form of crop(decode_line(...)) used for snippets and context: the two
// must agree on short and long lines, invalid bytes, whitespace runs and CRs.
TEST(LineText, AgreesWithCropOfDecodeLine) {
  std::vector<std::string> lines = {
      "",
      "\r",
      "x\r\r",
      repeat(" ", 3000),
      repeat(" ", 3000) + "x",
      repeat(" ", 2000) + repeat("y", 300),
      repeat("a", 179) + repeat(" ", 2000),
      repeat("a", 180) + repeat(" ", 2000) + "\r",
      repeat("a", 180) + repeat(" ", 2000) + "z",
      repeat("a", 178) + repeat(" \t", 2000) + "z",
      repeat("\xC3\xA9", 1000),
      repeat("\xFF", 1500),
      repeat("\xE2\x82", 700),
      repeat("\xE2\x80\xA8", 500) + "k",
      repeat("\xC2\xA0", 600) + repeat("q", 200) + repeat("\xC2\xA0", 600),
  };
  std::mt19937 rng(99);
  const char* pieces[] = {"a",    " ",        "\t",      "\r", "\xC3\xA9", "\xE2\x80\xA8",
                          "\xFF", "\xE2\x82", "\xC2\xA0"};
  for (int round = 0; round < 300; ++round) {
    std::string s;
    const size_t n = rng() % 1500;
    for (size_t k = 0; k < n; ++k) s += pieces[rng() % 9];
    lines.push_back(s);
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line_text(line), crop(decode_line(line))) << line.size();
  }
}

std::vector<std::pair<uint64_t, std::string>> flatten(const std::vector<ContextLine>& lines) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const ContextLine& l : lines) out.emplace_back(l.line, l.text);
  return out;
}

TEST(Context, WindowStopsAtBothEndsOfTheBuffer) {
  using Lines = std::vector<std::pair<uint64_t, std::string>>;
  const std::string ten = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";
  auto start_of = [&](const std::string& buf, uint64_t k) {
    size_t s = 0;
    for (uint64_t i = 1; i < k; ++i) s = buf.find('\n', s) + 1;
    return s;
  };
  EXPECT_EQ(flatten(context_for_offsets(ten, start_of(ten, 1), 1, 2)),
            (Lines{{1, "l1"}, {2, "l2"}, {3, "l3"}}));
  EXPECT_EQ(flatten(context_for_offsets(ten, start_of(ten, 10), 10, 2)),
            (Lines{{8, "l8"}, {9, "l9"}, {10, "l10"}}));  // no empty line after the final LF
  EXPECT_EQ(flatten(context_for_offsets(ten, start_of(ten, 5), 5, 1)),
            (Lines{{4, "l4"}, {5, "l5"}, {6, "l6"}}));
  EXPECT_EQ(flatten(context_for_offsets(ten, start_of(ten, 5), 5, 100)).size(), 10u);
  EXPECT_TRUE(context_for_offsets(ten, start_of(ten, 5), 5, 0).empty());
  EXPECT_EQ(flatten(context_for_offsets(ten, start_of(ten, 5), 5, UINT64_MAX)).size(), 10u);

  // An empty last line (buffer ending LF LF) ends the window; empty lines at the start count.
  const std::string tail = "a\nb\n\n";
  EXPECT_EQ(flatten(context_for_offsets(tail, 2, 2, 1)), (Lines{{1, "a"}, {2, "b"}, {3, ""}}));
  EXPECT_EQ(flatten(context_for_offsets(tail, 4, 3, 5)), (Lines{{1, "a"}, {2, "b"}, {3, ""}}));
  const std::string head = "\n\nc\r\nd";
  EXPECT_EQ(flatten(context_for_offsets(head, 2, 3, 2)),
            (Lines{{1, ""}, {2, ""}, {3, "c"}, {4, "d"}}));
  EXPECT_EQ(flatten(context_for_offsets(head, 5, 4, 1)), (Lines{{3, "c"}, {4, "d"}}));
  // Context lines are decoded and cropped like snippets.
  const std::string wide = "\t x\xFF \n" + repeat("w", 200) + "\n";
  EXPECT_EQ(flatten(context_for_offsets(wide, 0, 1, 1)),
            (Lines{{1, "x\xEF\xBF\xBD"}, {2, repeat("w", 179) + kEllipsis}}));
}

}  // namespace
}  // namespace kelvane
