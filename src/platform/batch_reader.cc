#include "platform/batch_reader.h"

#if KELVANE_HAVE_URING

#include <fcntl.h>
#include <liburing.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kelvane::platform {

namespace {

constexpr size_t kPage = 4096;
// Files queued per batch: three ring entries each (open, read, close).
constexpr unsigned kMaxFiles = 64;
constexpr unsigned kRingEntries = 256;
// Slot memory per reader; a file larger than a quarter of it is read the ordinary way.
constexpr size_t kArenaBytes = 512 * 1024;
constexpr size_t kLargestQueued = kArenaBytes / 4;
// Opened without blocking on anything that is not a regular file, never through a link. A
// descriptor in the ring's own table has no close-on-exec flag to set.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

size_t slot_bytes(uint64_t size) {
  // At least one byte beyond the recorded size, so that a complete read is a short one; whole
  // pages, so that every slot starts on a page boundary.
  return (static_cast<size_t>(size) + 1 + kPage - 1) / kPage * kPage;
}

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
    // Touch every page once, so that reads never fault on a fresh page.
    std::memset(arena_.get(), 0, kArenaBytes);
    io_uring_params params{};
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN |
                   IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (::io_uring_queue_init_params(kRingEntries, &ring_, &params) != 0) {
      params = io_uring_params{};
      if (::io_uring_queue_init_params(kRingEntries, &ring_, &params) != 0) return false;
    }
    ready_ = true;
    if (::io_uring_register_files_sparse(&ring_, kMaxFiles) != 0) return false;
    names_.reserve(kMaxFiles);
    items_.reserve(kMaxFiles);
    return true;
  }

  bool accepts(uint64_t size) const override { return size > 0 && size <= kLargestQueued; }

  bool add(int dir_fd, std::string_view name, uint64_t size) override {
    const size_t bytes = slot_bytes(size);
    if (items_.size() >= kMaxFiles || used_ + bytes > kArenaBytes) return false;
    if (names_.size() <= items_.size()) names_.emplace_back();
    names_[items_.size()].assign(name);  // NUL-terminated, kept until run() returns
    items_.push_back(Item{dir_fd, size, used_, bytes, -1, -1});
    used_ += bytes;
    return true;
  }

  size_t size() const override { return items_.size(); }

  void run() override {
    const unsigned n = static_cast<unsigned>(items_.size());
    // Every batch is drained before the next, so the ring always has room; should it not,
    // nothing is queued and every file is read the ordinary way.
    if (n == 0 || ::io_uring_sq_space_left(&ring_) < 3 * n) return;
    for (unsigned k = 0; k < n; ++k) {
      const Item& item = items_[k];
      io_uring_sqe* open = ::io_uring_get_sqe(&ring_);
      io_uring_sqe* read = ::io_uring_get_sqe(&ring_);
      io_uring_sqe* close = ::io_uring_get_sqe(&ring_);
      ::io_uring_prep_openat_direct(open, item.dir_fd, names_[k].c_str(), kOpenFlags, 0, k);
      open->flags |= IOSQE_IO_HARDLINK;
      ::io_uring_sqe_set_data64(open, k * 4 + 0);
      ::io_uring_prep_read(read, static_cast<int>(k), arena_.get() + item.offset,
                           static_cast<unsigned>(item.capacity), 0);
      read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      ::io_uring_sqe_set_data64(read, k * 4 + 1);
      // Closes the slot whatever happened before: a hard link is never cut short.
      ::io_uring_prep_close_direct(close, k);
      ::io_uring_sqe_set_data64(close, k * 4 + 2);
    }
    int submitted;
    do {
      submitted = ::io_uring_submit_and_wait(&ring_, 3 * n);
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
      }
      ::io_uring_cqe_seen(&ring_, cqe);
      --pending;
    }
  }

  bool complete(size_t index, std::string_view& bytes) const override {
    const Item& item = items_[index];
    if (item.open_result < 0 || item.read_result <= 0) return false;
    const auto got = static_cast<uint64_t>(item.read_result);
    if (got != item.size || got >= item.capacity) return false;
    bytes = std::string_view(arena_.get() + item.offset, static_cast<size_t>(got));
    return true;
  }

  void clear() override {
    items_.clear();
    used_ = 0;
  }

 private:
  struct Item {
    int dir_fd;
    uint64_t size;
    size_t offset;
    size_t capacity;
    int open_result;
    int read_result;
  };

  io_uring ring_{};
  bool ready_ = false;
  std::unique_ptr<char, AlignedFree> arena_;
  size_t used_ = 0;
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
