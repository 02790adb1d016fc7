// Walking the roots: file roots directly, small trees sequentially, large trees in parallel
// (disk_walk.h), trees an embedding program's listing knows through it (listed_walk.h), every
// surviving regular file through the candidate step (candidate_step.h); and the rules every
// walk shares: the ignore patterns of a root, the pre-scan, the entry filter, claims and the
// worker count.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "ignore_rules.h"
#include "matcher.h"
#include "models.h"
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

// Walks one root: a file directly, a directory that config.listing knows through the listing
// (walk_listed_tree), any other directory of at most 128 regular files sequentially on this
// thread (walk_small_tree), a larger one with the parallel walker (walk_parallel_tree).
// `claimed` is null with a single root.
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
// The processors this process may run on (its affinity: confined to two of a machine's
// processors, two), at least one. Thread-safe.
size_t usable_processors();

}  // namespace kelvane
