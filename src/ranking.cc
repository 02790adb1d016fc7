/*
 * Turns a search pattern and the paths and lines it matched into keys that order the results,
 * where smaller values rank first. RankingContext::create splits the pattern once;
 * path_rank_prefix then classifies a path and scores it against that context, and the key builders
 * add line, count and path fields. SnippetKey is the compact form: the keys of one file share a
 * reference-counted SnippetSource, compare_snippet_keys orders them and keep_leading_keys trims
 * them. The path functions work in thread-local scratch strings, so a view into one holds only
 * until the next call that fills it.
 */
#include "ranking.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "platform/unicode.h"

namespace kelvane {

namespace {

using platform::ascii_lower;

// Takes a code point so that decoded scalars and single bytes can share it. A byte of a multi-byte
// UTF-8 sequence is 0x80 or more and so counts as neither letter nor digit.
constexpr bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// An empty needle is found in every haystack, so relevance_of_lowered has to deal with an empty
// pattern before it gets here.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Length of the compact form of `text` (its ASCII letters and digits).
size_t compact_form_length(std::string_view text) {
  // Has to count by the same test append_compact copies by, because the result is used to cut
  // pieces out of a compact text.
  size_t n = 0;
  for (char c : text) n += is_ascii_alnum(static_cast<unsigned char>(c)) ? 1 : 0;
  return n;
}

// Calls `f` on every "/"-separated piece of `text` (empty pieces included); stops early and
// returns true as soon as `f` does.
template <class F>
bool any_segment(std::string_view text, F&& f) {
  // "a//b" yields "a", "" and "b", and an empty text yields one empty piece, so `f` runs at least
  // once.
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    const std::string_view piece = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (f(piece)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// A path ending in "/" has an empty last segment.
std::string_view last_segment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name up to, not including, its last "."; the whole name when it has none.
std::string_view stem_of(std::string_view name) {
  // "a.test.js" gives "a.test", which is what lets the ".test" and ".spec" suffix checks work; a
  // name whose only "." comes first gives an empty stem.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The match is exact and the tables are in lower case, so `text` must be lowered first.
template <size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& table) {
  for (std::string_view entry : table) {
    if (entry.size() == text.size() && entry == text) return true;
  }
  return false;
}

// Compared with whole path pieces, so "tests/a.py" matches and "mytests/a.py" does not.
constexpr std::array<std::string_view, 5> kTestDirectoryNames = {"__tests__", "tests", "specs",
                                                                 "test", "spec"};

constexpr std::array<std::string_view, 30> kSourceExtensions = {
    "c",   "h",   "py",   "rs",   "go",   "js",   "ts",   "kt",   "cc",    "cs",
    "rb",  "sh",  "md",   "pyi",  "jsx",  "tsx",  "cpp",  "hpp",  "php",   "zsh",
    "yml", "rst", "java", "bash", "fish", "toml", "yaml", "json", "swift", "scala"};

constexpr std::array<std::string_view, 9> kGeneratedDirectoryNames = {
    "vendor",      "vendors",     "htmlcov",       "coverage",     "generated",
    "third_party", "third-party", "site-packages", "dist-packages"};

// Compared with whole pattern terms by has_testing_word; a hit there lifts the penalty on test
// paths.
constexpr std::array<std::string_view, 12> kTestingWords = {
    "test",   "spec",   "mock",    "tests",   "specs",    "mocks",
    "assert", "pytest", "testing", "fixture", "fixtures", "unittest"};

// The entries are lower case and end in a space, which keeps "classify(x)" from matching "class ".
// Modifiers are spelled out because the line has to start with the whole entry.
constexpr std::array<std::string_view, 55> kDefinitionPrefixes = {"def ",
                                                                  "async def ",
                                                                  "class ",
                                                                  "fn ",
                                                                  "pub fn ",
                                                                  "pub(crate) fn ",
                                                                  "pub(super) fn ",
                                                                  "async fn ",
                                                                  "pub async fn ",
                                                                  "pub(crate) async fn ",
                                                                  "pub(super) async fn ",
                                                                  "unsafe fn ",
                                                                  "pub unsafe fn ",
                                                                  "pub(crate) unsafe fn ",
                                                                  "function ",
                                                                  "export function ",
                                                                  "export async function ",
                                                                  "export default function ",
                                                                  "export default async function ",
                                                                  "export class ",
                                                                  "export default class ",
                                                                  "const ",
                                                                  "pub const ",
                                                                  "pub(crate) const ",
                                                                  "pub(super) const ",
                                                                  "static ",
                                                                  "pub static ",
                                                                  "pub(crate) static ",
                                                                  "pub(super) static ",
                                                                  "let ",
                                                                  "export const ",
                                                                  "export let ",
                                                                  "export var ",
                                                                  "var ",
                                                                  "type ",
                                                                  "pub type ",
                                                                  "pub(crate) type ",
                                                                  "pub(super) type ",
                                                                  "export type ",
                                                                  "interface ",
                                                                  "export interface ",
                                                                  "struct ",
                                                                  "pub struct ",
                                                                  "pub(crate) struct ",
                                                                  "pub(super) struct ",
                                                                  "enum ",
                                                                  "pub enum ",
                                                                  "pub(crate) enum ",
                                                                  "pub(super) enum ",
                                                                  "trait ",
                                                                  "pub trait ",
                                                                  "pub(crate) trait ",
                                                                  "pub(super) trait ",
                                                                  "export enum ",
                                                                  "impl "};

// Evaluated at compile time to size the buffer in is_definition_line, so a longer entry in the
// table enlarges the buffer by itself. The longest now is "export default async function " with 30
// bytes.
constexpr size_t longest_prefix() {
  size_t n = 0;
  for (std::string_view p : kDefinitionPrefixes) n = std::max(n, p.size());
  return n;
}
constexpr size_t kLongestDefinitionPrefix = longest_prefix();

// Scratch texts reused by every key computed on a thread, so a key costs no allocation beyond
// the path copy it keeps.
std::string& scratch_lowered() {
  // The lowered, slashed and compact texts need separate strings: a compact text is built from a
  // lowered or slashed one that is still being read.
  thread_local std::string text;
  return text;
}
std::string& scratch_slashed() {
  thread_local std::string text;
  return text;
}
std::string& scratch_compact() {
  thread_local std::string text;
  return text;
}

// Assigning into `out` reuses its capacity, so a warmed-up scratch string rarely allocates.
void assign_ascii_lower(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) c = ascii_lower(c);
}

// Appends without clearing, so callers that reuse a scratch string clear it first. "my_File-2.cc"
// adds "myfile2cc".
void append_compact(std::string_view text, std::string& out) {
  for (char c : text) {
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out.push_back(ascii_lower(c));
  }
}

bool lowered_is_test(std::string_view lowered) {
  // The file name is one of the pieces too, so a file named just "test" also counts.
  if (any_segment(lowered, [](std::string_view s) { return is_one_of(s, kTestDirectoryNames); })) {
    return true;
  }
  const std::string_view stem = stem_of(last_segment(lowered));
  // The affixes below are all five bytes long, so a shorter stem cannot match.
  if (stem.size() < 5) return false;
  return stem.starts_with("test_") || stem.ends_with("_test") || stem.ends_with(".test") ||
         stem.ends_with(".spec");
}

bool lowered_is_generated(std::string_view lowered) {
  const std::string_view name = last_segment(lowered);
  if (name.ends_with(".min.js") || name.ends_with(".map")) return true;
  return any_segment(lowered,
                     [](std::string_view s) { return is_one_of(s, kGeneratedDirectoryNames); });
}

// Source extension test on a name already in ASCII lower case.
bool lowered_name_is_source(std::string_view name) {
  const size_t dot = name.rfind('.');
  // No extension when there is no ".", when the only "." starts the name, and for "..".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  // A name ending in "." has an empty extension, which is not in the table.
  return is_one_of(name.substr(dot + 1), kSourceExtensions);
}

// Relevance of a path given as L: "/" separators (backslashes already replaced), ASCII lower
// case.
int32_t relevance_of_lowered(std::string_view lowered, const RankingContext& context) {
  // The checks run from the strongest match to the weakest and the first hit decides. For the
  // pattern "rank", "src/rank.cc" scores 0, "src/ranking.cc" 5, "src/prerank.cc" 10, "ranks/a.cc"
  // 15 and "my_rank/a.cc" 20.
  const std::string_view q = context.pattern_lower;
  if (q.empty()) return 50;
  const size_t last_slash = lowered.rfind('/');
  const bool has_dirs = last_slash != std::string_view::npos;
  const size_t name_start = has_dirs ? last_slash + 1 : 0;
  const std::string_view name = lowered.substr(name_start);
  const std::string_view stem = stem_of(name);

  // Stem and name are both tried so that a pattern with or without the extension can match
  // exactly.
  if (stem == q || name == q) return 0;
  if (stem.starts_with(q) || name.starts_with(q)) return 5;
  if (contains(stem, q) || contains(name, q)) return 10;
  if (has_dirs) {
    const std::string_view dirs = lowered.substr(0, last_slash);
    if (any_segment(dirs, [q](std::string_view d) { return d.starts_with(q); })) return 15;
    if (any_segment(dirs, [q](std::string_view d) { return contains(d, q); })) return 20;
  }
  // Reached by a pattern that spans a separator: "src/ra" lies in no single piece of
  // "lib/src/ra.cc" but does occur in the whole path.
  if (contains(lowered, q)) return 30;

  // Second attempt with punctuation ignored: "ranking_context" is not in "rankingcontext.h", but
  // its compact form equals the compact stem and scores 0. The compact pattern is empty unless the
  // pattern was identifier-like, and the size test then skips this block.
  const std::string_view c = context.compact_pattern;
  if (c.size() >= 2) {
    std::string& compact = scratch_compact();
    compact.clear();
    append_compact(name, compact);
    const std::string_view compact_name = compact;
    // The stem is the front of the name and compacting only drops characters, so the compact stem
    // is the front of the compact name and needs no second buffer.
    const std::string_view compact_stem = compact_name.substr(0, compact_form_length(stem));
    if (compact_stem == c || compact_name == c) return 0;
    if (compact_stem.starts_with(c) || compact_name.starts_with(c)) return 5;
    if (contains(compact_stem, c) || contains(compact_name, c)) return 10;
  }
  // This call refills the compact scratch, so views into it must not be used afterwards. `lowered`
  // and `stem` point into another string and stay valid.
  return term_path_relevance(lowered, stem, context.terms);
}

}  // namespace

bool is_test_path(std::string_view path) {
  std::string& lowered = scratch_lowered();
  assign_ascii_lower(path, lowered);
  return lowered_is_test(lowered);
}

// Only the last segment is lowered, since directories have no say in the extension test.
bool is_source_path(std::string_view path) {
  std::string& lowered = scratch_lowered();
  assign_ascii_lower(last_segment(path), lowered);
  return lowered_name_is_source(lowered);
}

bool is_generated_path(std::string_view path) {
  std::string& lowered = scratch_lowered();
  assign_ascii_lower(path, lowered);
  return lowered_is_generated(lowered);
}

// Keeps terms distinct and in order of first appearance. Terms under two bytes are dropped, which
// also lets create() flush an empty word without checking.
void push_unique(std::vector<std::string>& terms, std::string term) {
  if (term.size() < 2) return;
  if (std::find(terms.begin(), terms.end(), term) != terms.end()) return;
  terms.push_back(std::move(term));
}

// Same result as append_compact, but in a string of its own that the context can keep. The input
// size is an upper bound, so the one reservation is enough.
std::string compact_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out.push_back(ascii_lower(c));
  }
  return out;
}

