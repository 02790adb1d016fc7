#include "platform/batch_reader.h"

#if KELVANE_HAVE_URING

#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kelvane::platform {

namespace {

constexpr size_t kPage = 4096;
// Files queued per batch: four ring entries each (open, read, end check, close).
constexpr unsigned kMaxFiles = 64;
constexpr unsigned kRingEntries = 4 * kMaxFiles;
// Slot memory per reader: 32 files in the usual slots, or 8 in the largest.
constexpr size_t kArenaBytes = 32 * kBatchSlotBytes;
static_assert(kBatchLargestSlot <= kArenaBytes);
// Opened without blocking on anything that is not a regular file, never through a link. A
// descriptor in the ring's own table has no close-on-exec flag to set.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
// A read that cannot complete at once fails (EAGAIN, or EOPNOTSUPP where the file cannot say)
// instead of being handed to a kernel worker thread or parked until the file turns readable,
// which for a kernel log or a pipe with a silent writer is never: O_NONBLOCK alone does not
// stop the ring from waiting. Such a file is then read the ordinary way, which counts it as an
// error at once. A regular file whose pages are not cached yet goes that way too.
constexpr int kReadFlags = RWF_NOWAIT;
// Reads from the file's own position, which the first read leaves where it stopped.
constexpr uint64_t kCurrentPosition = static_cast<uint64_t>(-1);

size_t slot_bytes(size_t capacity) { return (capacity + kPage - 1) / kPage * kPage; }

struct AlignedFree {
  void operator()(char* p) const { ::operator delete[](p, std::align_val_t{kPage}); }
};

class UringReader final : public BatchReader {
 public:
  ~UringReader() override {
    if (ready_) ::io_uring_queue_exit(&ring_);
  }

  bool init() {
    arena_.reset(static_cast<char*>(::operator new[](kArenaBytes, std::align_val_t{kPage})));
    // Back every page at once, so that reads never fault on a fresh page (a read that faults
    // is handed to a kernel worker thread). Where the kernel cannot do that in one call, touch
    // each page instead.
    if (::madvise(arena_.get(), kArenaBytes, MADV_POPULATE_WRITE) != 0) {
      std::memset(arena_.get(), 0, kArenaBytes);
    }
    io_uring_params params{};
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN |
                   IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (::io_uring_queue_init_params(kRingEntries, &ring_, &params) != 0) {
      params = io_uring_params{};
      if (::io_uring_queue_init_params(kRingEntries, &ring_, &params) != 0) return false;
    }
    ready_ = true;
    // The end check reads on from where the first read stopped.
    if ((params.features & IORING_FEAT_RW_CUR_POS) == 0) return false;
    if (::io_uring_register_files_sparse(&ring_, kMaxFiles) != 0) return false;
    names_.reserve(kMaxFiles);
    items_.reserve(kMaxFiles);
    return true;
  }

  bool add(int dir_fd, std::string_view name, size_t capacity) override {
    if (capacity == 0 || capacity > kBatchLargestSlot) return false;
    const size_t bytes = slot_bytes(capacity);
    if (items_.size() >= kMaxFiles || used_ + bytes > kArenaBytes) return false;
    if (names_.size() <= items_.size()) names_.emplace_back();
    names_[items_.size()].assign(name);  // NUL-terminated, kept until run() returns
    items_.push_back(Item{dir_fd, used_, capacity, -1, -1, -1});
    used_ += bytes;
    return true;
  }

  size_t size() const override { return items_.size(); }

  void run() override {
    const unsigned n = static_cast<unsigned>(items_.size());
    // Every batch is drained before the next, so the ring always has room; should it not,
    // nothing is queued and every file is read the ordinary way.
    if (n == 0 || ::io_uring_sq_space_left(&ring_) < 4 * n) return;
    for (unsigned k = 0; k < n; ++k) {
      const Item& item = items_[k];
      io_uring_sqe* open = ::io_uring_get_sqe(&ring_);
      io_uring_sqe* read = ::io_uring_get_sqe(&ring_);
      io_uring_sqe* check = ::io_uring_get_sqe(&ring_);
      io_uring_sqe* close = ::io_uring_get_sqe(&ring_);
      ::io_uring_prep_openat_direct(open, item.dir_fd, names_[k].c_str(), kOpenFlags, 0, k);
      open->flags |= IOSQE_IO_HARDLINK;
      ::io_uring_sqe_set_data64(open, k * 4 + 0);
      ::io_uring_prep_read(read, static_cast<int>(k), arena_.get() + item.offset,
                           static_cast<unsigned>(item.capacity), kCurrentPosition);
      read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      read->rw_flags = kReadFlags;
      ::io_uring_sqe_set_data64(read, k * 4 + 1);
      // One byte more from where the read stopped: nothing means the file ended there.
      ::io_uring_prep_read(check, static_cast<int>(k), &scratch_[k], 1, kCurrentPosition);
      check->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      check->rw_flags = kReadFlags;
      ::io_uring_sqe_set_data64(check, k * 4 + 2);
      // Closes the slot whatever happened before: a hard link is never cut short.
      ::io_uring_prep_close_direct(close, k);
      ::io_uring_sqe_set_data64(close, k * 4 + 3);
    }
    int submitted;
    do {
      submitted = ::io_uring_submit_and_wait(&ring_, 4 * n);
    } while (submitted == -EINTR);
    if (submitted < 0) return;  // nothing ran: every file is read the ordinary way
    unsigned pending = static_cast<unsigned>(submitted);
    while (pending > 0) {
      io_uring_cqe* cqe = nullptr;
      const int rc = ::io_uring_wait_cqe(&ring_, &cqe);
      if (rc == -EINTR) continue;
      if (rc < 0) break;
      const uint64_t data = ::io_uring_cqe_get_data64(cqe);
      const size_t k = static_cast<size_t>(data / 4);
      if (k < items_.size()) {
        if (data % 4 == 0) items_[k].open_result = cqe->res;
        if (data % 4 == 1) items_[k].read_result = cqe->res;
        if (data % 4 == 2) items_[k].check_result = cqe->res;
      }
      ::io_uring_cqe_seen(&ring_, cqe);
      --pending;
    }
  }

  BatchRead result(size_t index, std::string_view& bytes) const override {
    const Item& item = items_[index];
    if (item.open_result < 0 || item.read_result <= 0 || item.check_result < 0) {
      return BatchRead::kFailed;
    }
    if (item.check_result > 0) return BatchRead::kLonger;
    bytes = std::string_view(arena_.get() + item.offset, static_cast<size_t>(item.read_result));
    return BatchRead::kComplete;
  }

  void clear() override {
    items_.clear();
    used_ = 0;
  }

 private:
  struct Item {
    int dir_fd;
    size_t offset;
    size_t capacity;
    int open_result;
    int read_result;
    int check_result;
  };

  io_uring ring_{};
  bool ready_ = false;
  std::unique_ptr<char, AlignedFree> arena_;
  size_t used_ = 0;
  char scratch_[kMaxFiles] = {};  // the end checks' bytes, never looked at
  std::vector<std::string> names_;
  std::vector<Item> items_;
};

}  // namespace

std::unique_ptr<BatchReader> BatchReader::create() {
  auto reader = std::make_unique<UringReader>();
  if (!reader->init()) return nullptr;
  return reader;
}

}  // namespace kelvane::platform

#else

namespace kelvane::platform {

std::unique_ptr<BatchReader> BatchReader::create() { return nullptr; }

}  // namespace kelvane::platform

#endif
