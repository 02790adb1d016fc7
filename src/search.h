// The search driver and the shared accumulators of one search.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "config.h"
#include "models.h"
#include "ranking.h"
#include "result.h"

namespace kelvane {

// How many leading records of the ranked lists a search keeps. Records ranked below them
// are counted (RecordTally) and released as the walk goes, so a search whose page is
// near the top holds few records however many files match.
// The cursor from which a page of snippets is gathered as lean records: below it, the
// records before the page are few and are kept whole.
inline constexpr uint64_t kLeanSnippetCursor = 1000;

struct KeepBound {
  uint64_t files = UINT64_MAX;     // leading file records kept
  uint64_t snippets = UINT64_MAX;  // leading snippet records kept
  // A worker trims its own lists once one of them holds this many records and more than it
  // keeps; 0 chooses max(2 * kept, 512).
  size_t trim_at = 0;
  // Snippet records are gathered as keys (SnippetKey) and only the page's records are
  // rebuilt, from their files, at the end; `page_begin` is then the page's first position.
  bool lean_snippets = false;
  uint64_t page_begin = 0;

  // Keeps everything: the search returns every record.
  static KeepBound all() { return KeepBound{}; }
  // Keeps what the page of `config` (mode, cursor, limit) can show: in mode "snippets" the
  // first cursor + limit snippets and no file records (they feed only the totals), otherwise
  // the first cursor + limit file records. A snippet page from kLeanSnippetCursor on gathers
  // lean snippet records.
  static KeepBound for_page(const Config& config);
};

// Records gathered by all walks of one search; behind `mutex`, appended to in batches. The
// bound and the ranking context are set before the walk and only read during it.
struct SearchCollections {
  std::mutex mutex;
  std::vector<FileMatch> files;
  std::vector<SnippetMatch> snippets;
  std::vector<SnippetKey> snippet_keys;  // in place of `snippets` when bound.lean_snippets
  RecordTally omitted;                   // records the workers trimmed away, merged under the mutex

  KeepBound bound;                          // what the workers keep
  const RankingContext* ranking = nullptr;  // null: keep every record, trim nothing
};

// A record's sort key in a compact form that compares exactly like the full key: the four
// signed leading elements as order-preserving unsigned halves, the fifth and sixth elements,
// the path length and the first sixteen path bytes; the rest of the path is read from the
// record itself. `position` is the record's place in its list, the last tie-break.
struct RankKey {
  uint64_t penalties = 0;  // generated penalty, non-source penalty
  uint64_t test_and_relevance = 0;
  uint64_t fifth = 0;  // capped count, or the definition bonus
  uint64_t line = 0;   // first line, or line
  uint64_t path_length = 0;
  uint64_t path_head = 0;  // path bytes 0-7, big-endian, zero-padded
  uint64_t path_next = 0;  // path bytes 8-15, the same way
  size_t position = 0;
};

// The weakest file record a worker keeps since it last trimmed its list. At least as many
// records as are kept rank before or with it, so a file record ranked after it can never be
// kept and is counted as left out without being stored. One per worker; starts inactive.
struct FileGate {
  bool active = false;
  RankKey key;
  FileMatch weakest;
};

// Trims a worker's own lists (no lock; each worker has its own) down to the records that can
// still be among the leading records `collections.bound` keeps: when `force`, or when a list
// has reached its trimming size, the records ranked below the kept number are counted into
// `omitted` and released. Does nothing when the collections keep every record. Any thread may
// call it with its own lists; `collections` is only read. When `gate` is given, it is set to
// the weakest file record kept by a trim.
void trim_records(const SearchCollections& collections, std::vector<FileMatch>& files,
                  std::vector<SnippetMatch>& snippets, RecordTally& omitted, bool force,
                  FileGate* gate);

// The same for a worker's snippet keys (bound.snippets of them, and their ties, are kept).
void trim_snippet_keys(const SearchCollections& collections, std::vector<SnippetKey>& keys,
                       RecordTally& omitted, bool force);

// True when the collections gather snippet records as keys.
inline bool gathers_snippet_keys(const SearchCollections* collections) {
  return collections != nullptr && collections->ranking != nullptr &&
         collections->bound.lean_snippets;
}

// True when `file` need not be stored because it can never be among the kept file records:
// the collections keep none, or it ranks after the worker's gate. It is then counted into
// `omitted`. False (nothing counted) when the collections keep every record. Any thread, with
// its own gate and tally.
bool omit_file_early(const SearchCollections& collections, const FileGate& gate,
                     const FileMatch& file, RecordTally& omitted);

// Takes the collections' mutex and returns the held lock; called from any worker thread.
// std::mutex is never left poisoned, so a lock whose earlier holder failed is simply taken over.
std::unique_lock<std::mutex> lock_collections(std::mutex& mutex);

// Five counters changed only by atomic additions. The totals are read after every walk has
// ended; while a search runs, any thread may read them (relaxed) as a live, rising estimate.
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

// The same search keeping only the leading records `bound` names: `files` and `snippets` hold
// those, ranked exactly as the first records of the full search are, and `omitted` accounts
// for the rest, so the rendered document is byte for byte the full search's whenever the page
// lies within the kept records (as it does with KeepBound::for_page).
Result<SearchResult> search(const Config& config, const KeepBound& bound);

// The same bounded search counting into the caller's `counters` (all zero on entry), so that
// another thread can watch them rise while the walk goes on. Same result as the overload above.
Result<SearchResult> search(const Config& config, const KeepBound& bound,
                            std::shared_ptr<SearchCounters> counters);

}  // namespace kelvane
