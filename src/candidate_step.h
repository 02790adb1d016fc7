// The candidate step of the walk, for one regular file that survived the entry decision: its
// claim across roots, its path match, its metadata and the size limit, its content search, and
// what that gives: counters and the records of a worker (WorkerRecords). Every walk (the file
// root, the small-tree and parallel disk walks, the listed walk) runs its files through here;
// only the listed walk, with no claims to make, tallies the files it need not read itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "file_search.h"
#include "matcher.h"
#include "models.h"
#include "search.h"
#include "tree_listing.h"

namespace kelvane {

struct ClaimedPaths;  // walker.h

enum class Target : uint8_t { kContent, kPath, kContentOrPath };

// What every candidate step of one search shares; read-only during the walk.
struct SearchSettings {
  std::string base_dir;  // common_rel is taken against it
  std::string path_scope;
  std::string target;
  Target target_kind = Target::kContent;
  std::shared_ptr<SearchCounters> counters;
  std::shared_ptr<SearchCollections> collections;
  const SearchMatcher* content_matcher = nullptr;
  const PathMatcher* path_matcher = nullptr;
  uint64_t context_lines = 0;
  ClaimedPaths* claimed = nullptr;
  bool snippets_mode = false;
};

// The settings of one root's candidate steps; `base_dir` is the common root or the walk root.
SearchSettings make_search_settings(const Config& config, std::string base_dir,
                                    const SearchMatcher* content_matcher,
                                    const PathMatcher* path_matcher, bool snippets_mode,
                                    const std::shared_ptr<SearchCounters>& counters,
                                    const std::shared_ptr<SearchCollections>& collections,
                                    ClaimedPaths* claimed);

// One file through its candidate step: as the walk met it (its full path as the walk formed
// it, common_rel, and its parent directory's descriptor and its name there when the directory
// is open, -1 otherwise), then what the step found before the content search. The texts are
// the caller's and must outlive the step.
struct Candidate {
  Candidate(std::string_view path, std::string_view rel, int dir = -1, std::string_view in_dir = {})
      : full_path(path), common_rel(rel), dir_fd(dir), name(in_dir) {}
  std::string_view full_path;
  std::string_view common_rel;
  int dir_fd = -1;
  std::string_view name;
  FileStamp stamp;  // length, device and inode, once read
  bool path_matched = false;
};

// Where the records of one worker's candidate steps go, with the reading state the worker
// reuses from file to file. Buffered: lists of its own, trimmed to the records the search keeps
// as they grow (what was dropped counted as omitted), handed to the shared collections with
// one lock by hand_over. Direct (a root that is a file): each record group straight into the
// shared collections under their lock. One per worker thread; not thread-safe. The settings
// outlive it.
class WorkerRecords {
 public:
  enum class Delivery : uint8_t { kBuffered, kDirect };
  explicit WorkerRecords(const SearchSettings& settings, Delivery delivery = Delivery::kBuffered)
      : settings_(settings), direct_(delivery == Delivery::kDirect) {}
  WorkerRecords(const WorkerRecords&) = delete;
  WorkerRecords& operator=(const WorkerRecords&) = delete;

  const SearchSettings& settings() const { return settings_; }
  // The path-only file record of `common_rel` and, with `with_snippet`, its snippet record.
  void record_path_only(std::string_view common_rel, bool with_snippet);
  // A matched file's records; `full_path` and `stamp` are the file's as the walk read it (a
  // snippet key refers to them).
  void record_matched(Matched& matched, std::string_view common_rel, std::string_view full_path,
                      const FileStamp& stamp);
  // Moves the buffered lists to the shared collections (one lock), trimmed for the last time;
  // the lists are empty afterwards. Nothing to do when direct.
  void hand_over();

  ReadBuffer buffer;
  CandidateFile reading;  // reused so that its texts keep their allocations

 private:
  void trim();
  const SearchSettings& settings_;
  const bool direct_;
  std::vector<FileMatch> files_;
  std::vector<SnippetMatch> snippets_;
  std::vector<SnippetKey> keys_;  // in place of snippets_ when the search gathers keys
  RecordTally omitted_;           // records trimmed from the lists above
  FileGate gate_;                 // the weakest file record kept since the last trim
};

// How the candidate step reads a file's metadata.
enum class MetadataRule : uint8_t {
  kEarly,     // small-tree walk: right after the claim, whatever the target; failure skips
  kLate,      // parallel walk: only when the content is to be searched; failure skips
  kDeferred,  // batched read, or a listed file: not read here (see check_metadata)
  kFollow,    // root that is a file: follows links; failure counts one error
};

// The candidate step up to the content search: claim, path match, metadata, size limit (with
// MetadataRule::kDeferred, neither metadata nor size limit: check_metadata applies them when
// the batched read could not settle the file). Fills `c.stamp` and `c.path_matched`. True when
// the content is to be searched (counted as scanned once it has been read); false when the
// step is over.
bool prepare_candidate(Candidate& c, MetadataRule rule, WorkerRecords& records);

// Reads the metadata of a candidate prepared with MetadataRule::kDeferred, then applies the
// size limit; false when the step is over (as prepare_candidate).
bool check_metadata(Candidate& c, WorkerRecords& records);

// Reads and searches a prepared candidate the ordinary way, with the records' reading state.
SearchedFile search_candidate(const Candidate& c, WorkerRecords& records);

// Searches `bytes`, all of a prepared candidate's contents as a batched read delivered them.
SearchedFile search_candidate_bytes(const Candidate& c, std::string_view bytes,
                                    WorkerRecords& records);

// The candidate step after the content search: records and counters from its outcome. A file
// that delivered more than the size limit is huge, as if its recorded size had said so; any
// other is scanned, with the bytes its reading counted.
void finish_candidate(const Candidate& c, SearchedFile& searched, WorkerRecords& records);

// The whole candidate step: claim, path match, metadata, size limit, content search, records.
void candidate_step(Candidate& c, MetadataRule rule, WorkerRecords& records);

// The candidate step of a file whose reading a listing knows: claim, path match, then the
// counters and records of that reading, without reading the file.
void settle_listed(Candidate& c, const KnownContent& known, WorkerRecords& records);

// Appends the path-only file record (count 1, line 0, kind "file", match_kind "path") and, with
// `with_snippet`, the path-only snippet record.
void push_path_only_match(std::vector<FileMatch>& files, std::vector<SnippetMatch>& snippets,
                          std::string_view path, bool with_snippet);

// Appends the path-only snippet record alone (line 0, empty text, kind "file", match_kind
// "path").
void push_path_only_snippet(std::vector<SnippetMatch>& snippets, std::string_view path);

// With target "content_or_path": kind "file" and match_kind "content_and_path" or "content"
// on every snippet. Otherwise changes nothing.
void mark_snippet_matches(std::vector<SnippetMatch>& snippets, std::string_view target,
                          bool path_matched);

// Writes relative_path(path, base) into `out`, without an allocation when the rest of the
// path after `base` is plain text that normalisation would not change. Thread-safe.
void assign_relative_path(std::string& out, std::string_view path, std::string_view base);

}  // namespace kelvane
