// Reading many small files of one directory with a few system calls: each queued file is
// opened (relative to its directory, never following a symbolic link, without blocking),
// read into its own page-aligned slot, read once more to see that it ended there, and closed,
// all through one io_uring submission. No read of the batch ever waits: one that cannot complete
// at once (a file that would block, pages not yet cached) fails, and the file is left to the
// ordinary read. The caller needs no size in advance: a file longer than its slot says so, and
// can be queued again with a larger slot.
//
// Only an accelerator: a file whose end was not seen within its slot (or that could not be
// opened or read at all, or delivered nothing) is reported as such, and the caller reads it
// the ordinary way, which decides every unusual case. Where io_uring is not built in, not
// offered by the kernel, or refused (a sysctl, a seccomp filter, a resource limit), `create`
// returns null and the caller never uses a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kelvane::platform {

// Slot sizes: the slot of a file queued without a known size, and the largest slot.
inline constexpr size_t kBatchSlotBytes = 32 * 1024;
inline constexpr size_t kBatchLargestSlot = 128 * 1024;

// How a queued file's batched read went.
enum class BatchRead : uint8_t {
  kComplete,  // it delivered at least one byte, and a further read there returned nothing
  kLonger,    // the read after its slot's bytes still delivered: the file is longer than its slot
  kFailed,    // not opened, not read, nothing delivered, or a read failed
};

// A batch of small files to read. Not thread-safe: used by the one thread that created it.
class BatchReader {
 public:
  // A reader with its own ring and slots, or null when batched reading is unavailable.
  static std::unique_ptr<BatchReader> create();
  virtual ~BatchReader() = default;

  // Queues `name` (relative to the open directory `dir_fd`, which must stay open until run()
  // returns) with a slot of `capacity` bytes (1 to kBatchLargestSlot); returns false when the
  // batch is full: run it first.
  virtual bool add(int dir_fd, std::string_view name, size_t capacity) = 0;
  // Number of files queued since the last clear().
  virtual size_t size() const = 0;
  // Opens, reads and closes every queued file; returns when all are done.
  virtual void run() = 0;
  // How queued file `index` was read by run(); when kComplete, `bytes` are all of its bytes
  // (valid until clear()).
  virtual BatchRead result(size_t index, std::string_view& bytes) const = 0;
  // Forgets the queued files (their bytes too).
  virtual void clear() = 0;
};

}  // namespace kelvane::platform