// True for an empty text as well; its compact form is empty, so create() then adds no term and
// leaves the compact pattern empty.
bool is_identifier_like(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

bool has_testing_word(const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(),
                     [](const std::string& t) { return is_one_of(t, kTestingWords); });
}

// Splits the pattern into lower-case terms at separators, escapes and camel-case boundaries, then
// adds the joined form. "HTTPServer_v2" gives "http", "server", "v2" and "httpserverv2".
RankingContext RankingContext::create(std::string_view pattern) {
  RankingContext ctx;

  // Decode once into scalar values; an invalid sequence becomes U+FFFD (a separator).
  std::vector<char32_t> chars;
  chars.reserve(pattern.size());
  // decode_next advances `i` by at least one byte even on invalid input, so the loop ends.
  for (size_t i = 0; i < pattern.size();) chars.push_back(platform::decode_next(pattern, i));

  std::string current;
  // A moved-from string has an unspecified value, so it is cleared before the next word is
  // collected.
  auto flush = [&] {
    push_unique(ctx.terms, std::move(current));
    current.clear();
  };
  const size_t n = chars.size();
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = chars[i];
    // An escape ends the word and its letter is not text to search for: "\bfoo" gives the term
    // "foo", not "bfoo". A backslash at the very end has nothing to skip.
    if (c == '\\') {
      flush();
      if (i + 1 < n) {
        ++i;  // the escaped character
        // After a closed class `i` rests on the "}", which the loop increment then steps past.
        // When the brace is missing, `i` reaches n and the outer loop ends.
        if ((chars[i] == 'p' || chars[i] == 'P') && i + 1 < n && chars[i + 1] == '{') {
          // A property class such as \p{Lu}: skip through the closing brace (or to the end).
          ++i;
          while (i < n && chars[i] != '}') ++i;
        }
      }
    } else if (is_ascii_alnum(c)) {
      // Letters are appended one per iteration and other characters flush, so a non-empty
      // `current` means chars[i - 1] is the character just added to it.
      if (is_ascii_upper(c) && i > 0 && !current.empty()) {
        const char32_t prev = chars[i - 1];
        const bool after_lower_or_digit = is_ascii_lower(prev) || is_ascii_digit(prev);
        // In "HTTPServer" the "S" follows a capital and precedes a lower-case letter, so it starts
        // a new word; the capitals before it stay together as "http".
        const bool ends_acronym = is_ascii_upper(prev) && i + 1 < n && is_ascii_lower(chars[i + 1]);
        if (after_lower_or_digit || ends_acronym) flush();
      }
      current.push_back(ascii_lower(static_cast<char>(c)));
    } else {
      flush();
    }
  }
  flush();

  const bool identifier_like = is_identifier_like(pattern);
  // Added before the testing-word check so that the joined form can match there too. For a pattern
  // of one plain word it equals the term already present, and push_unique drops it.
  if (identifier_like) push_unique(ctx.terms, compact_form(pattern));
  ctx.mentions_tests = has_testing_word(ctx.terms);
  if (identifier_like) ctx.compact_pattern = compact_form(pattern);
  ctx.pattern_lower = to_ascii_lower(pattern);
  return ctx;
}

