// Unicode data for the regular-expression front end and matcher: code-point set algebra,
// simple case-folding closure, Perl classes and Unicode property lookup, all from the tables
// generated from the Unicode Character Database files (ucd_tables.h).
//
// Thread safety: every function is pure or reads tables built once on first use in a
// thread-safe way; all may be called from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/regex_syntax.h"

namespace kelvane::platform::regex {

inline constexpr char32_t kMaxScalar = 0x10FFFF;

// Sorts and merges `set` into canonical form and removes surrogates.
void canonicalize(CodePointSet& set);
// Set algebra over canonical sets; results are canonical.
CodePointSet set_union(const CodePointSet& a, const CodePointSet& b);
CodePointSet set_intersection(const CodePointSet& a, const CodePointSet& b);
CodePointSet set_difference(const CodePointSet& a, const CodePointSet& b);
CodePointSet set_symmetric_difference(const CodePointSet& a, const CodePointSet& b);
// Complement over all Unicode scalar values.
CodePointSet set_complement(const CodePointSet& a);
bool set_contains(const CodePointSet& set, char32_t c);
// True when every member is below U+0080.
bool set_is_ascii(const CodePointSet& set);

// Closes a canonical set under simple case folding (CaseFolding statuses C and S).
void close_over_simple_case(CodePointSet& set);
// Closes a canonical set under ASCII-only case folding (a-z with A-Z).
void close_over_ascii_case(CodePointSet& set);

// Unicode Perl classes: \d (Nd), \s (White_Space), \w (Alphabetic, M, Nd, Pc, Join_Control).
const CodePointSet& unicode_digit_set();
const CodePointSet& unicode_space_set();
const CodePointSet& unicode_word_set();
// Fast membership in unicode_word_set().
bool is_unicode_word_char(char32_t c);

// Capture-name characters: Alphabetic; and Alphabetic or Nd/Nl/No.
bool is_alphabetic(char32_t c);
bool is_alphanumeric(char32_t c);
// The White_Space property (verbose-mode skipping).
bool is_white_space_char(char32_t c);

// Resolves a Unicode class written `\pX` (one_letter, `text` is X) or `\p{text}`. On
// success stores the set (not yet folded) in `out` and sets `negated` when the query
// itself asks for the complement (`!=`); on failure returns false and sets `error`.
bool resolve_unicode_class(std::string_view text, bool one_letter, CodePointSet& out, bool& negated,
                           std::string& error);

}  // namespace kelvane::platform::regex
