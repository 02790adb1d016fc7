// Walking the roots: file roots directly, small trees sequentially, large trees in parallel,
// every surviving regular file through the candidate step (claim, path match, size check,
// content search, records and counters).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "file_search.h"
#include "ignore_rules.h"
#include "matcher.h"
#include "models.h"
#include "platform/batch_reader.h"
#include "platform/dir_walker.h"
#include "search.h"

namespace kelvane {

// A directory root with more regular files than this (outside built-in ignored directories)
// is walked in parallel.
inline constexpr size_t kSmallTreeLimit = 128;

// The files claimed across roots, keyed by the raw bytes of the full path (two names that
// differ only in bytes that are not valid UTF-8 are two different files). Present only with
// two or more roots; shared by every worker, one lookup-and-insert per lock.
struct ClaimedPaths {
  std::mutex mutex;
  std::unordered_set<std::string> keys;
};

// Walks every root in order and returns when every worker has ended and handed over its
// records. `content_matcher` is null for target "path"; `path_matcher` is null for target
// "content". Both are shared read-only with the worker threads.
void walk_and_search_parallel(const Config& config, const SearchMatcher* content_matcher,
                              const PathMatcher* path_matcher, bool snippets_mode,
                              const std::shared_ptr<SearchCounters>& counters,
                              const std::shared_ptr<SearchCollections>& collections);

// Walks one root: a file directly, a directory of at most 128 regular files sequentially on
// this thread, a larger one with the parallel walker. `claimed` is null with a single root.
void walk_and_search_root(const Config& config, const std::string& root,
                          const SearchMatcher* content_matcher, const PathMatcher* path_matcher,
                          bool snippets_mode, const std::shared_ptr<SearchCounters>& counters,
                          const std::shared_ptr<SearchCollections>& collections,
                          ClaimedPaths* claimed);

// The ignore patterns of one walk root (and of the common root, when there is one).
IgnorePatterns ignore_patterns_for_filter_root(const Config& config, std::string_view walk_root);

// The pre-scan: true when the tree below `root` holds more than kSmallTreeLimit regular files
// outside built-in ignored directories. Stops listing at the 129th. Thread-compatible.
bool prescan_exceeds_limit(const std::string& root);

// The same count below the directory `root` (its final link followed only when `follow_link`):
// the regular files outside built-in ignored directories, counting stopped past `limit`.
// Thread-compatible.
size_t prescan_count(const std::string& root, bool follow_link, size_t limit);

// The entry decision as the parallel walker's filter: keeps a regular file that no ignore
// rule drops and that passes the --glob filter, and a directory that no ignore rule drops.
// Thread-safe (pure).
bool keep_walk_entry(const platform::DirEntry& entry, std::string_view base_dir,
                     const std::vector<std::string>& globs,
                     const std::vector<std::string>& excludes,
                     const std::vector<std::string>& common_patterns,
                     const std::vector<std::string>& root_patterns, std::string_view walk_root);

// True when the caller may search the file at `full_path`: always without a claim set, else
// exactly once per distinct raw path. Thread-safe.
bool claim_candidate_path(std::string_view full_path, ClaimedPaths* claimed);

// The worker count for `value` of KELVANE_EXPLORE_THREADS (null when unset): a non-zero
// decimal with an optional "+", else the available processors capped at 8 (1 if unknown).
size_t thread_count_from_env(const char* value);
// thread_count_from_env of the current environment.
size_t worker_thread_count();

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
  const ContentPrefilter* prefilter = nullptr;  // null or empty: every candidate is read
};

// The settings of one root's candidate steps; `base_dir` is the common root or the walk root.
SearchSettings make_search_settings(const Config& config, std::string base_dir,
                                    const SearchMatcher* content_matcher,
                                    const PathMatcher* path_matcher, bool snippets_mode,
                                    const std::shared_ptr<SearchCounters>& counters,
                                    const std::shared_ptr<SearchCollections>& collections,
                                    ClaimedPaths* claimed);

// The small-tree walk of a directory root on this thread: the entry decision, then the
// candidate step for each surviving file; one locked hand-over at the end.
void walk_small_tree(const Config& config, const std::string& root, const SearchSettings& s);