// Scores by how many terms occur in the stem, the directories and the whole path, for paths that
// the full pattern did not match. `lowered_path` must be lower case with "/" separators, and
// `stem` must be the stem of its last segment; otherwise the compact pieces are cut in the wrong
// place.
int32_t term_path_relevance(std::string_view lowered_path, std::string_view stem,
                            const std::vector<std::string>& terms) {
  const size_t total = terms.size();
  if (total == 0) return 50;

  // The directory text: every segment but the last, joined with "/", which is L up to its
  // last "/". The compact forms of the directory text and of the stem are pieces of the
  // compact form of L, since compacting only drops characters.
  const size_t last_slash = lowered_path.rfind('/');
  const std::string_view dir_text = last_slash == std::string_view::npos
                                        ? std::string_view()
                                        : lowered_path.substr(0, last_slash);
  std::string& compact = scratch_compact();
  compact.clear();
  append_compact(lowered_path, compact);
  const std::string_view compact_path = compact;
  // For "src/my_dir/file_name.cc" the compact path is "srcmydirfilenamecc". The directories take
  // its first 8 characters and the stem the next 8, "filename".
  const size_t compact_dir_length = compact_form_length(dir_text);
  const std::string_view compact_dir = compact_path.substr(0, compact_dir_length);
  const std::string_view compact_stem =
      compact_path.substr(compact_dir_length, compact_form_length(stem));

  size_t in_base = 0;
  size_t in_dir = 0;
  size_t in_path = 0;
  // The plain text and its compact form are both tried, so the term "filename" also finds
  // "file_name". A term counts once per area however often it occurs there.
  for (const std::string& term : terms) {
    if (contains(stem, term) || contains(compact_stem, term)) ++in_base;
    if (contains(dir_text, term) || contains(compact_dir, term)) ++in_dir;
    if (contains(lowered_path, term) || contains(compact_path, term)) ++in_path;
  }
  // The order of these tests sets the precedence. With two terms, one found only in the stem and
  // the other only in a directory, neither area is complete but the path holds both, giving 18
  // rather than 22.
  if (in_base == total) return 8;
  if (in_base >= 2) return 12;
  if (in_dir == total) return 15;
  if (in_path == total) return 18;
  if (in_base == 1) return 22;
  if (in_dir >= 1) return 26;
  if (in_path >= 1) return 35;
  return 50;
}

