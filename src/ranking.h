// Ranking: classification of result paths, relevance of a path to the query, and the sort keys
// of files and snippets. Everything here is pure; a const RankingContext may be shared by any
// number of threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace kelvane {

// True when some "/"-separated segment of the ASCII-lowercased path is a test directory name
// ("__tests__", "tests", "specs", "test", "spec"), or the stem of its name (at least 5 bytes)
// begins with "test_" or ends with "_test", ".test" or ".spec".
bool is_test_path(std::string_view path);

// True when the name's extension, ASCII-lowercased, is one of the 30 source extensions.
bool is_source_path(std::string_view path);

// True for a minified script or source map (".min.js", ".map"), or a path with a segment naming
// a generated, dependency or coverage directory ("vendor", "site-packages", ...).
bool is_generated_path(std::string_view path);

// The file sort key: compared element by element, smaller first.
struct FileSortKey {
  int32_t generated_penalty = 0;   // 10 for a generated path
  int32_t non_source_penalty = 0;  // 5 unless a source path
  int32_t test_penalty = 0;        // 5 for a test path when the query does not mention tests
  int32_t relevance = 0;           // path_relevance_with_context, 0 (best) to 50
  uint64_t capped_count = 0;       // min(count, 20)
  uint64_t first_line = 0;
  uint64_t path_length = 0;
  std::string path;  // owned copy, so records may be moved while sorting

  auto operator<=>(const FileSortKey&) const = default;
};

// The snippet sort key: compared element by element, smaller first.
struct SnippetSortKey {
  int32_t generated_penalty = 0;
  int32_t non_source_penalty = 0;
  int32_t test_penalty = 0;
  int32_t relevance = 0;
  int32_t definition_bonus = 0;  // -10 for a definition line
  uint64_t line = 0;
  uint64_t path_length = 0;
  std::string path;

  auto operator<=>(const SnippetSortKey&) const = default;
};

// The query as the ranking sees it. Built once per search from the pattern exactly as typed;
// read-only afterwards.
struct RankingContext {
  std::string pattern_lower;       // the pattern, ASCII-lowercased
  std::vector<std::string> terms;  // query terms: each >= 2 bytes, unique, in order found
  std::string compact_pattern;     // compact form when the pattern is identifier-like
  bool mentions_tests = false;     // some term is a testing word

  // Splits the pattern into terms (camel case, digits, separators, regex escapes) and fills
  // every field. Never fails.
  static RankingContext create(std::string_view pattern);

  // The sort key of one snippet record; computed once per record.
  SnippetSortKey snippet_sort_key(const SnippetMatch& snippet) const;

  // The smallest relevance any path can have for this query: 50 for an empty pattern (every
  // path then scores 50), otherwise 0.
  int32_t least_relevance() const { return pattern_lower.empty() ? 50 : 0; }
};

// Appends `term` to `terms` when it is at least 2 bytes long and not already present.
void push_unique(std::vector<std::string>& terms, std::string term);

// The ASCII letters and digits of `text`, in order, ASCII-lowercased.
std::string compact_form(std::string_view text);

// True when every character is an ASCII letter, digit, ".", "_" or "-" (the empty text too).
bool is_identifier_like(std::string_view text);

// True when some entry of `terms` is one of the 12 testing words ("test", "mock", ...).
bool has_testing_word(const std::vector<std::string>& terms);

// How well `path` fits the query: 0 (best) to 50 (worst).
int32_t path_relevance_with_context(std::string_view path, const RankingContext& context);

// The term score (8, 12, 15, 18, 22, 26, 35 or 50) of a path: `lowered_path` is the path with
// "/" separators in ASCII lower case (its "/" pieces are the segments, all but the last the
// directories), `stem` its name's stem (a piece of `lowered_path`).
int32_t term_path_relevance(std::string_view lowered_path, std::string_view stem,
                            const std::vector<std::string>& terms);

