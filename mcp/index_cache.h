// The index kept on disk between servers: one cache file per indexed directory, holding its
// listing, each file's identity and what reading it gave, and the files' filters. A server
// starting on the directory takes from it every file whose identity is unchanged and older
// than the moment the cache was written (by a margin: see kRacyMarginNs), and reads the rest.
// A cache is written whole to a new file renamed into place, never changed in place; anything
// read from one is checked before use, and a cache that fails a check is not used at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cache_format.h"
#include "index_state.h"
#include "quadgram.h"

namespace kelvane::mcp {

// A file changed within this time before a cache was written may have changed again without
// its times moving: the kernel stamps files from a clock that lags the real one by up to a
// tick, and some file systems keep coarser times. Such a file is read again at start.
inline constexpr int64_t kRacyMarginNs = int64_t{2} * 1000000000;

// Cache files not used for this long are removed when a server starts.
inline constexpr int64_t kUnusedCacheNs = int64_t{30} * 24 * 3600 * 1000000000;

// Where this user's caches live: $XDG_CACHE_HOME/kelvane-explore-tamrel when XDG_CACHE_HOME is
// an absolute path, else ~/.cache/kelvane-explore-tamrel; empty when there is no home.
std::string default_cache_dir();

// The name of the cache file of the canonical directory `dir` inside the cache directory.
// Pure.
std::string cache_file_name(const std::string& dir);

// The bytes of a cache of `st` (the index of the canonical directory `dir`) written at
// `written_ns` (the real-time clock, taken before anything of `st` is read). Pure.
std::string encode_cache(const IndexState& st, const std::string& dir, int64_t written_ns);

// Writes `bytes` as the cache file `name` in the directory `cache_dir` (created 0700 when
// missing): a new file of mode 0600 in the same directory, synced, then renamed over the old
// one. An empty result, or why not.
std::string write_cache_file(const std::string& cache_dir, const std::string& name,
                             std::string_view bytes);

// What CacheWriter::encode gives when its `go_on` said false.
inline constexpr std::string_view kEncodingAbandoned = "abandoned: the index changed meanwhile";

// A new version of a cache file, written beside it (under the lock that lets one server at a
// time write one) and put in its place whole; what it has not put in place is removed when it
// goes. One thread.
class CacheWriter {
 public:
  // Takes the lock of the cache file `name` in `cache_dir` (created 0700 when missing) and
  // creates the new file (0600). Null with `why` empty when another server writes a version
  // now, or with `why` saying what failed.
  static std::unique_ptr<CacheWriter> begin(const std::string& cache_dir, const std::string& name,
                                            std::string& why);
  ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;
  // Writes the cache of `st` (the index of the canonical directory `dir`) at `written_ns`, the
  // bytes encode_cache gives, into the new file record by record through buffers of
  // `buffer_bytes` a part (no copy of the whole in memory); its checksum is left to commit.
  // Reads `st` only. Asks `go_on` (if any) every few dozen directories: the caller may let
  // others at `st` meanwhile, and says false when they changed it, which abandons the
  // encoding (kEncodingAbandoned; the writer is then of no more use). "" or why not.
  std::string encode(const IndexState& st, const std::string& dir, int64_t written_ns,
                     size_t buffer_bytes = size_t{1} << 16,
                     const std::function<bool()>& go_on = nullptr);
  // Or `bytes`, as they are.
  std::string put(std::string_view bytes);
  // After encode, the checksum of the file as written, into its header; then synced and
  // renamed over the old one. "" or why not.
  std::string commit();

 private:
  CacheWriter() = default;
  int dir_fd_ = -1, lock_fd_ = -1, fd_ = -1;
  std::string name_, temp_;
  std::optional<cache_format::CacheHeader> header_;
};

// Removes the cache files in `cache_dir` not used (written or taken at start) for
// kUnusedCacheNs, and temporary files of writes that ended unfinished (no writer holds the
// cache's lock) or a day old. Quiet about failures.
void remove_unused_caches(const std::string& cache_dir);

// Called, on a thread of its own, each time a process is about to write to or cut short a cache
// file some LoadedCache maps (see lease_broken). Set once, before the first cache is opened.
void on_cache_lease_break(void (*callback)());

// A cache file opened and checked whole: every record within bounds. Mapped read-only under a
// read lease: the kernel holds back whoever opens the file for writing or truncates it until
// the lease is let go (the file closed, with the cache), telling us first; a file that cannot be
// leased (its file system, or a writer that had it open already) is read into private memory
// instead, and nothing can change it under us. Immutable after open; any thread.
class LoadedCache {
 public:
  ~LoadedCache();
  LoadedCache& operator=(const LoadedCache&) = delete;