// Converts separators while lowering, which gives relevance_of_lowered the form it requires.
int32_t path_relevance_with_context(std::string_view path, const RankingContext& context) {
  std::string& slashed = scratch_slashed();
  slashed.assign(path);
  for (char& c : slashed) c = (c == '\\') ? '/' : ascii_lower(c);
  return relevance_of_lowered(slashed, context);
}

bool is_definition_line(std::string_view snippet) {
  // White space is skipped by code point, so non-ASCII spaces count too. Decoding moves `next` and
  // leaves `start` on the first other character; invalid bytes decode to U+FFFD, which is not
  // white space, and stop the scan.
  size_t start = 0;
  while (start < snippet.size()) {
    size_t next = start;
    if (!platform::is_white_space(platform::decode_next(snippet, next))) break;
    start = next;
  }
  // Only the first bytes can meet a prefix; lower just those.
  const std::string_view rest = snippet.substr(start);
  // Cutting the line at the longest prefix cannot lose a match. A shorter line fills only part of
  // the buffer, and the view over `head_size` bytes keeps the zero padding out of the comparison.
  std::array<char, kLongestDefinitionPrefix> head{};
  const size_t head_size = std::min(rest.size(), head.size());
  for (size_t i = 0; i < head_size; ++i) head[i] = ascii_lower(rest[i]);
  const std::string_view lowered(head.data(), head_size);
  return std::any_of(kDefinitionPrefixes.begin(), kDefinitionPrefixes.end(),
                     [lowered](std::string_view p) { return lowered.starts_with(p); });
}

