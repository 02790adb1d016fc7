/*
 * Finds a fixed byte string in a file's bytes and turns the hits into a match count, a first line
 * number and a few snippets. Creating a matcher picks two needle positions by a table of byte
 * rarity; searching scans for those bytes together, or for one of them when no vector search is
 * available, and confirms each candidate by a full comparison. The per-file functions drive the
 * matcher forward from the end of each match. Line positions are followed only until the snippet
 * quota is full, after which the remaining matches are merely counted.
 */
#include "literal.h"

#include <array>
#include <cstring>

#include "platform/bytes.h"
#include "text.h"

namespace kelvane {
namespace {

// Lower scores mean rarer bytes. The scores steer speed only: every candidate is verified in full,
// so a poor choice of filter byte costs time but cannot change a result.
constexpr std::array<unsigned char, 256> make_rarity_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = 22;  // every byte not named below
  const struct {
    char c;
    unsigned char score;
  } named[] = {{'z', 1},  {'q', 2},  {'x', 3},  {'j', 4},   {'k', 5},   {'v', 8},   {'b', 10},
               {'p', 12}, {'y', 14}, {'g', 16}, {'f', 18},  {'w', 20},  {'m', 24},  {'u', 28},
               {'c', 32}, {'-', 34}, {'_', 34}, {'d', 36},  {'l', 40},  {'r', 44},  {'h', 48},
               {'s', 52}, {'n', 56}, {'.', 58}, {'/', 58},  {'\\', 58}, {'i', 60},  {'o', 64},
               {'a', 68}, {'t', 72}, {'e', 76}, {'\t', 90}, {'\n', 90}, {'\r', 90}, {' ', 90}};
  for (const auto& n : named) t[static_cast<unsigned char>(n.c)] = n.score;
  for (int d = '0'; d <= '9'; ++d) t[d] = 30;
  // Must run after the named scores are set, because it copies each capital's score from its
  // lower-case letter.
  for (int u = 'A'; u <= 'Z'; ++u) t[u] = t[u + 0x20];
  return t;
}

constexpr std::array<unsigned char, 256> kRarity = make_rarity_table();

// Only 'A'-'Z' change; bytes from 0x80 up map to themselves, so case-insensitive matching here is
// limited to ASCII.
constexpr std::array<unsigned char, 256> make_lower_table() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 0x20 : i);
  return t;
}

constexpr std::array<unsigned char, 256> kLower = make_lower_table();

bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// The fold mask that makes (text byte | mask) == b match both cases of a lower-case letter.
unsigned char fold_mask(unsigned char b, bool case_sensitive) {
  // 'K' (0x4B) | 0x20 is 0x6B, 'k'. Other bytes get mask 0, since the same bit would make '['
  // (0x5B) pass for '{' (0x7B).
  return (!case_sensitive && is_lower_letter(b)) ? 0x20 : 0;
}

}  // namespace

unsigned LiteralMatcher::rarity(unsigned char byte) { return kRarity[byte]; }

LiteralMatcher LiteralMatcher::create(std::string needle, bool case_sensitive) {
  LiteralMatcher m;
  m.needle_ = std::move(needle);
  m.case_sensitive_ = case_sensitive;
  const auto* s = reinterpret_cast<const unsigned char*>(m.needle_.data());
  const size_t n = m.needle_.size();
  // The first position of the lowest score wins.
  for (size_t i = 1; i < n; ++i) {
    // The strict comparison keeps the earlier position on a tie. An empty needle never enters the
    // loop, so no byte of it is read.
    if (kRarity[s[i]] < kRarity[s[m.rare_index_]]) m.rare_index_ = i;
  }
  // The second filter byte: the lowest score at any other position, again the first one.
  if (n >= 2) {
    // Starts from a position other than rare_index_, so the two filter bytes never share one. For
    // "size" the scores are 52, 60, 1 and 76: rare_index_ becomes 2 and second_index_ stays 0.
    m.second_index_ = m.rare_index_ == 0 ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
      if (i != m.rare_index_ && kRarity[s[i]] < kRarity[s[m.second_index_]]) m.second_index_ = i;
    }
  }
  // The pair scan needs two distinct positions and a vector level; otherwise find falls back to
  // the single-byte scan.
  m.use_pair_filter_ =
      n >= 2 && platform::best_byte_search_level() != platform::ByteSearchLevel::kScalar;
  return m;
}

std::optional<size_t> LiteralMatcher::find_rare_byte(std::string_view haystack, size_t from) const {
  if (needle_.empty() || from >= haystack.size()) return std::nullopt;
  const char b = needle_[rare_index_];
  const char* begin = haystack.data() + from;
  const char* end = haystack.data() + haystack.size();
  // A nonzero mask means `b` is a lower-case letter, and clearing bit 0x20 gives its capital.
  const char* hit = fold_mask(static_cast<unsigned char>(b), case_sensitive_)
                        ? platform::find_either_byte(begin, end, b, static_cast<char>(b & ~0x20))
                        : platform::find_byte(begin, end, b);
  if (!hit) return std::nullopt;
  return static_cast<size_t>(hit - haystack.data());
}