// True when the line, without its leading Unicode White_Space and ASCII-lowercased, begins with
// one of the 55 definition prefixes ("def ", "class ", "pub fn ", "export const ", ...).
bool is_definition_line(std::string_view snippet);

// The sort key of one file record; computed once per record.
FileSortKey file_sort_key(const RankingContext& context, const FileMatch& file);

// The four leading elements that the file and the snippet sort keys share, computed from the
// record's path alone (the keys above hold exactly these values). Uses per-thread scratch
// texts: any thread may call it, with a context shared read-only.
struct PathRankPrefix {
  int32_t generated_penalty = 0;
  int32_t non_source_penalty = 0;
  int32_t test_penalty = 0;
  int32_t relevance = 0;
};
PathRankPrefix path_rank_prefix(const RankingContext& context, std::string_view path);

// Lean snippet records: what ranking needs of a snippet record (its sort key) and where its
// file is, in place of the whole record with its texts. A search whose page lies deep in the
// ranked snippets gathers these and rebuilds only the page's records at the end, so records
// ranked before the page cost a few dozen bytes each.

// One matching file's ranking data and paths, shared by the keys of its snippets. Opaque.
struct SnippetSource;

// The sort key of one snippet record: its file, line, definition flag, kind and match kind.
// Holds a reference to its source (released with the key). Move-only. The keys of one source
// must stay with one thread at a time; handing a list over under a lock is enough.
class SnippetKey {
 public:
  SnippetKey() = default;
  SnippetKey(SnippetKey&& other) noexcept : source_(other.source_), bits_(other.bits_) {
    other.source_ = nullptr;
  }
  SnippetKey& operator=(SnippetKey&& other) noexcept;
  SnippetKey(const SnippetKey&) = delete;
  SnippetKey& operator=(const SnippetKey&) = delete;
  ~SnippetKey();

  // The record's path text (its file's relative path).
  std::string_view path() const;
  // The path the file was opened with during the walk.
  std::string_view full_path() const;
  // The file's length, device and inode as the walk recorded them.
  const FileStamp& stamp() const;
  uint64_t line() const { return bits_ >> 8; }
  bool definition() const { return (bits_ & 1) != 0; }
  std::string_view kind() const;
  std::string_view match_kind() const;
  bool same_source(const SnippetKey& other) const { return source_ == other.source_; }

 private:
  friend void append_snippet_keys(const RankingContext&, std::string_view, std::string_view,
                                  const FileStamp&, const std::vector<SnippetMatch>&,
                                  std::vector<SnippetKey>&);
  friend int compare_snippet_keys(const SnippetKey&, const SnippetKey&);

  SnippetSource* source_ = nullptr;
  uint64_t bits_ = 0;  // line << 8 | match kind << 2 | kind << 1 | definition
};

// Appends one key per record of `snippets` (one file's snippet records, path-only ones
// included), all sharing one new source for the file at `full_path` (relative path text
// `rel_path`, as the walk's metadata found it: `stamp`). Nothing when `snippets` is empty. Any
// thread, with its own list; `context` is shared read-only.
void append_snippet_keys(const RankingContext& context, std::string_view rel_path,
                         std::string_view full_path, const FileStamp& stamp,
                         const std::vector<SnippetMatch>& snippets, std::vector<SnippetKey>& keys);

// Three-way order of two keys exactly as the full snippet sort keys order their records, up to
// what only the texts decide: 0 means the records tie on everything but their texts.
int compare_snippet_keys(const SnippetKey& a, const SnippetKey& b);

// Keeps the `keep` keys that rank first, plus every key that ties with the weakest of them (the
// texts, which keys lack, would order those), in no particular order; counts the others as
// snippet records into `omitted`. Works on the caller's list alone.
void keep_leading_keys(std::vector<SnippetKey>& keys, uint64_t keep, RecordTally& omitted);

}  // namespace kelvane
