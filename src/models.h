// Records that carry one search's data from the matchers and the walk to the renderer.
// Plain values; no behaviour. Safe to move between threads; never shared while mutated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

// Constants for FileMatch/SnippetMatch::kind and ::match_kind. Records refer to these;
// an empty string_view means "absent".
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kMatchKindContent = "content";
inline constexpr std::string_view kMatchKindPath = "path";
inline constexpr std::string_view kMatchKindContentAndPath = "content_and_path";

// Snippet records a file contributes at most (its first matching lines).
inline constexpr size_t kMaxSnippetsPerFile = 3;

// One line of context around a snippet.
struct ContextLine {
  uint64_t line = 0;  // 1-based
  std::string text;   // decoded and cropped
};

// One matching file.
struct FileMatch {
  std::string path;             // relative path text, "/" separators, valid UTF-8
  uint64_t count = 0;           // content matches; 1 for a path-only match
  uint64_t first_line = 0;      // line of the first content match; 0 for path-only
  std::string_view kind;        // kKindFile or empty (absent)
  std::string_view match_kind;  // one of the kMatchKind* constants or empty (absent)
};

// One reported matching line (mode "snippets" only).
struct SnippetMatch {
  std::string path;
  uint64_t line = 0;    // 0 for a path-only snippet
  std::string snippet;  // decoded, cropped line; empty for path-only
  std::vector<ContextLine> context;
  std::string_view kind;
  std::string_view match_kind;
};

// The number of some records and the statistics the document reports over files: kept for
// the records a bounded search leaves out, and summed over every record when rendering.
struct RecordTally {
  uint64_t files = 0;          // file records
  uint64_t snippets = 0;       // snippet records
  uint64_t count = 0;          // sum of `count` over the file records
  uint64_t content_count = 0;  // the same over those whose match_kind is not "path"
  uint64_t content_files = 0;  // file records whose match_kind is not "path"
  uint64_t path_matches = 0;   // those whose match_kind is "path" or "content_and_path"

  // Counts one file record, one snippet record, or another tally.
  void add(const FileMatch& file) {
    ++files;
    count += file.count;
    if (file.match_kind != kMatchKindPath) {
      content_count += file.count;
      ++content_files;
    }
    if (file.match_kind == kMatchKindPath || file.match_kind == kMatchKindContentAndPath) {
      ++path_matches;
    }
  }
  void add(const SnippetMatch&) { ++snippets; }
  void add(const RecordTally& other) {
    files += other.files;
    snippets += other.snippets;
    count += other.count;
    content_count += other.content_count;
    content_files += other.content_files;
    path_matches += other.path_matches;
  }
};

// The whole outcome of one search, ranked but not paged.
struct SearchResult {
  std::vector<FileMatch> files;
  std::vector<SnippetMatch> snippets;
  // The records ranked below the leading ones a bounded search keeps (see search.h); `files`
  // and `snippets` then hold only the leading records, still in ranked order.
  RecordTally omitted;
  // Snippet records that rank before `snippets` front (counted in `omitted` too): a search
  // that rebuilds only its page's snippet records holds none of those before the page.
  uint64_t leading_snippets = 0;
  std::string effective_case;  // "sensitive" or "insensitive"
  uint64_t scanned_files = 0;
  uint64_t scanned_bytes = 0;
  uint64_t binary = 0;
  uint64_t huge = 0;
  uint64_t errors = 0;
};

// One file handed to the content search. Built by the walk, read-only afterwards.
// The file is opened with openat(dir_fd, open_name) when dir_fd is not -1 and open_name is
// not empty (the walker's fast path, relative to the directory it is listing); otherwise
// `path` is opened as it stands.
struct CandidateFile {
  std::string path;      // full path as the walk produced it (raw bytes)
  std::string rel_path;  // common_rel text: becomes the `path` of every record
  uint64_t size = 0;     // length from metadata, taken before reading
  int dir_fd = -1;
  std::string_view open_name;
  int open_fd = -1;  // a descriptor already open on the file: read instead of opening (and closed)
};

// A regular file as the walk's metadata call found it: its length, and the device and inode
// that say which file it was.
struct FileStamp {
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The result of searching one file.
struct Matched {
  FileMatch file;
  std::vector<SnippetMatch> snippets;  // empty unless searching in mode "snippets"
};
struct NoMatch {};
struct Binary {};
struct Unreadable {};
// The file delivered more than kMaxFileSize bytes, whatever its recorded size said; it is
// counted as huge and nothing of it is searched.
struct Huge {};
using FileSearchOutcome = std::variant<Matched, NoMatch, Binary, Unreadable, Huge>;

// The outcome of a searched file from its count: NoMatch when nothing matched, otherwise
// Matched with the file's record (path = the candidate's rel_path, count, first line) and the
// snippets given.
inline FileSearchOutcome searched_outcome(const CandidateFile& candidate, uint64_t count,
                                          uint64_t first_line,
                                          std::vector<SnippetMatch> snippets = {}) {
  if (count == 0) return NoMatch{};
  Matched out;
  out.file.path = candidate.rel_path;
  out.file.count = count;
  out.file.first_line = first_line;
  out.snippets = std::move(snippets);
  return out;
}

// Files above this size are never read ("huge"); a file of exactly this size is read. A file
// whose recorded size passed but that delivers more is huge once byte kMaxFileSize + 1
// arrives, and no further byte of it is read.
inline constexpr uint64_t kMaxFileSize = 5242880;
// Only a zero byte among the first kBinaryProbeBytes bytes makes a file binary.
inline constexpr size_t kBinaryProbeBytes = 8192;

}  // namespace kelvane