namespace {

// Starts from the first entry, so the table must not be empty.
template <size_t N>
constexpr size_t shortest(const std::array<std::string_view, N>& table) {
  size_t n = table[0].size();
  for (std::string_view e : table) n = std::min(n, e.size());
  return n;
}
template <size_t N>
constexpr size_t longest(const std::array<std::string_view, N>& table) {
  size_t n = 0;
  for (std::string_view e : table) n = std::max(n, e.size());
  return n;
}
// Pieces outside these lengths match neither the test nor the generated directory names.
constexpr size_t kShortestClassName =
    std::min(shortest(kTestDirectoryNames), shortest(kGeneratedDirectoryNames));
// With the current tables the two bounds are 4 ("test") and 13 ("site-packages"); both follow the
// tables when names are added.
constexpr size_t kLongestClassName =
    std::max(longest(kTestDirectoryNames), longest(kGeneratedDirectoryNames));

// Lowers `path` into `out` and classifies it in the same pass: every "/"-separated piece is
// checked against the test and generated directory names as it ends. Gives what
// lowered_is_test and lowered_is_generated give on the lowered text.
void lower_and_classify(std::string_view path, std::string& out, bool& generated, bool& test) {
  // `path` must not point into `out`, which is resized and overwritten here. The data pointer is
  // taken after the resize because resizing may move the buffer.
  out.resize(path.size());
  char* const lowered = out.data();
  bool test_piece = false;
  bool generated_piece = false;
  size_t start = 0;
  const size_t n = path.size();
  // Runs one step past the last byte so that the final piece, which no "/" ends, is checked as
  // well. An empty path gives one empty piece and leaves the loop.
  for (size_t i = 0;; ++i) {
    if (i == n || path[i] == '/') {
      // The piece is read from the output, where its bytes are already lowered, so it can be
      // compared with the lower-case tables directly.
      const std::string_view piece(lowered + start, i - start);
      if (piece.size() >= kShortestClassName && piece.size() <= kLongestClassName) {
        test_piece = test_piece || is_one_of(piece, kTestDirectoryNames);
        generated_piece = generated_piece || is_one_of(piece, kGeneratedDirectoryNames);
      }
      if (i == n) break;
      lowered[i] = '/';
      start = i + 1;
      continue;
    }
    lowered[i] = ascii_lower(path[i]);
  }
  const std::string_view text(lowered, n);
  const std::string_view name = last_segment(text);
  generated = generated_piece || name.ends_with(".min.js") || name.ends_with(".map");
  if (test_piece) {
    test = true;
  } else {
    const std::string_view stem = stem_of(name);
    test = stem.size() >= 5 && (stem.starts_with("test_") || stem.ends_with("_test") ||
                                stem.ends_with(".test") || stem.ends_with(".spec"));
  }
}

}  // namespace

