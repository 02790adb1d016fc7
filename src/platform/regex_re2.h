// Translation of a parsed dialect tree (regex_syntax.h) into RE2 pattern text, and extraction
// of the literal texts every match must contain.
//
// The emitted text never carries user syntax: characters are written as \x{...} escapes or
// ASCII letters and digits, classes as explicit code-point ranges, counted repetitions that RE2
// would refuse are expanded into copies, and quantifiers keep the dialect's shapes so that RE2
// and the exact matcher (regex_vm.h) report the same leftmost-first spans.
//
// Thread safety: every function is pure; results may be shared by any number of threads. An
// RE2 object itself should be used by one thread at a time for speed (it is safe but slower
// when shared).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex_syntax.h"

namespace kelvane::platform::regex {

// The constructs of a tree that RE2 cannot match exactly everywhere.
struct PatternTraits {
  // \b or \B over Unicode word characters: RE2's ASCII \b is exact on texts that hold no
  // non-ASCII word character.
  bool unicode_word_boundary = false;
  // \b{start} and its family, \< and \>: RE2 has no equivalent; the exact matcher is needed.
  bool special_word_boundary = false;
  // ^ and $ with the m and R flags: exact in RE2 only on texts that hold no CR.
  bool crlf_anchor = false;
};

PatternTraits pattern_traits(const Node& root);

// RE2 text with the same leftmost-first spans as the tree on valid UTF-8 texts, except for the
// limits named in PatternTraits (Unicode \b becomes ASCII \b; CRLF anchors become plain
// multi-line anchors). nullopt when the tree holds a special word boundary.
std::optional<std::string> to_re2_exact(const Node& root);

// RE2 text for finding candidate lines in a whole buffer: it never matches LF, drops every word
// assertion and CRLF anchor, lets ^ and \A match at any line start and $ and \z after optional
// CRs at any line end. Every line (its text with LF and trailing CRs removed) that holds a
// match of the tree holds a match of this text too; the reverse need not hold.
std::string to_re2_relaxed(const Node& root);

// True when the tree has no assertion and no literal or class that can match LF or CR. Then
// the successive matches in a whole buffer are exactly the matches of its lines (a line being
// the text between LFs without its trailing CRs), so a buffer can be counted in one pass.
bool matches_stay_in_lines(const Node& root);

// Options for every RE2 object built from translated text: UTF-8, case-sensitive (folding is
// already in the classes), no captures, no logging, max_mem 64 MiB (below that RE2's DFA runs
// out of memory on large Unicode classes and becomes very slow).
RE2::Options re2_options();

// Literal texts that every non-empty match contains at least one of.
struct Prefilter {
  // Empty: nothing usable was found. Otherwise at most kMaxPrefilterNeedles non-empty texts.
  std::vector<std::string> needles;
  // True: the needles are ASCII-lowercased and must be compared ignoring ASCII case (never
  // set when the needles must be compared byte-exactly). Non-ASCII bytes compare exactly.
  bool ascii_fold = false;
};

inline constexpr size_t kMaxPrefilterNeedles = 16;

// Extracts a prefilter from the tree. Case-insensitive literals arrive as classes such as
// {k, K, U+212A}; the ASCII pair becomes one folded letter and every other member (U+212A,
// U+017F) an alternative needle, so no line that can match is ever missed.
Prefilter extract_prefilter(const Node& root);

// Finds one prefilter needle in a buffer: two rare bytes of the needle (by a fixed ranking of
// byte frequencies in source code) are compared up to 64 positions at a time, ignoring ASCII
// case when folding, and each hit is verified in full. Immutable; shareable by threads.
class NeedleFinder {
 public:
  // `text` is not empty; with `fold` it holds no 'A'-'Z' and is compared ignoring ASCII case.
  NeedleFinder(std::string text, bool fold);

  // Smallest offset >= from where the needle occurs in `buf`, or npos.
  size_t find(std::string_view buf, size_t from) const;

  const std::string& text() const { return text_; }

 private:
  bool matches_at(const char* p) const;

  std::string text_;
  bool fold_ = false;
  size_t first_ = 0;  // offsets of the two anchor bytes (equal for a one-byte needle)
  size_t second_ = 0;
};

}  // namespace kelvane::platform::regex