// Reads needle-length bytes from `at` with no bounds check, so callers must pass only starts where
// the whole needle fits.
bool LiteralMatcher::matches_at(const char* at) const {
  const size_t n = needle_.size();
  if (case_sensitive_) return std::memcmp(at, needle_.data(), n) == 0;
  const auto* h = reinterpret_cast<const unsigned char*>(at);
  const auto* s = reinterpret_cast<const unsigned char*>(needle_.data());
  for (size_t i = 0; i < n; ++i) {
    // Only the text is lowered; a capital left in the needle could never match here.
    if (kLower[h[i]] != s[i]) return false;
  }
  return true;
}

std::optional<size_t> LiteralMatcher::find_by_rare_byte(std::string_view haystack,
                                                        size_t start) const {
  const size_t n = needle_.size();
  const size_t len = haystack.size();
  // `start > len` is tested first so that the unsigned `len - start` cannot wrap around.
  if (n == 0 || start > len || len - start < n) return std::nullopt;
  if (n == 1) return find_rare_byte(haystack, start);
  // `pos` and `last` are offsets of the rare byte, not of the match. For "size" in "a size",
  // rare_index_ is 2, so the scan covers 2 to 4; the "z" at 4 gives the candidate start 2.
  size_t pos = start + rare_index_;
  const size_t last = len - n + rare_index_;
  while (true) {
    const std::optional<size_t> p = find_rare_byte(haystack, pos);
    // A rare byte beyond `last` belongs to a start where the needle would run past the end of the
    // text.
    if (!p || *p > last) return std::nullopt;
    const size_t c = *p - rare_index_;
    if (matches_at(haystack.data() + c)) return c;
    pos = *p + 1;
    if (pos > last) return std::nullopt;
  }
}

std::optional<size_t> LiteralMatcher::find(std::string_view haystack, size_t start) const {
  const size_t n = needle_.size();
  const size_t len = haystack.size();
  if (n == 0 || start > len || len - start < n) return std::nullopt;
  if (n == 1) return find_rare_byte(haystack, start);
  if (!use_pair_filter_) return find_by_rare_byte(haystack, start);
  // Every occurrence has both filter bytes in place, so the first candidate that verifies is
  // the first occurrence.
  const auto b1 = static_cast<unsigned char>(needle_[rare_index_]);
  const auto b2 = static_cast<unsigned char>(needle_[second_index_]);
  const platform::BytePair pair{rare_index_,   b1, fold_mask(b1, case_sensitive_),
                                second_index_, b2, fold_mask(b2, case_sensitive_)};
  const char* const base = haystack.data();
  const char* const end = base + (len - n + 1);  // one past the last possible start
  const char* p = base + start;
  while (p < end) {
    const platform::PairWindow w = platform::find_byte_pair_window(p, end, pair);
    // Bit k stands for a candidate at w.base + k. Taking the lowest set bit first and then
    // clearing it visits the candidates from left to right, which the first-occurrence rule needs.
    for (uint64_t mask = w.mask; mask != 0; mask &= mask - 1) {
      const char* c = w.base + __builtin_ctzll(mask);
      if (matches_at(c)) return static_cast<size_t>(c - base);
    }
    // An empty mask is the scan's sign that no candidate is left before `end`; a window whose
    // candidates all fail moves on to w.next instead.
    if (w.mask == 0) return std::nullopt;
    p = w.next;
  }
  return std::nullopt;
}

uint64_t LiteralMatcher::count(std::string_view haystack, size_t start) const {
  const size_t n = needle_.size();
  uint64_t total = 0;
  if (n < 2 || !use_pair_filter_) {
    // Stepping by the needle length skips overlapping matches. An empty needle also comes this way
    // and counts 0, as find rejects it.
    for (std::optional<size_t> m = find(haystack, start); m; m = find(haystack, *m + n)) ++total;
    return total;
  }
  const size_t len = haystack.size();
  if (start > len || len - start < n) return 0;
  const auto b1 = static_cast<unsigned char>(needle_[rare_index_]);
  const auto b2 = static_cast<unsigned char>(needle_[second_index_]);
  const platform::BytePair pair{rare_index_,   b1, fold_mask(b1, case_sensitive_),
                                second_index_, b2, fold_mask(b2, case_sensitive_)};
  const char* const base = haystack.data();
  const char* const end = base + (len - n + 1);
  const char* p = base + start;
  while (p < end) {
    const platform::PairWindow w = platform::find_byte_pair_window(p, end, pair);
    if (w.mask == 0) break;
    const char* resume = w.next;
    for (uint64_t mask = w.mask; mask != 0;) {
      const char* c = w.base + __builtin_ctzll(mask);
      if (!matches_at(c)) {
        // A failed candidate clears only its own bit, because a real match may start at the very
        // next byte.
        mask &= mask - 1;
        continue;
      }
      ++total;
      // The next match starts at or after this one's end.
      const char* after = c + n;
      // The match runs to the window's end or past it, so the window's other candidates overlap it
      // and the scan restarts at `after`.
      if (after >= w.next) {
        resume = after;
        break;
      }
      // Drops the candidates that overlap the match just counted. For "aa" in "aaaa" with bits 0,
      // 1 and 2 set, the match at 0 clears bits 0 and 1, and the one at 2 brings the total to 2.
      mask &= ~uint64_t{0} << (after - w.base);
    }
    p = resume;
  }
  return total;
}

