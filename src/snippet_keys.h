// Lean snippet records: what ranking needs of a snippet record (its sort key) and where its
// file is, in place of the whole record with its texts. A search whose page lies deep in the
// ranked snippets gathers these and rebuilds only the page's records at the end, so records
// ranked before the page cost a few dozen bytes each.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "models.h"
#include "ranking.h"

namespace kelvane {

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
