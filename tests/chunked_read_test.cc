// Reading a file in line-aligned blocks must give exactly the outcome of searching its whole
// contents: one table of contents and matchers runs through both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "file_search.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::TempTree;

// Every field of an outcome, for an exact comparison with a readable difference.
std::string describe(const FileSearchOutcome& outcome) {
  if (std::holds_alternative<NoMatch>(outcome)) return "NoMatch";
  if (std::holds_alternative<Binary>(outcome)) return "Binary";
  if (std::holds_alternative<Unreadable>(outcome)) return "Unreadable";
  if (std::holds_alternative<Huge>(outcome)) return "Huge";
  const Matched& m = std::get<Matched>(outcome);
  std::string out = "Matched " + m.file.path + " count=" + std::to_string(m.file.count) +
                    " first=" + std::to_string(m.file.first_line) + "\n";
  for (const SnippetMatch& s : m.snippets) {
    out += "  snippet " + s.path + ":" + std::to_string(s.line) + " [" + s.snippet + "]\n";
    for (const ContextLine& c : s.context) {
      out += "    " + std::to_string(c.line) + " [" + c.text + "]\n";
    }
  }
  return out;
}

// Numbered lines, with "hit" on the lines listed.
std::string numbered(int lines, std::vector<int> hits, const std::string& eol = "\n") {
  std::string out;
  for (int i = 1; i <= lines; ++i) {
    out += "line " + std::to_string(i);
    for (int h : hits) {
      if (h == i) out += " a hit here";
    }
    out += eol;
  }
  return out;
}

struct Contents {
  std::string name;
  std::string bytes;
};

std::vector<Contents> contents_table() {
  std::string long_line = numbered(3, {}) + std::string(700, 'x') + "hit" + std::string(300, 'y') +
                          "\n" + numbered(4, {2});
  std::string zero_after_probe = numbered(1200, {3, 1199});  // more than 8192 bytes
  zero_after_probe.insert(9000, 1, '\0');
  std::string zero_in_probe = numbered(1200, {3, 1199});
  zero_in_probe[8191] = '\0';
  std::string zero_late_in_probe = numbered(1200, {3, 1199});
  zero_late_in_probe[5000] = '\0';
  std::string invalid;
  for (int i = 0; i < 60; ++i) {
    invalid +=
        (i % 7 == 3) ? "bad \xE2\x82\n" : (i % 5 == 0 ? "\xFFhit\xC3\n" : "ok \xC3\xA9 fine\n");
  }
  return {
      {"empty", ""},
      {"one line no LF", "a hit"},
      {"only LFs", std::string(300, '\n')},
      {"sparse", numbered(200, {1, 57, 58, 140, 200})},
      {"dense", numbered(120, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 90})},
      {"pairs", numbered(300, {10, 12, 100, 101, 250, 299})},
      {"two far apart", numbered(400, {5, 390})},
      {"no final LF", numbered(80, {79}) + "last hit"},
      {"last line only", numbered(150, {150})},
      {"no match", numbered(150, {})},
      {"CRLF", numbered(150, {2, 75, 149}, "\r\n")},
      {"mixed case", "HIT\n" + numbered(100, {}) + "Hit hIt\n" + numbered(20, {})},
      {"long line", long_line},
      {"long line no LF", std::string(2000, 'z') + "hit"},
      {"invalid UTF-8", invalid},
      {"zero after probe", zero_after_probe},
      {"zero at 8191", zero_in_probe},
      {"zero at 5000", zero_late_in_probe},
  };
}

struct MatcherCase {
  std::string name;
  SearchMatcher matcher;
};

SearchMatcher regex(const std::string& pattern, bool case_sensitive = true) {
  Result<RegexLineMatcher> r = RegexLineMatcher::create(pattern, case_sensitive);
  EXPECT_TRUE(r.ok()) << pattern;
  return std::move(r).value();
}