// Computes the four leading fields of a key. With a pattern that mentions no tests,
// "docs/tests/a.txt" gets 0 for generated, 5 for not being source and 5 for being a test, followed
// by its relevance.
PathRankPrefix path_rank_prefix(const RankingContext& context, std::string_view path) {
  std::string& lowered = scratch_lowered();
  bool generated = false;
  bool test = false;
  lower_and_classify(path, lowered, generated, test);
  const bool source = lowered_name_is_source(last_segment(lowered));
  int32_t relevance;
  // Relevance needs "/" separators. Without a backslash the text lowered above already has that
  // form and is reused; otherwise a converted copy is made from the original path.
  if (lowered.find('\\') == std::string::npos) {
    relevance = relevance_of_lowered(lowered, context);
  } else {
    relevance = path_relevance_with_context(path, context);
  }
  // The test penalty is waived when the pattern itself contains a testing word, so that looking
  // for tests does not push them down.
  return {generated ? 10 : 0, source ? 0 : 5, (test && !context.mentions_tests) ? 5 : 0, relevance};
}

// Lists the fields in the order in which compare_snippet_keys weighs them. A definition line gets
// -10 so that it sorts before a line with 0.
SnippetSortKey RankingContext::snippet_sort_key(const SnippetMatch& snippet) const {
  const PathRankPrefix common = path_rank_prefix(*this, snippet.path);
  return {common.generated_penalty,
          common.non_source_penalty,
          common.test_penalty,
          common.relevance,
          is_definition_line(snippet.snippet) ? -10 : 0,
          snippet.line,
          snippet.path.size(),
          snippet.path};
}

// The count is capped at 20, so files with 20 and with 500 matches get the same value.
FileSortKey file_sort_key(const RankingContext& context, const FileMatch& file) {
  const PathRankPrefix common = path_rank_prefix(context, file.path);
  return {common.generated_penalty,
          common.non_source_penalty,
          common.test_penalty,
          common.relevance,
          std::min<uint64_t>(file.count, 20),
          file.first_line,
          file.path.size(),
          file.path};
}

// One allocation per matching file: the header, then the full path's bytes, then the relative
// path's bytes unless they are the full path's tail.
struct SnippetSource {
  uint64_t penalties;           // generated penalty, non-source penalty (order-preserving)
  uint64_t test_and_relevance;  // test penalty, relevance (the same)
  FileStamp stamp;
  // Number of keys still pointing here. It is a plain integer, so keys of one file must not be
  // destroyed on different threads at once without synchronisation.
  uint32_t refs;
  uint32_t full_length;
  // Either full_length - rel_length, when the relative path is the tail of the full one, or
  // full_length, when its bytes follow separately.
  uint32_t rel_offset;  // from the start of the bytes
  uint32_t rel_length;

