// The search driver and the shared accumulators of one search.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "config.h"
#include "models.h"
#include "ranking.h"
#include "result.h"

namespace kelvane {

// Records gathered by all walks of one search; behind `mutex`, appended to in batches.
struct SearchCollections {
  std::mutex mutex;
  std::vector<FileMatch> files;
  std::vector<SnippetMatch> snippets;
};

// Takes the collections' mutex and returns the held lock; called from any worker thread.
// std::mutex is never left poisoned, so a lock whose earlier holder failed is simply taken over.
std::unique_lock<std::mutex> lock_collections(std::mutex& mutex);

// Five counters changed only by atomic additions and read only after every walk has ended.
struct SearchCounters {
  std::atomic<uint64_t> scanned_files{0};
  std::atomic<uint64_t> scanned_bytes{0};
  std::atomic<uint64_t> binary{0};
  std::atomic<uint64_t> huge{0};
  std::atomic<uint64_t> errors{0};
};

// Orders `files` by their file sort keys (each computed once); records with equal keys (same
// path text) by their other fields, then by list order. Each record is moved once. A list of
// fewer than two records is left untouched. Works on the caller's list alone (no sharing).
void rank_files(const RankingContext& context, std::vector<FileMatch>& files);

// Orders `snippets` by their snippet sort keys, in the same way as rank_files.
void rank_snippets(const RankingContext& context, std::vector<SnippetMatch>& snippets);

// Performs the one search of a run: case rule, matchers, walk, ranking. Returns every record,
// ranked and not paged, or the message of a matcher that refused the pattern. Runs on the
// caller's thread; the worker threads it starts have all ended when it returns.
Result<SearchResult> search(const Config& config);

}  // namespace kelvane
