// Reading many small files of one directory with a few system calls: each queued file is
// opened (relative to its directory, never following a symbolic link, without blocking),
// read once into its own page-aligned slot and closed, all through one io_uring submission.
//
// Only an accelerator: a file whose read did not end exactly at its recorded size (or that
// could not be opened or read at all) is reported as not complete, and the caller reads it
// again the ordinary way, which decides every unusual case. Where io_uring is not built in,
// not offered by the kernel, or refused (a sysctl, a seccomp filter, a resource limit),
// `create` returns null and the caller never uses a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelvane::platform {

class BatchReader {
 public:
  // A reader with its own ring and slots, or null when batched reading is unavailable. Used by
  // the one thread that created it.
  static std::unique_ptr<BatchReader> create();
  virtual ~BatchReader() = default;

  // True when a file of `size` recorded bytes may be queued (not too large for a slot).
  virtual bool accepts(uint64_t size) const = 0;
  // Queues `name` (relative to the open directory `dir_fd`, which must stay open until run()
  // returns) with its recorded size; returns false when the batch is full: run it first.
  virtual bool add(int dir_fd, std::string_view name, uint64_t size) = 0;
  // Number of files queued since the last clear().
  virtual size_t size() const = 0;
  // Opens, reads and closes every queued file; returns when all are done.
  virtual void run() = 0;
  // The bytes of queued file `index` after run(), when its one read returned exactly its
  // recorded size (and the size is not 0); otherwise false.
  virtual bool complete(size_t index, std::string_view& bytes) const = 0;
  // Forgets the queued files (their bytes too).
  virtual void clear() = 0;
};

}  // namespace kelvane::platform