// The parallel walk of a directory root with worker_thread_count() workers: the override list
// with a single root (the entry decision when it cannot be built), keep_walk_entry with a
// common root.
void walk_parallel_tree(const Config& config, const std::string& root, const SearchSettings& s);

// Whether the parallel walk of a root with no globs, excludes or ignore-file patterns keeps an
// entry named `name`, a directory or a file, whose parent directory it keeps: every name but
// the built-in ignored directory and file names (either kind of entry). Thread-safe.
bool kept_by_builtin_rules(std::string_view name);

// Adds to `totals` what a walk counts for a file it does not read, knowing what reading it
// gives: a scanned file and its bytes, a binary one counted as such too, a huge one as huge
// alone. Pure.
void count_listed_file(ListedTotals& totals, const KnownContent& known);

// The walk of a directory root that config.listing knows as `dir`: the entry decision the disk
// walk of that root would make (the small-tree walk's or the parallel walk's, chosen by the same
// pre-scan over the listing) over the listing's entries, a directory the listing does not know
// listed from the disk, the files it knows counted and recorded from what it says without
// reading them, and the others read afterwards. A large tree is walked and read on
// worker_thread_count() threads. Where the search has one root and the built-in rules alone
// decide the entries, a directory whose listing gives its totals is counted by them and not gone
// through (for a search that matches paths, only totals whose names the listing checked).
void walk_listed_tree(const Config& config, const std::string& root, uint32_t dir,
                      const SearchSettings& s);

// The visitor of one worker of the parallel walk: runs the candidate step on each regular file
// into lists of its own, and hands them to the shared collections (one lock) when it finishes.
class SearchVisitor : public platform::WalkVisitor {
 public:
  // Without `batched`, every file is read the ordinary way (no io_uring ring is set up).
  explicit SearchVisitor(const SearchSettings* settings, bool batched = true)
      : settings_(settings), batch_tried_(!batched) {}
  void visit(const platform::DirEntry& entry) override;
  void visit_error(const platform::WalkError& error) override;
  // Reads and searches the small files of the directory just listed, queued by visit().
  void directory_done() override;
  void finish() override;

 private:
  // A small file waiting for its directory's batch read, with what its candidate step needs.
  struct Queued {
    std::string full_path;
    std::string common_rel;
    std::string name;
    int dir_fd = -1;
    size_t capacity = 0;  // its slot in the batch
    bool stamped =
        false;  // `stamp` was read before the batch (else only its size is known, once read)
    FileStamp stamp;
    bool path_matched = false;
  };
  void run_batch();
  // The candidate step after the batch for one queued file: searches the batch's bytes when the
  // file ended within its slot, and reads it the ordinary way otherwise.
  void settle(const Queued& q, platform::BatchRead read, std::string_view bytes);

  const SearchSettings* settings_;
  std::unique_ptr<platform::BatchReader> batch_;  // null where batched reading is unavailable
  bool batch_tried_ = false;
  std::vector<Queued> queued_;  // reused: its texts keep their allocations
  size_t queued_count_ = 0;
  std::vector<FileMatch> files_;
  std::vector<SnippetMatch> snippets_;
  std::vector<SnippetKey> keys_;  // in place of snippets_ when the search gathers keys
  RecordTally omitted_;           // records trimmed from the lists above
  FileGate gate_;                 // the weakest file record kept since the last trim
  ReadBuffer read_buffer_;
  CandidateFile candidate_;  // reused so that its texts keep their allocations
  std::string common_rel_;
};

// Makes one SearchVisitor per worker; every visitor reads the builder's settings, so the
// builder outlives the walk.
class SearchVisitorBuilder : public platform::WalkVisitorBuilder {
 public:
  explicit SearchVisitorBuilder(SearchSettings settings) : settings_(std::move(settings)) {}
  std::unique_ptr<platform::WalkVisitor> build() override;
  const SearchSettings& settings() const { return settings_; }

 private:
  SearchSettings settings_;
};

}  // namespace kelvane
