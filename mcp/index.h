// The server's live index of a directory tree: for every regular file, what its reading gives
// the content search (its length, binary, above the size limit) and its quadgram filter, kept as
// fresh as the disk by inotify watches on every directory. It only ever tells a search which
// files it need not read; a file it does not know, or any doubt about freshness, means reading.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "index_plan.h"
#include "quadgram.h"
#include "tree_listing.h"

namespace kelvane::mcp {

class LoadedCache;

// Limits that tests lower to reach the fallbacks; zero means none of our own.
struct IndexLimits {
  size_t max_watches = 0;  // directories watched at most; one more counts as the limit
  size_t max_queued = 0;   // events taken in one drain at most; more counts as an overflow
  size_t threads = 0;      // files read at once while building (0: the processors)
  // Files changed since the catalog was written before it is written again (they are read by
  // every search until then); SIZE_MAX: the default.
  size_t catalog_after = SIZE_MAX;
  // Words of each stripe of a block of filters (see FilterStore; 0: the default), small in
  // tests so that a few files fill blocks, get blocks of their own and empty them.
  size_t filter_block_words = 0;
  // The directory of the cache files (see index_cache.h); empty: the index is kept in memory
  // only.
  std::string cache_dir;
  // How much older than its cache a file must be to be taken from it, in ns (-1: the default,
  // see kRacyMarginNs); KELVANE_MCP_INDEX_RACY_MS.
  int64_t racy_margin_ns = -1;
  // The limits named by KELVANE_MCP_INDEX_MAX_WATCHES, KELVANE_MCP_INDEX_MAX_EVENTS,
  // KELVANE_MCP_INDEX_CATALOG_AFTER and KELVANE_MCP_INDEX_FILTER_BLOCK (a test's means to reach
  // each path), and with `cache` this user's cache directory (default_cache_dir).
  static IndexLimits from_environment(bool cache = true);
};

// The index of one canonical directory. Built by a thread of its own from construction; every
// other member may be called from any thread (one lock inside).
class TreeIndex {
 public:
  TreeIndex(std::string dir, IndexLimits limits);
  ~TreeIndex();
  TreeIndex(const TreeIndex&) = delete;
  TreeIndex& operator=(const TreeIndex&) = delete;

  // Takes every change reported so far into the index, then, when the index is ready and its
  // freshness is guaranteed, fills `plan` for a search whose matches meet `condition`: the
  // listing of the tree as it is now, where the text files `condition` does not rule out are to
  // be read; returns true. Returns false when the index cannot answer (still building,
  // rebuilding after an overflow or a change of the mount table, watches refused) or the plan
  // would read nearly every file below `roots` anyway: the search then lists and reads the disk.
  // `roots` are full paths inside this directory, as the search forms them.
  // With `names` (a path search below a single root), the files whose names may match it are
  // listed to be looked at too, and the overlay says so (a directory with none below it is then
  // settled by its totals); those of a content search are then read as well, so this is done
  // only when they are few.
  bool plan(const QuadgramCondition& condition, const std::vector<std::string>& roots,
            const std::optional<NameCondition>& names, SearchPlan& plan);

  // The catalog a plan made now would refer to, after taking in every change reported so far
  // (written again first when the changes since outgrow it); null when the index cannot answer.
  // With `hold`, the catalog is held: until the hold set there goes, changes that settle do not
  // have it written again (a search started with it would get no plan from another one).
  std::shared_ptr<const OwnedFd> catalog(std::shared_ptr<void>* hold = nullptr);

  // Writes the cache file of every index alive whose state changed since its cache was last
  // written (for a server that ends: see index_cache.h). Any thread.
  static void save_all_caches();

