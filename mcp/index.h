// The server's live index of a directory tree: for every regular file, what its reading gives
// the content search (its length, binary, above the size limit) and its trigram filter, kept as
// fresh as the disk by inotify watches on every directory. It only ever tells a search which
// files it need not read; a file it does not know, or any doubt about freshness, means reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "trigram.h"

namespace kelvane::mcp {

// Limits that tests lower to reach the fallbacks; zero means none of our own.
struct IndexLimits {
  size_t max_watches = 0;  // directories watched at most; one more counts as the limit
  size_t max_queued = 0;   // events taken in one drain at most; more counts as an overflow
  size_t threads = 0;      // files read at once while building (0: the processors)
  bool trust_all_filesystems = false;
  // The limits named by KELVANE_MCP_INDEX_MAX_WATCHES and KELVANE_MCP_INDEX_MAX_EVENTS.
  static IndexLimits from_environment();
};

// The skip table handed to a search process: entries sorted by full path, each what reading
// that file would give (KnownContent). Built by the server, read by the search process.
class SkipTable {
 public:
  // Appends one entry; the caller appends in any order, finish() sorts.
  void add(std::string_view full_path, const KnownContent& known);
  // The encoded table (finish() first).
  const std::string& bytes() const { return bytes_; }
  size_t size() const { return count_; }

  // Decodes an encoded table; nullopt when malformed. The views point into `bytes`, which must
  // outlive the result. Any thread; the result is read-only and may be shared.
  struct Entry {
    std::string_view path;
    KnownContent known;
  };
  static std::optional<std::vector<Entry>> decode(std::string_view bytes);
  // The entry of `path` in decoded, sorted `entries`, or nullopt. Thread-safe (pure).
  static std::optional<KnownContent> find(const std::vector<Entry>& entries, std::string_view path);

 private:
  std::string bytes_;
  size_t count_ = 0;
};

// The index of one canonical directory. Built by a thread of its own from construction; every
// other member may be called from any thread (one lock inside).
class TreeIndex {
 public:
  TreeIndex(std::string dir, IndexLimits limits);
  ~TreeIndex();
  TreeIndex(const TreeIndex&) = delete;
  TreeIndex& operator=(const TreeIndex&) = delete;

  const std::string& dir() const { return dir_; }

  // Takes every change reported so far into the index, then, when the index is ready and its
  // freshness is guaranteed, adds to `table` each known file whose full path starts with one of
  // `prefixes` (each a directory path without a trailing slash, or a file path) and that
  // `condition` rules out, or that is binary or above the size limit; returns true. Returns
  // false, adding nothing, when the index cannot answer (still building, rebuilding after an
  // overflow, watches refused): the search must read every file.
  bool add_skips(const TrigramCondition& condition, const std::vector<std::string>& prefixes,
                 SkipTable& table);

  // Files known and the bytes their filters take (for the log and the benchmarks).
  struct Stats {
    size_t files = 0;
    size_t directories = 0;
    size_t filter_bytes = 0;
  };
  Stats stats();

  // Blocks until the first build has ended (ready or refused); for tests and benchmarks.
  void wait_built();

 private:
  struct Entry;
  struct State;

  void build();                          // the builder thread
  void drain();                          // with mutex_ held
  void refresh(const std::string& rel);  // with mutex_ held
  void remove_under(State& st, const std::string& rel);
  bool scan_directory(State& st, const std::string& rel, uint64_t device, bool parallel);
  void start_rebuild(const char* why);  // with mutex_ held
  void log(const std::string& text);

  const std::string dir_;
  const IndexLimits limits_;
  std::mutex mutex_;
  std::unique_ptr<State> state_;  // null while building
  std::string refused_;           // non-empty: never answers (the reason)
  std::atomic<bool> stop_{false};
  std::atomic<bool> built_{false};
  std::thread builder_;
};

}  // namespace kelvane::mcp

namespace kelvane::mcp {

// The indexes of the directories a server may search. Thread-safe (one lock inside).
class IndexSet {
 public:
  explicit IndexSet(IndexLimits limits) : limits_(limits) {}

  // Indexes exactly `dirs` from now on: keeps the indexes of those already indexed, starts the
  // others (built in the background), drops the rest.
  void track(const std::vector<std::string>& dirs);

  // The encoded skip table for a search with the command-line arguments `args` run from
  // `allowed.front()`: empty when the search reads every file (a path search, a pattern from
  // which no condition follows, arguments the search will refuse, no index ready).
  std::string skips_for(const std::vector<std::string>& args,
                        const std::vector<std::string>& allowed);

  // The index of `dir`, when tracked (for tests and benchmarks).
  std::shared_ptr<TreeIndex> find(const std::string& dir);

 private:
  const IndexLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TreeIndex>> trees_;
};

}  // namespace kelvane::mcp
