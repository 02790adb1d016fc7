// Scanning: listing a tree below an indexed directory (placing a watch on each directory
// before listing it) and reading its regular files as the search would, each text file's
// quadgram filter kept in the state's store.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "index.h"
#include "index_state.h"
#include "quadgram.h"

namespace kelvane::mcp {

class LoadedCache;

// File systems whose every change, made through any path on this machine, reaches inotify
// (checked on the file system of `fd`). Others (proc, sysfs, network and FUSE file systems...)
// may change without an event. Thread-safe.
bool reports_every_change(int fd);

// What reading `rel` below the directory `root_fd` gives (opened beneath it, no link followed),
// its filter added to `store`; nullopt when it is not a regular file with a single name, cannot
// be read, or no memory for its filter can be had. `buffer` and `scratch` are the calling
// thread's. Thread-safe as far as `store` is.
std::optional<FileReading> read_indexed_file(int root_fd, const std::string& rel,
                                             std::string& buffer, QuadgramScratch& scratch,
                                             FilterStore& store);

// What a scan needs of its index: the canonical directory, its limits, and the flag that ends
// the scan early (the index is going).
struct ScanContext {
  const std::string& dir;
  const IndexLimits& limits;
  const std::atomic<bool>& stop;
  // The cache of an earlier index of the directory: files it shows unchanged are taken from it
  // in place of being read (counted in the state's from_cache).
  const LoadedCache* cache = nullptr;
};

// Watches and lists the directory `rel` of `st` and everything below it, then reads every
// regular file found (on several threads when `parallel`). False when a watch was refused for
// the watch limit. With the state's lock held (or before the state is published).
bool scan_directory(IndexState& st, const ScanContext& scan, const std::string& rel, bool parallel);

}  // namespace kelvane::mcp