  // The cache of the canonical directory `dir` in `cache_dir`, or why it is not used ("" when
  // there is none yet). Refused: not a regular file or directory owned by this user, writable
  // by group or others, reached through a symbolic link, of another format version, truncated,
  // a wrong checksum, a record out of bounds, or the cache of another directory.
  // Files are taken when older than the write by `racy_margin_ns`. With `defer_checksum`, the
  // checksum is left to checksum_matches (every record is still checked within bounds): what
  // is taken from the cache meanwhile is to be used only once it matched.
  static std::variant<std::unique_ptr<LoadedCache>, std::string> open(
      const std::string& cache_dir, const std::string& dir, int64_t racy_margin_ns = kRacyMarginNs,
      bool defer_checksum = false);
  // Whether the whole file has the checksum its header says. Any thread.
  bool checksum_matches() const;
  // Whether the file is mapped (its filters in the page cache, shared with every server mapping
  // it) rather than read into private memory.
  bool shared() const { return fd_ >= 0; }
  // Whether a process waits to write to the mapped file or cut it short: the cache is then to be
  // let go at once (see keep_cache_privately), before the kernel gives up waiting
  // (lease-break-time) and the mapping may change or end under us. Any thread.
  bool lease_broken() const;
  // The same cache in private memory, holding no file (the lease goes with this one); null
  // without the memory. Any thread.
  std::unique_ptr<LoadedCache> private_copy() const;

  // The cached directory `rel` ("" the indexed directory), as a number for take; nullopt when
  // the cache does not list it.
  std::optional<uint32_t> directory(std::string_view rel) const;
  // The reading of the cached file `file` (a number file_of or next_file gave), when `now`
  // (its stat) shows it unchanged since and older than the write by the margin; its filter
  // lies in the mapping (valid while this cache lives). Nullopt: the file is to be read.
  std::optional<FileReading> take_file(uint32_t file, const struct stat& now) const;
  uint64_t files() const { return files_; }
  // The number of the file `name` in the cached directory `dir` whose reading the cache keeps.
  std::optional<uint32_t> file_of(uint32_t dir, std::string_view name) const;
  // The same for names asked in increasing order: `from` (0 at first) is the place among the
  // directory's children to look from, moved past every name before `name`. Linear over a
  // directory's names where file_of searches each.
  std::optional<uint32_t> next_file(uint32_t dir, std::string_view name, uint32_t& from) const;
  // The filter of the cached file `file` (a number file_of gave) in the mapping; null words
  // when it has none.
  FilterView filter_at(uint32_t file) const;
  // Bytes of filters in the mapping.
  uint64_t filter_bytes() const { return stripe_words_ * kStripes * sizeof(uint64_t); }
  int64_t written_ns() const { return written_ns_; }
  // The bytes of the file, mapped or copied (every filter lies in them).
  const char* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  LoadedCache() = default;
  LoadedCache(const LoadedCache&) = default;  // for private_copy alone (the file is not copied)
  std::string check();                        // "" when every record lies within bounds
  const char* base_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;  // the leased file, when mapped
  int64_t written_ns_ = 0;
  int64_t racy_margin_ns_ = kRacyMarginNs;
  uint64_t dirs_ = 0, children_ = 0, files_ = 0, stripe_words_ = 0, names_bytes_ = 0;
  uint64_t dirs_at_ = 0, children_at_ = 0, files_at_ = 0, filters_at_ = 0, names_at_ = 0;
  std::unordered_map<std::string_view, uint32_t> by_path_;
};

// Has the text files of `st` refer to their filters in `cache`, a cache just written from `st`
// (the same filters, word for word), giving up their own copies: the filters then live in the
// page cache, shared with every server mapping it. Nothing changes, and false, when a file's
// filter is missing from `cache`. The catalog's entries follow; its order of filters is to be
// made again afterwards (reorder_filters). With the state's lock held.
bool adopt_cached_filters(IndexState& st, std::shared_ptr<const LoadedCache> cache);

// The same in two steps, so that calls may go first meanwhile. The text files of `st` with
// their filters in `cache`, found file by file (the state is only read); nullopt when a file's
// filter is missing from `cache`, or when `go_on`, asked every few thousand files and at the end
// (it may let the state's lock go meanwhile), says no. With the state's lock held.
using CachedFilters = std::vector<std::pair<IndexedFile*, FilterView>>;
std::optional<CachedFilters> find_cached_filters(IndexState& st, const LoadedCache& cache,
                                                 const std::function<bool()>& go_on = nullptr);
// Then has those files refer to them, the state as it was when they were found; the memory the
// store gave up comes back, to be let go of once the lock is (unmapping takes a while). With
// the state's lock held.
FilterStore::Released take_cached_filters(IndexState& st, const CachedFilters& found,
                                          std::shared_ptr<const LoadedCache> cache);

// Has `st` take the filters of its cache, whose lease is being broken, from a private copy of
// it (made while the lease still holds the file unchanged) and let go of the file: the process
// held back goes on, and nothing it does reaches the index. False, nothing changed, without the
// memory. The catalog's entries follow; its order of filters is to be made again afterwards
// (reorder_filters), unless the catalog is still to be written. `copy`, when given, is the
// cache's private_copy made beforehand (without the lock). With the state's lock held.
bool keep_cache_privately(IndexState& st, std::shared_ptr<const LoadedCache> copy = nullptr);

}  // namespace kelvane::mcp