 private:
  // The state once every change reported so far is taken in and the catalog is written again
  // if the changes since outgrow it; null when the index cannot answer. With mutex_ held.
  IndexState* fresh_state();
  void build(bool use_cache = true);    // the builder thread
  void start_rebuild(const char* why);  // with mutex_ held
  // Has the state go on from `copy` (null: one made now) of its cache, whose lease is being
  // broken, and a new cache written; false, a rebuild started, without the memory. With mutex_
  // held.
  bool let_go_of_cache(std::shared_ptr<const LoadedCache> copy);
  // When the state's cache has its lease broken, copies it without mutex_ held (the mapping
  // stays unchanged until let go of) and then takes the copy in. Without mutex_ held.
  void copy_leased_cache();
  // Writes the cache of the state as it is once every change so far is taken in, when it
  // changed since the last one written (`always`: also when not); with `adopt`, then maps it
  // and takes the filters from there (see adopt_cached_filters). Without mutex_ held.
  void save_cache(bool always, bool adopt);
  // The saver thread: save_cache whenever a save is due, and after changes that settled (see
  // settle_changes).
  void run_saver();
  // Takes in the changes reported so far; when the catalog does not hold some and none came
  // since the last look (`seen_edits`, the state's edits then), writes it again: true, a save
  // is due. Without mutex_ held.
  bool settle_changes(uint64_t& seen_edits);
  void cache_due();  // asks the saver for a save; any lock held or not
  // Lets the calls waiting for `mutex_` (held by `lock`) go first, if any; then whether the
  // state is still as `unchanged` wants it. For tests, first sleeps `pause_ms` (with the lock
  // held, as the work it stands for). The saver's, between parts of a long piece of work.
  bool give_way(std::unique_lock<std::mutex>& lock, const std::function<bool()>& unchanged,
                uint64_t pause_ms);
  // Whether the state is still `st` as it is now: the same state, its changes, catalog and
  // cache. With mutex_ held (when made and when asked).
  std::function<bool()> unchanged_since(IndexState* st);
  // Has every index's saver look at its state's cache: the lease of one is being broken (see
  // LoadedCache::lease_broken). Any thread.
  static void leases_broken();
  void log(const std::string& text);

  const std::string dir_;
  const IndexLimits limits_;
  std::mutex mutex_;
  std::unique_ptr<IndexState> state_;  // null while building
  std::string refused_;                // non-empty: never answers (the reason)
  std::atomic<bool> stop_{false};
  std::atomic<size_t> holds_{0};  // catalogs held (see catalog)
  // Calls waiting for `mutex_` (catalog, plan): a save lets them go first (see save_cache).
  std::atomic<size_t> calls_waiting_{0};
  std::unique_lock<std::mutex> lock_for_call();
  std::thread builder_;
  // Saves of the cache, one at a time, by the saver thread (or by save_all_caches).
  std::mutex save_mutex_;
  std::mutex due_mutex_;
  std::condition_variable due_wake_;
  bool due_ = false;
  bool always_due_ = false;        // the next save writes even without edits (a new state)
  uint64_t saved_edits_ = 0;       // the state's edits when its cache was last written
  uint64_t saved_generation_ = 0;  // the state whose cache was last written (see generations_)
  uint64_t generations_ = 0;       // states built so far, each numbered (from 1)
  // The cache whose lease broke that copy_leased_cache copies now (with mutex_ held).
  const LoadedCache* copying_ = nullptr;
  std::thread saver_;
};

// The indexes of the directories a server may search. Thread-safe (one lock inside).
class IndexSet {
 public:
  // With a cache directory, first removes the caches there not used for long (see
  // remove_unused_caches). Limits the process's heaps to kHeaps (see there): to be made before
  // the threads that are to share them first allocate.
  explicit IndexSet(IndexLimits limits);
  // The heaps (malloc arenas) the process's threads share. With one per thread, as glibc has
  // it, what the scan's many threads leave alive lies scattered over heaps of their own, most
  // of each heap's pages held by a few small blocks.
  static constexpr int kHeaps = 4;

  // Indexes exactly `dirs` from now on: keeps the indexes of those already indexed, starts the
  // others (built in the background), drops the rest.
  void track(const std::vector<std::string>& dirs);

  // A search's plan comes in two steps, so that its process can start in between.
  struct PendingPlan {
    std::shared_ptr<TreeIndex> tree;
    QuadgramCondition condition;
    std::vector<std::string> roots;
    std::shared_ptr<const OwnedFd> catalog;  // handed to the process at its start
    std::optional<NameCondition> names;      // a path search's names (see TreeIndex::plan)
    // Holds the catalog until the plan is made (see TreeIndex::catalog); let go by plan.
    mutable std::shared_ptr<void> hold;
  };
  // For a search with the command-line arguments `args` run from `allowed.front()`: the index of
  // the allowed directory holding every root, and its catalog as it is now; nullopt when the
  // search reads every file (a path search, a pattern from which no condition follows,
  // arguments the search will refuse, roots in no single indexed directory, no index ready).
  std::optional<PendingPlan> prepare(const std::vector<std::string>& args,
                                     const std::vector<std::string>& allowed);
  // The plan of a prepared search from the index as it is now; nullopt when the search reads
  // every file, also when the catalog was written again since `prepare` (changes that settle do
  // not have it written before this). Lets go of the catalog. Any thread.
  static std::optional<SearchPlan> plan(const PendingPlan& prepared);

 private:
  const IndexLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TreeIndex>> trees_;
};

}  // namespace kelvane::mcp