std::vector<MatcherCase> matcher_table() {
  return {
      {"literal", LiteralMatcher::create("hit", true)},
      {"literal insensitive", LiteralMatcher::create("hit", false)},
      {"literal with LF", LiteralMatcher::create("9\nline", true)},
      {"literal CR", LiteralMatcher::create("\r", true)},
      {"literal invalid byte", LiteralMatcher::create("\xFFh", true)},
      {"regex", regex("h[aeiou]t")},
      {"regex insensitive", regex("hit", false)},
      {"regex no literal", regex("[a-z]+ [0-9]+7")},
      {"regex anchors", regex("^line [0-9]*5\\b|hit$|\\Aok|fine\\z")},
      {"regex CRLF end", regex("(?mR)hit$")},
      {"regex replacement char", regex("\\x{FFFD}")},
  };
}

// Both implementations agree on every content, matcher, mode, context size and block size:
// blocks of a few bytes put a boundary next to every kind of line.
TEST(ChunkedRead, SameOutcomeAsTheWholeFile) {
  TempTree tree;
  const std::vector<Contents> contents = contents_table();
  const std::vector<MatcherCase> matchers = matcher_table();
  for (size_t i = 0; i < contents.size(); ++i) {
    tree.write("f" + std::to_string(i), contents[i].bytes);
  }
  ReadBuffer shared;  // reused across files, as a worker does
  for (size_t i = 0; i < contents.size(); ++i) {
    const Contents& c = contents[i];
    CandidateFile candidate;
    candidate.path = tree.path("f" + std::to_string(i));
    candidate.rel_path = "dir/" + c.name;
    candidate.size = c.bytes.size();
    for (const MatcherCase& m : matchers) {
      for (uint64_t context :
           {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{1000}, UINT64_MAX}) {
        for (bool snippets : {false, true}) {
          if (!snippets && context > 0) continue;
          const std::string want =
              describe(search_file_bytes(candidate, c.bytes, m.matcher, context, snippets));
          for (size_t block : {size_t{1}, size_t{13}, size_t{64}, size_t{100}, size_t{4096}}) {
            SCOPED_TRACE(c.name + " / " + m.name + " / context " + std::to_string(context) +
                         (snippets ? " snippets" : " count") + " / block " + std::to_string(block));
            ReadBuffer fresh;
            EXPECT_EQ(describe(search_file_with_buffer(candidate, m.matcher, context, snippets,
                                                       fresh, block)),
                      want);
            EXPECT_EQ(describe(search_file_with_buffer(candidate, m.matcher, context, snippets,
                                                       shared, block)),
                      want);
          }
        }
      }
    }
  }
}

// Random files of short and long lines with hits in clusters, at random block sizes (fixed
// seed): windows open, grow across boundaries and close in every order.
TEST(ChunkedRead, RandomFilesAgreeWithTheWholeFile) {
  TempTree tree;
  std::mt19937 rng(12345);
  const std::vector<MatcherCase> matchers = {
      {"literal", LiteralMatcher::create("hit", true)},
      {"regex", regex("h[i]t\\b")},
  };
  for (int file = 0; file < 150; ++file) {
    std::string bytes;
    const int lines = static_cast<int>(rng() % 200);
    for (int i = 0; i < lines; ++i) {
      const unsigned kind = rng() % 10;
      if (kind == 0) bytes += std::string(rng() % 300, 'w');
      bytes += (kind < 2) ? "a hit" : "text";
      bytes += (rng() % 8 == 0) ? "\r\n" : "\n";
    }
    if (rng() % 2 == 0 && !bytes.empty()) bytes.pop_back();
    tree.write("r", bytes);
    CandidateFile candidate;
    candidate.path = tree.path("r");
    candidate.rel_path = "r";
    candidate.size = bytes.size();
    const size_t block = 1 + rng() % 400;
    const uint64_t context = rng() % 6;
    for (const MatcherCase& m : matchers) {
      for (bool snippets : {false, true}) {
        SCOPED_TRACE("file " + std::to_string(file) + " / " + m.name + " / block " +
                     std::to_string(block) + " / context " + std::to_string(context));
        ReadBuffer buffer;  // fresh, so that reads are no larger than the block
        EXPECT_EQ(describe(search_file_with_buffer(candidate, m.matcher, context, snippets, buffer,
                                                   block)),
                  describe(search_file_bytes(candidate, bytes, m.matcher, context, snippets)));
      }
    }
  }
}

