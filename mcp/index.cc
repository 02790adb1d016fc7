#include "index.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <variant>

#include "case.h"
#include "config.h"
#include "index_cache.h"
#include "index_scan.h"
#include "index_state.h"
#include "index_watch.h"
#include "path_utils.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"

namespace kelvane::mcp {

namespace {

size_t env_limit(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(value, &end, 10);
  return end != nullptr && *end == '\0' ? static_cast<size_t>(n) : 0;
}

bool can_open_beneath(int root_fd) {
  const int fd =
      platform::open_beneath(root_fd, "", O_PATH | O_NOFOLLOW, platform::BeneathLinks::kNone);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

IndexLimits IndexLimits::from_environment(bool cache) {
  IndexLimits limits;
  if (cache) limits.cache_dir = default_cache_dir();
  if (const char* racy = std::getenv("KELVANE_MCP_INDEX_RACY_MS"); racy && *racy) {
    limits.racy_margin_ns = static_cast<int64_t>(env_limit("KELVANE_MCP_INDEX_RACY_MS")) * 1000000;
  }
  limits.max_watches = env_limit("KELVANE_MCP_INDEX_MAX_WATCHES");
  limits.max_queued = env_limit("KELVANE_MCP_INDEX_MAX_EVENTS");
  if (const char* after = std::getenv("KELVANE_MCP_INDEX_CATALOG_AFTER"); after && *after) {
    limits.catalog_after = env_limit("KELVANE_MCP_INDEX_CATALOG_AFTER");
  }
  limits.filter_block_words = env_limit("KELVANE_MCP_INDEX_FILTER_BLOCK");
  return limits;
}

namespace {

// The indexes alive, for save_all_caches.
std::mutex g_alive_mutex;
std::set<TreeIndex*> g_alive;

int64_t real_now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

void TreeIndex::leases_broken() {
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  for (TreeIndex* index : g_alive) index->cache_due();  // the saver looks at its state's lease
}

TreeIndex::TreeIndex(std::string dir, IndexLimits limits) : dir_(std::move(dir)), limits_(limits) {
  static std::once_flag told;
  std::call_once(told, [] { on_cache_lease_break(&TreeIndex::leases_broken); });
  builder_ = std::thread([this] { build(); });
  if (!limits_.cache_dir.empty()) {
    saver_ = std::thread([this] { run_saver(); });
    std::lock_guard<std::mutex> lock(g_alive_mutex);
    g_alive.insert(this);
  }
}

TreeIndex::~TreeIndex() {
  {
    std::lock_guard<std::mutex> lock(g_alive_mutex);
    g_alive.erase(this);
  }
  stop_ = true;
  {
    std::lock_guard<std::mutex> lock(due_mutex_);
    due_wake_.notify_all();
  }
  if (saver_.joinable()) saver_.join();
  if (builder_.joinable()) builder_.join();
}

void TreeIndex::save_all_caches() {
  std::lock_guard<std::mutex> lock(g_alive_mutex);
  for (TreeIndex* index : g_alive) index->save_cache(false, false);
}

void TreeIndex::cache_due() {
  if (limits_.cache_dir.empty()) return;
  std::lock_guard<std::mutex> lock(due_mutex_);
  due_ = true;
  due_wake_.notify_all();
}

// How often the saver looks for changes that settled: changes too few to have the catalog
// written again still are, once none came for this long, so that their filters go to the
// cache's mapping and the memory they took goes back.
constexpr auto kSettleLook = std::chrono::seconds(2);

void TreeIndex::run_saver() {
  uint64_t seen_edits = 0;
  while (true) {
    bool always = false;
    bool due = false;
    {
      std::unique_lock<std::mutex> lock(due_mutex_);
      due = due_wake_.wait_for(lock, kSettleLook, [this] { return due_ || stop_; });
      if (stop_) return;
      if (due) {
        due_ = false;
        always = always_due_;
        always_due_ = false;
      }
    }
    if (due || settle_changes(seen_edits)) save_cache(always, true);
  }
}

namespace {

// For tests: the pause named by `knob` (ms; 0 when unset), to make a piece of work slow.
uint64_t test_pause_ms(const char* knob) {
  const char* value = std::getenv(knob);
  return value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
}

}  // namespace

bool TreeIndex::give_way(std::unique_lock<std::mutex>& lock, const std::function<bool()>& unchanged,
                         uint64_t pause_ms) {
  if (pause_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  if (calls_waiting_.load(std::memory_order_acquire) == 0) return true;
  lock.unlock();
  while (calls_waiting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  lock.lock();
  return unchanged();
}

std::function<bool()> TreeIndex::unchanged_since(IndexState* st) {
  return [this, st, generation = st->generation, edits = st->edits, catalog = st->catalog.get(),
          cache = st->cache.get()] {
    return state_.get() == st && refused_.empty() && st->generation == generation &&
           st->edits == edits && st->catalog.get() == catalog && st->cache.get() == cache;
  };
}

bool TreeIndex::settle_changes(uint64_t& seen_edits) {
  std::unique_lock<std::mutex> lock(mutex_);
  IndexState* st = fresh_state();
  if (st == nullptr) return false;
  const bool quiet = st->edits == seen_edits;
  seen_edits = st->edits;
  if (!quiet || (st->dirty.empty() && st->removed.empty())) return false;
  // A search started with the catalog waits for its plan: the next look, then.
  if (holds_ != 0) return false;
  // A call that comes meanwhile goes first (writing the catalog takes a while); if its look at
  // the tree changed the state, this catalog is given up, and a later look writes one. It is
  // sealed without the lock.
  const std::function<bool()> unchanged = unchanged_since(st);
  const uint64_t pause_ms = test_pause_ms("KELVANE_MCP_TEST_CATALOG_PAUSE_MS");
  DraftPtr draft = draft_catalog(*st, dir_, [&] { return give_way(lock, unchanged, pause_ms); });
  if (!draft) return false;
  lock.unlock();
  seal_draft(*draft);
  lock.lock();
  // A search started meanwhile with the catalog in use would get no plan from this one; its
  // plan comes as soon as its process is there.
  for (int look = 0; holds_ != 0 && look < 25; ++look) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
  }
  if (!unchanged() || holds_ != 0) return false;
  take_catalog(*st, std::move(draft));
  return true;
}

void TreeIndex::save_cache(bool always, bool adopt) {
  if (limits_.cache_dir.empty()) return;
  copy_leased_cache();
  std::lock_guard<std::mutex> saving(save_mutex_);
  std::string failed;
  std::unique_ptr<CacheWriter> writer =
      CacheWriter::begin(limits_.cache_dir, cache_file_name(dir_), failed);
  if (!writer) {
    // Another server writes a version now, or none can be written.
    if (!failed.empty()) log("cache not written (" + failed + ")");
    return;
  }
  uint64_t generation = 0, edits = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Taken before the changes so far are: whatever changes after it has times the margin
    // of the rule at start does not trust (see kRacyMarginNs).
    const int64_t written = real_now_ns();
    IndexState* st = fresh_state();
    if (st == nullptr) return;
    if (!always && st->generation == saved_generation_ && st->edits == saved_edits_) return;
    // A call that comes meanwhile goes first (an encoding takes a while); if its look at the
    // tree changed the state, this version is given up, and the changes are saved later.
    const std::function<bool()> unchanged = unchanged_since(st);
    const uint64_t pause_ms = test_pause_ms("KELVANE_MCP_TEST_ENCODE_PAUSE_MS");
    auto go_on = [this, &lock, &unchanged, pause_ms] {
      return give_way(lock, unchanged, pause_ms);
    };
    // Straight into the file's pages: no copy of the whole in this server's memory.
    failed = writer->encode(*st, dir_, written, size_t{1} << 16, go_on);
    if (failed == kEncodingAbandoned) return;
    saved_generation_ = generation = st->generation;
    saved_edits_ = edits = st->edits;
  }
  if (failed.empty()) failed = writer->commit();
  writer.reset();
  if (!failed.empty()) {
    log("cache not written (" + failed + ")");
    return;
  }
  if (!adopt) return;
  // The filters now lie in the file as well: taken from its mapping, checked like any cache,
  // they leave this server's private memory for the page cache.
  auto opened = LoadedCache::open(limits_.cache_dir, dir_);
  auto* cache = std::get_if<std::unique_ptr<LoadedCache>>(&opened);
  if (cache == nullptr || !(*cache)->shared()) return;  // a private copy saves nothing
  // The mapping and the store's memory given up are let go of once the lock is (unmapping the
  // kernel's takes 25 ms).
  std::shared_ptr<const LoadedCache> given_up;
  FilterStore::Released released;
  bool adopted = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    IndexState* st = state_.get();
    if (st == nullptr || !refused_.empty() || st->generation != generation || st->edits != edits) {
      return;
    }
    // Looking the files up takes a while too: calls go first meanwhile, and one that changed
    // the state leaves the filters where they are (the next save maps them).
    const std::function<bool()> unchanged = unchanged_since(st);
    std::optional<CachedFilters> found =
        find_cached_filters(*st, **cache, [&] { return give_way(lock, unchanged, 0); });
    if (found) {
      given_up = st->cache;
      released = take_cached_filters(*st, *found, std::move(*cache));
      reorder_filters(*st);
      adopted = true;
    }
  }
  given_up.reset();
  released = FilterStore::Released{};
  if (adopted) ::malloc_trim(0);
}

void TreeIndex::log(const std::string& text) {
  std::string line =
      "kelvane-explore-tamrel-mcp: index of " + platform::to_valid_utf8(dir_) + ": " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void TreeIndex::build(bool use_cache) {
  const auto started = std::chrono::steady_clock::now();
  auto st = limits_.filter_block_words != 0
                ? std::make_unique<IndexState>(limits_.filter_block_words)
                : std::make_unique<IndexState>();
  std::string refused;
  bool copied = false;
  struct stat root;
  st->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (st->inotify_fd < 0) {
    refused = std::string("no inotify instance: ") + std::strerror(errno);
  } else if ((st->root_fd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 ||
             ::fstat(st->root_fd, &root) != 0) {
    refused = "the directory cannot be read";
  } else if (!can_open_beneath(st->root_fd)) {
    refused = "this kernel cannot open files beneath a directory (openat2)";
  } else if (!reports_every_change(st->root_fd)) {
    refused = "its file system does not report every change";
  } else if ((st->mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) < 0) {
    refused = "the mount table cannot be watched (/proc/self/mountinfo)";
  } else {
    st->mounts = mounts_concerning(read_mount_table(st->mounts_fd), dir_);
    st->mount_points = mount_points_below(st->mounts, dir_);
    st->device = static_cast<uint64_t>(root.st_dev);
    if (use_cache && !limits_.cache_dir.empty()) {
      auto opened = LoadedCache::open(
          limits_.cache_dir, dir_,
          limits_.racy_margin_ns >= 0 ? limits_.racy_margin_ns : kRacyMarginNs, true);
      if (auto* why = std::get_if<std::string>(&opened); why != nullptr) {
        if (!why->empty()) log("cache not used (" + *why + "); building afresh");
      } else {
        st->cache = std::move(std::get<std::unique_ptr<LoadedCache>>(opened));
      }
    }
    // The checksum is computed while the tree is listed; nothing taken from the cache is
    // used before it matched.
    bool checksum_matches = true;
    std::thread checksum;
    if (st->cache) {
      checksum = std::thread([&checksum_matches, cache = st->cache.get()] {
        checksum_matches = cache->checksum_matches();
      });
    }
    if (!scan_directory(*st, ScanContext{dir_, limits_, stop_, st->cache.get()}, "", true)) {
      refused = "the inotify watch limit was reached";
    } else if (st->dirs.count("") == 0) {
      refused = "the directory cannot be read";
    }
    if (checksum.joinable()) checksum.join();
    if (!checksum_matches) {
      log("cache not used (its checksum is wrong); building afresh");
      st.reset();
      build(false);
      return;
    }
    // Taken from a copy, the cache is written anew (below: not current).
    copied = st->cache && st->cache->lease_broken();
    if (copied && !keep_cache_privately(*st)) {
      log("cache not used (it is being written to in place and cannot be copied); "
          "building afresh");
      st.reset();
      build(false);
      return;
    }
  }
  // Nothing taken from the cache: its mapping is not kept.
  if (st->from_cache == 0) st->cache.reset();
  // Everything taken from the cache, nothing gone: it holds this state already.
  const bool cache_current = st->cache && !copied && st->from_cache == st->files.size() &&
                             st->cache->files() == st->from_cache;
  if (stop_) return;
  if (refused.empty()) write_catalog(*st, dir_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused.empty()) {
      char text[200];
      std::snprintf(
          text, sizeof text,
          "ready: %zu files (%zu from the cache, %zu read), %zu directories, %.1f MiB "
          "of filters (%.1f MiB shared with the cache), %.2f s",
          st->files.size(), st->from_cache, st->files.size() - st->from_cache, st->dirs.size(),
          static_cast<double>(st->store.kept_bytes() +
                              (st->cache ? st->cache->filter_bytes() : 0)) /
              (1 << 20),
          static_cast<double>(st->cache && st->cache->shared() ? st->cache->filter_bytes() : 0) /
              (1 << 20),
          seconds);
      message = text;
      // Filters kept in the store for long (no cache to map them from) are worth large pages.
      if (limits_.cache_dir.empty()) st->store.prefer_large_pages();
      st->generation = ++generations_;
      if (cache_current) {
        saved_generation_ = st->generation;
        saved_edits_ = st->edits;
      }
      state_ = std::move(st);
    } else {
      refused_ = refused;
      message = "not kept (" + refused + "); searches there read every file";
    }
  }
  // The scan's threads left what they used free in their own heaps: back to the system before
  // the index says it is ready (calls are answered from it meanwhile), so that what a server
  // holds once ready is what it keeps.
  ::malloc_trim(0);
  log(message);
  if (refused.empty() && !cache_current) {
    {
      std::lock_guard<std::mutex> lock(due_mutex_);
      always_due_ = true;
    }
    cache_due();
  }
}

void TreeIndex::start_rebuild(const char* why) {
  state_.reset();
  log(std::string(why) + "; rebuilding, searches there read every file until it is ready");
  if (builder_.joinable()) builder_.join();
  builder_ = std::thread([this] { build(); });
}

bool TreeIndex::let_go_of_cache(std::shared_ptr<const LoadedCache> copy) {
  // Someone else writes to the file mapped: its filters go on from a copy, and the saver
  // writes a new cache (and maps it) in place of what comes of the writing.
  if (!keep_cache_privately(*state_, std::move(copy))) {
    start_rebuild("its cache file is being written to in place");
    return false;
  }
  reorder_filters(*state_);
  log("its cache file is being written to in place: a copy kept, a new one to be written");
  {
    std::lock_guard<std::mutex> lock(due_mutex_);
    always_due_ = true;
  }
  cache_due();
  return true;
}

void TreeIndex::copy_leased_cache() {
  std::shared_ptr<const LoadedCache> mapped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!state_ || !refused_.empty() || !state_->cache || !state_->cache->lease_broken() ||
        copying_ != nullptr) {
      return;
    }
    mapped = state_->cache;
    copying_ = mapped.get();
  }
  // The file stays as it was while the lease is held (until `mapped` goes): copied without the
  // lock, calls meanwhile go on from the mapping.
  std::shared_ptr<const LoadedCache> copy = mapped->private_copy();
  std::lock_guard<std::mutex> lock(mutex_);
  copying_ = nullptr;
  // Without the memory, the next call tries again (and rebuilds).
  if (copy && state_ && refused_.empty() && state_->cache == mapped) {
    let_go_of_cache(std::move(copy));
  }
}

IndexState* TreeIndex::fresh_state() {
  if (!state_ || !refused_.empty()) return nullptr;
  if (mounts_changed(*state_, dir_)) {
    start_rebuild("a mount at or below it changed");
    return nullptr;
  }
  // A copy the saver makes meanwhile is taken in as soon as made (the lease holds the file
  // unchanged until then).
  if (state_->cache && state_->cache->lease_broken() && state_->cache.get() != copying_ &&
      !let_go_of_cache(nullptr)) {
    return nullptr;
  }
  const DrainOutcome drained = drain_changes(*state_, ScanContext{dir_, limits_, stop_});
  if (drained.kind == DrainOutcome::kRebuild) {
    start_rebuild(drained.why.c_str());
    return nullptr;
  }
  if (drained.kind == DrainOutcome::kRefuse) {
    state_.reset();
    refused_ = drained.why;
    log("not kept (" + refused_ + "); searches there read every file");
    return nullptr;
  }
  IndexState& st = *state_;
  size_t overlay_entries = 0;
  for (const std::string& rel : st.dirty) overlay_entries += st.dirs[rel].children.size();
  const size_t most =
      limits_.catalog_after != SIZE_MAX ? limits_.catalog_after : kMaxOverlayEntries;
  if (!st.catalog || overlay_entries > most) {
    write_catalog(st, dir_);
    cache_due();  // changes are written to the cache in batches, with the catalog
  }
  return st.catalog ? &st : nullptr;
}

std::unique_lock<std::mutex> TreeIndex::lock_for_call() {
  calls_waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock<std::mutex> lock(mutex_);
  calls_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

std::shared_ptr<const OwnedFd> TreeIndex::catalog(std::shared_ptr<void>* hold) {
  std::unique_lock<std::mutex> lock = lock_for_call();
  IndexState* st = fresh_state();
  if (st == nullptr) return nullptr;
  if (hold != nullptr) {
    ++holds_;  // under the lock, as settle_changes looks
    *hold = std::shared_ptr<void>(nullptr, [this](void*) { --holds_; });
  }
  return st->catalog;
}

bool TreeIndex::plan(const QuadgramCondition& condition, const std::vector<std::string>& roots,
                     const std::optional<NameCondition>& names, SearchPlan& plan) {
  std::unique_lock<std::mutex> lock = lock_for_call();
  IndexState* fresh = fresh_state();
  if (fresh == nullptr) return false;
  return plan_search(*fresh, dir_, condition, roots, names, plan);
}

std::optional<IndexSet::PendingPlan> IndexSet::prepare(const std::vector<std::string>& args,
                                                       const std::vector<std::string>& allowed) {
  if (allowed.empty()) return std::nullopt;
  Result<Config> parsed = parse_args(args);
  if (!parsed.ok()) return std::nullopt;
  const Config& config = parsed.value();
  QuadgramCondition condition;
  std::optional<NameCondition> names;
  const CaseResolution rule = resolve_case(config.case_mode, config.pattern);
  // Names are tested below a single root, where the walk may settle whole directories by their
  // totals, for a literal of two bytes or more.
  if ((config.target == "path" || config.target == "content_or_path") && !config.regex &&
      config.pattern.size() >= 2 && config.root_args.size() == 1) {
    names = NameCondition{name_signature(config.pattern), config.path_scope == "basename",
                          config.target == "content_or_path"};
    // A byte outside ASCII leaves nothing to test (every bit set: every name passes).
    if (names->bigrams[0] == ~0ull) names.reset();
  }
  if (config.target == "path") {
    // Nothing is read: every file is settled from the listing.
    condition.none = false;
    condition.all_of.emplace_back();
  } else if (config.target == "content" || config.target == "content_or_path") {
    if (config.pattern.empty()) return std::nullopt;
    condition = condition_for(config.pattern, config.regex, rule.case_sensitive);
    if (condition.none) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The roots as the search process forms them, from the first allowed directory; the plan
  // comes from the indexed directory that holds them all (the catalog knows no other file).
  std::vector<std::string> roots;
  for (const std::string& arg : config.root_args) {
    roots.push_back(
        absolute_path(!arg.empty() && arg.front() == '/' ? arg : allowed.front() + "/" + arg));
  }
  std::shared_ptr<TreeIndex> tree;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& dir : allowed) {
      auto it = trees_.find(dir);
      if (it == trees_.end()) continue;
      const bool holds_all = std::all_of(roots.begin(), roots.end(), [&dir](const std::string& r) {
        return r == dir || dir == "/" ||
               (r.size() > dir.size() && r.compare(0, dir.size(), dir) == 0 &&
                r[dir.size()] == '/');
      });
      if (holds_all) {
        tree = it->second;
        break;
      }
    }
  }
  if (!tree) return std::nullopt;
  std::shared_ptr<void> hold;
  std::shared_ptr<const OwnedFd> catalog = tree->catalog(&hold);
  if (!catalog) return std::nullopt;
  PendingPlan prepared;
  prepared.tree = std::move(tree);
  prepared.condition = std::move(condition);
  prepared.roots = std::move(roots);
  prepared.catalog = std::move(catalog);
  prepared.names = names;
  prepared.hold = std::move(hold);
  return prepared;
}

std::optional<SearchPlan> IndexSet::plan(const PendingPlan& prepared) {
  // For tests: the plan made late, as if the call's process took long to start.
  if (const char* delay = std::getenv("KELVANE_MCP_TEST_PLAN_DELAY_MS"); delay && *delay) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoull(delay, nullptr, 10)));
  }
  SearchPlan plan;
  const bool planned =
      prepared.tree->plan(prepared.condition, prepared.roots, prepared.names, plan);
  prepared.hold.reset();
  if (!planned) return std::nullopt;
  // The process was started with the catalog of `prepare`; a plan of another is of no use to it.
  if (plan.catalog != prepared.catalog) return std::nullopt;
  return plan;
}

}  // namespace kelvane::mcp

namespace kelvane::mcp {

IndexSet::IndexSet(IndexLimits limits) : limits_(std::move(limits)) {
  (void)::mallopt(M_ARENA_MAX, kHeaps);
  if (!limits_.cache_dir.empty()) remove_unused_caches(limits_.cache_dir);
}

void IndexSet::track(const std::vector<std::string>& dirs) {
  std::map<std::string, std::shared_ptr<TreeIndex>> kept;
  std::map<std::string, std::shared_ptr<TreeIndex>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& dir : dirs) {
      auto it = trees_.find(dir);
      kept[dir] = it != trees_.end() ? it->second : std::make_shared<TreeIndex>(dir, limits_);
    }
    for (auto& [dir, tree] : trees_) {
      if (kept.count(dir) == 0) dropped[dir] = std::move(tree);
    }
    trees_ = std::move(kept);
  }
  // Dropped indexes end here, outside the lock (their builders are waited for).
}

}  // namespace kelvane::mcp