  // The text begins right behind the header, so this works only for an object placed in the larger
  // block that make_source allocates.
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Flipping the sign bit makes unsigned comparison follow signed order: -10 becomes 0x7FFFFFF6, 0
// becomes 0x80000000 and 5 becomes 0x80000005.
constexpr uint64_t order_bits(int32_t value) {
  return static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u);
}

// Indexed by the codes kept in SnippetKey::bits_, so the positions here must agree with kind_code
// and match_kind_code.
constexpr std::string_view kKinds[2] = {{}, kKindFile};
constexpr std::string_view kMatchKinds[4] = {
    {}, kMatchKindContent, kMatchKindPath, kMatchKindContentAndPath};

// One bit holds the kind, so whatever non-empty text comes in reads back as kKindFile.
uint64_t kind_code(std::string_view kind) { return kind.empty() ? 0 : 1; }

// A text outside the table gets code 0 and reads back as empty.
uint64_t match_kind_code(std::string_view match_kind) {
  for (uint64_t k = 1; k < 4; ++k) {
    if (match_kind == kMatchKinds[k]) return k;
  }
  return 0;
}

// Puts header and path text in one block and computes the rank prefix once for all keys of the
// file. `refs` must be the number of keys that will be made to point at it.
SnippetSource* make_source(const RankingContext& context, std::string_view rel_path,
                           std::string_view full_path, const FileStamp& stamp, uint32_t refs) {
  // For "/repo/src/a.cc" and "src/a.cc" the relative path is the last 8 of 14 bytes, so it is
  // stored as offset 6 with no second copy.
  const bool rel_is_tail =
      full_path.size() > rel_path.size() &&
      full_path.compare(full_path.size() - rel_path.size(), rel_path.size(), rel_path) == 0;
  const size_t bytes = full_path.size() + (rel_is_tail ? 0 : rel_path.size());
  void* memory = ::operator new(sizeof(SnippetSource) + bytes);
  auto* source = new (memory) SnippetSource;
  const PathRankPrefix prefix = path_rank_prefix(context, rel_path);
  // The weightier penalty goes in the upper half, so one 64-bit comparison orders by it first and
  // by the other on a tie. Penalties 0 and 5 give 0x8000000080000005.
  source->penalties =
      order_bits(prefix.generated_penalty) << 32 | order_bits(prefix.non_source_penalty);
  source->test_and_relevance = order_bits(prefix.test_penalty) << 32 | order_bits(prefix.relevance);
  source->stamp = stamp;
  source->refs = refs;
  source->full_length = static_cast<uint32_t>(full_path.size());
  source->rel_length = static_cast<uint32_t>(rel_path.size());
  // A path-only record has no full path (its view may hold no pointer at all).
  if (!full_path.empty()) std::memcpy(source->bytes(), full_path.data(), full_path.size());
  if (rel_is_tail) {
    source->rel_offset = static_cast<uint32_t>(full_path.size() - rel_path.size());
  } else {
    source->rel_offset = static_cast<uint32_t>(full_path.size());
    if (!rel_path.empty()) {
      std::memcpy(source->bytes() + full_path.size(), rel_path.data(), rel_path.size());
    }
  }
  return source;
}

// Accepts null, which is what a moved-from key holds. The block came from a raw operator new, so
// the destructor is called by hand before the memory is returned.
void release(SnippetSource* source) {
  if (source != nullptr && --source->refs == 0) {
    source->~SnippetSource();
    ::operator delete(source);
  }
}

}  // namespace

SnippetKey& SnippetKey::operator=(SnippetKey&& other) noexcept {
  // Without this check, self-assignment could free the source and then keep pointing at it.
  if (this != &other) {
    release(source_);
    source_ = other.source_;
    bits_ = other.bits_;
    other.source_ = nullptr;
  }
  return *this;
}

SnippetKey::~SnippetKey() { release(source_); }

// The views and references from these accessors point into the shared block and last only while
// some key of that file is alive. A moved-from key has no source and must not be asked.
std::string_view SnippetKey::path() const {
  return {source_->bytes() + source_->rel_offset, source_->rel_length};
}