// Large files at the real block size: matches on both sides of every boundary, a first match
// deep in the file, and a match only in the last line.
TEST(ChunkedRead, RealBlockSize) {
  TempTree tree;
  std::vector<Contents> contents;
  std::string near_boundaries;
  while (near_boundaries.size() < 3 * kReadBlockBytes) {
    near_boundaries += (near_boundaries.size() % kReadBlockBytes) > kReadBlockBytes - 200
                           ? "a hit\n"
                           : "filler text\n";
  }
  contents.push_back({"near boundaries", near_boundaries});
  contents.push_back({"deep", numbered(60000, {45000, 45001, 59999})});
  contents.push_back({"last", numbered(70000, {}) + "hit"});
  contents.push_back({"none", numbered(70000, {})});
  ReadBuffer counting;  // count mode only
  ReadBuffer buffer;
  for (size_t i = 0; i < contents.size(); ++i) {
    const Contents& c = contents[i];
    ASSERT_GE(c.bytes.size(), kReadBlockBytes);
    tree.write(c.name, c.bytes);
    CandidateFile candidate;
    candidate.path = tree.path(c.name);
    candidate.rel_path = c.name;
    candidate.size = c.bytes.size();
    const SearchMatcher literal = LiteralMatcher::create("hit", true);
    for (bool snippets : {false, true}) {
      SCOPED_TRACE(c.name + (snippets ? " snippets" : " count"));
      EXPECT_EQ(describe(search_file_with_buffer(candidate, literal, 3, snippets,
                                                 snippets ? buffer : counting)),
                describe(search_file_bytes(candidate, c.bytes, literal, 3, snippets)));
    }
  }
  // Counting needs no more than one block, whatever the file's size, and so do these
  // snippets, whose context lines are few.
  EXPECT_LE(counting.capacity(), kReadBlockBytes);
  EXPECT_LE(buffer.capacity(), kReadBlockBytes);
}

// The recorded size only chooses how to read: a file read in blocks that shrank or grew since
// the walk is still searched to its current end.
TEST(ChunkedRead, RecordedSizeIsOnlyAHint) {
  TempTree tree;
  const std::string bytes = numbered(50, {1, 50});
  tree.write("f", bytes);
  const SearchMatcher literal = LiteralMatcher::create("hit", true);
  for (uint64_t recorded : {uint64_t{64}, uint64_t{200}, uint64_t{1} << 20}) {
    CandidateFile candidate;
    candidate.path = tree.path("f");
    candidate.rel_path = "f";
    candidate.size = recorded;
    for (bool snippets : {false, true}) {
      ReadBuffer buffer;
      EXPECT_EQ(describe(search_file_with_buffer(candidate, literal, 1, snippets, buffer, 64)),
                describe(search_file_bytes(candidate, bytes, literal, 1, snippets)))
          << recorded;
    }
  }
}

// What is not a regular file is refused, even when the first read fills a block.
TEST(ChunkedRead, RefusesWhatIsNotARegularFile) {
  if (::access("/dev/zero", R_OK) != 0) GTEST_SKIP() << "no /dev/zero on this machine";
  CandidateFile zero;
  zero.path = "/dev/zero";
  zero.rel_path = "z";
  zero.size = 1 << 20;
  ReadBuffer buffer;
  for (bool snippets : {false, true}) {
    EXPECT_TRUE(std::holds_alternative<Unreadable>(
        search_file_with_buffer(zero, LiteralMatcher::create("x", true), 0, snippets, buffer, 64)));
  }
}

}  // namespace
}  // namespace kelvane