namespace {

// The line that holds the current match: its number, start offset and end (the offset of its
// LF, or the buffer's end for a last line without LF). Moves forward only.
struct LineCursor {
  std::string_view bytes;
  uint64_t number = 1;
  size_t start = 0;
  size_t end = 0;

  explicit LineCursor(std::string_view b) : bytes(b) { end = lf_from(0); }

  size_t lf_from(size_t from) const {
    const char* lf = platform::find_byte(bytes.data() + from, bytes.data() + bytes.size(), '\n');
    return lf ? static_cast<size_t>(lf - bytes.data()) : bytes.size();
  }

  // Moves to the line whose LF is the first at or after `offset` (offset < bytes.size()).
  // The LFs in [end, offset) each begin one further line: they are counted with one
  // vectorised count, and the last of them, found backwards, gives the new line's start.
  void advance_to(size_t offset) {
    // An offset equal to `end` is the line's own LF and still belongs to this line.
    if (end >= offset) return;
    const char* data = bytes.data();
    number += 1 + platform::count_byte(data + end + 1, data + offset, '\n');
    // Cannot come back null: `end` lies before `offset`, so it is a real LF and inside the
    // searched range.
    const void* last_lf = memrchr(data + end, '\n', offset - end);
    start = static_cast<size_t>(static_cast<const char*>(last_lf) - data) + 1;
    end = lf_from(offset);
  }
};

SnippetMatch make_snippet(const CandidateFile& candidate, std::string_view bytes,
                          const LineCursor& line, uint64_t context_lines) {
  SnippetMatch s;
  s.path = candidate.rel_path;
  s.line = line.number;
  // line.end is the offset of the LF, so the text handed over leaves it out.
  s.snippet = line_text(bytes.substr(line.start, line.end - line.start));
  s.context = context_for_offsets(bytes, line.start, line.number, context_lines);
  return s;
}

}  // namespace

FileSearchOutcome search_file_snippets(const CandidateFile& candidate, std::string_view bytes,
                                       const LiteralMatcher& matcher, uint64_t context_lines) {
  std::optional<size_t> m = matcher.find(bytes, 0);
  if (!m) return NoMatch{};
  const size_t n = matcher.needle().size();
  LineCursor line(bytes);
  line.advance_to(*m);
  Matched out;
  out.file.path = candidate.rel_path;
  out.file.count = 1;
  out.file.first_line = line.number;
  out.snippets.reserve(kMaxSnippetsPerFile);
  out.snippets.push_back(make_snippet(candidate, bytes, line, context_lines));
  uint64_t last_snippet_line = line.number;
  size_t pos = *m + n;
  // Until three snippets exist, follow each match's line; after that only count.
  while (out.snippets.size() < kMaxSnippetsPerFile && (m = matcher.find(bytes, pos))) {
    ++out.file.count;
    pos = *m + n;
    line.advance_to(*m);
    if (line.number != last_snippet_line) {
      out.snippets.push_back(make_snippet(candidate, bytes, line, context_lines));
      last_snippet_line = line.number;
    }
  }
  // `m` still holds a match only if the loop stopped at the quota, since the size test comes first
  // and skips the next find. If find ran dry, `m` is empty and nothing remains to count.
  if (m) out.file.count += matcher.count(bytes, pos);
  return out;
}

// The first match is found separately because its offset gives the first line, 1 plus the LFs
// before it; counting then resumes at that match's end, hence the added 1.
FileSearchOutcome search_file_count_only(const CandidateFile& candidate, std::string_view bytes,
                                         const LiteralMatcher& matcher) {
  const std::optional<size_t> first = matcher.find(bytes, 0);
  if (!first) return NoMatch{};
  return searched_outcome(candidate, 1 + matcher.count(bytes, *first + matcher.needle().size()),
                          1 + platform::count_byte(bytes.data(), bytes.data() + *first, '\n'));
}

}  // namespace kelvane