std::string_view SnippetKey::full_path() const { return {source_->bytes(), source_->full_length}; }

const FileStamp& SnippetKey::stamp() const { return source_->stamp; }

std::string_view SnippetKey::kind() const { return kKinds[(bits_ >> 1) & 1]; }

std::string_view SnippetKey::match_kind() const { return kMatchKinds[(bits_ >> 2) & 3]; }

void append_snippet_keys(const RankingContext& context, std::string_view rel_path,
                         std::string_view full_path, const FileStamp& stamp,
                         const std::vector<SnippetMatch>& snippets, std::vector<SnippetKey>& keys) {
  // Without a snippet there would be no key to release the source, so none is created.
  if (snippets.empty()) return;
  // The count is set in full up front, so the loop below must make exactly one key per snippet and
  // does not touch `refs`.
  SnippetSource* source =
      make_source(context, rel_path, full_path, stamp, static_cast<uint32_t>(snippets.size()));
  for (const SnippetMatch& s : snippets) {
    SnippetKey key;
    key.source_ = source;
    key.bits_ = s.line << 8 | match_kind_code(s.match_kind) << 2 | kind_code(s.kind) << 1 |
                (is_definition_line(s.snippet) ? 1 : 0);
    keys.push_back(std::move(key));
  }
}

// Returns -1, 0 or 1, with the better key first. Both keys must still hold a source.
int compare_snippet_keys(const SnippetKey& a, const SnippetKey& b) {
  const SnippetSource& sa = *a.source_;
  const SnippetSource& sb = *b.source_;
  if (sa.penalties != sb.penalties) return sa.penalties < sb.penalties ? -1 : 1;
  if (sa.test_and_relevance != sb.test_and_relevance) {
    return sa.test_and_relevance < sb.test_and_relevance ? -1 : 1;
  }
  // A definition line ranks first.
  if (a.definition() != b.definition()) return a.definition() ? -1 : 1;
  if (a.line() != b.line()) return a.line() < b.line() ? -1 : 1;
  // Shorter paths come first, and equal lengths from here on let memcmp compare the full text of
  // both.
  if (sa.rel_length != sb.rel_length) return sa.rel_length < sb.rel_length ? -1 : 1;
  // Keys of one file share their path, so the byte comparison can be skipped.
  if (&sa == &sb) return 0;
  const int c = std::memcmp(a.path().data(), b.path().data(), sa.rel_length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Keeps the best `keep` keys plus those tied with the last of them, and adds the number dropped to
// `omitted`. With keep 2 and ranks 1, 3, 3, 5 it keeps three and omits one. The kept keys are not
// left in sorted order.
void keep_leading_keys(std::vector<SnippetKey>& keys, uint64_t keep, RecordTally& omitted) {
  if (keys.size() <= keep) return;
  // Handled apart because the code below needs at least one kept key to serve as the weakest.
  if (keep == 0) {
    omitted.snippets += keys.size();
    keys.clear();
    return;
  }
  auto less = [](const SnippetKey& x, const SnippetKey& y) {
    return compare_snippet_keys(x, y) < 0;
  };
  const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(keep);
  // Moves the best `keep` keys to the front in linear time without sorting them, which is why the
  // weakest has to be searched for next. The size check above guarantees that `nth` is a real
  // element.
  std::nth_element(keys.begin(), nth, keys.end(), less);
  // Points before `nth`, so the partition below, which moves only later keys, leaves it in place
  // while comparing against it.
  const auto weakest = std::max_element(keys.begin(), nth, less);
  // The keys after `nth` rank at or after the weakest kept one; those tied with it stay.
  const auto rest = std::partition(
      nth, keys.end(), [&](const SnippetKey& k) { return compare_snippet_keys(k, *weakest) == 0; });
  // Counted before the erase, which shortens the vector and drops the removed keys' hold on their
  // sources.
  omitted.snippets += static_cast<uint64_t>(keys.end() - rest);
  keys.erase(rest, keys.end());
}

}  // namespace kelvane
