#include "search_worker.h"

#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app.h"
#include "config.h"
#include "listing.h"
#include "platform/dir_walker.h"
#include "roots.h"
#include "search.h"
#include "search_protocol.h"
#include "tree_listing.h"

namespace kelvane::mcp {

namespace {

// The heap a search process makes ready while it waits for its call.
constexpr size_t kWarmHeapBytes = size_t{16} << 20;

// Has the allocator keep what is freed, and serve blocks of up to 32 MiB from its heap, then
// touches `kWarmHeapBytes` of that heap while nothing waits on `fd` and frees them: the search's
// allocations then find pages already mapped, where each first touch of a page is costly.
void warm_heap(int fd) {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  auto* block = static_cast<volatile char*>(std::malloc(kWarmHeapBytes));
  if (block == nullptr) return;
  constexpr size_t kStep = size_t{256} << 10;
  for (size_t at = 0; at < kWarmHeapBytes; at += kStep) {
    pollfd input = {fd, POLLIN, 0};
    if (::poll(&input, 1, 0) != 0) break;  // the call has come (or the input has ended)
    for (size_t i = at; i < at + kStep; i += 4096) block[i] = 0;
  }
  std::free(const_cast<char*>(block));
}

// The index's listing as the plan will give it, handed to the search before the plan has come,
// so that the search gets ready (matchers, ignore files, roots) while the server makes the plan:
// the first question reads the plan from the input (the other threads asking meanwhile wait
// for it). Without a listing in the plan it knows no directory, and the search walks the disk
// as it does without a listing. Any thread.
class PlannedListing : public TreeListing {
 public:
  // `received` holds what of the plan has been read from the input already.
  explicit PlannedListing(std::string received) : received_(std::move(received)) {}
  uint32_t find(std::string_view path, uint64_t device, uint64_t inode) const override {
    const TreeListing* listing = wait();
    return listing != nullptr ? listing->find(path, device, inode) : kUnlisted;
  }
  // The next two take handles that find gave, so the listing is there.
  void list(uint32_t dir, const std::function<void(const ListedEntry&)>& on_entry) const override {
    if (const TreeListing* listing = wait()) listing->list(dir, on_entry);
  }
  std::optional<ListedTotals> totals(uint32_t dir) const override {
    const TreeListing* listing = wait();
    return listing != nullptr ? listing->totals(dir) : std::nullopt;
  }
  // The listing, the plan read first if no thread has read it yet. The process ends (status 2)
  // on an input that is not a plan.
  const TreeListing* wait() const {
    if (const TreeListing* known = known_.load(std::memory_order_acquire)) return known;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_ && !reading_) {
      reading_ = true;
      lock.unlock();
      std::shared_ptr<const TreeListing> listing = read_plan();
      lock.lock();
      listing_ = std::move(listing);
      ready_ = true;
      provided_.notify_all();
    }
    provided_.wait(lock, [this] { return ready_; });
    known_.store(listing_.get(), std::memory_order_release);
    return listing_.get();
  }

 private:
  std::shared_ptr<const TreeListing> read_plan() const {
    if (!read_onto(STDIN_FILENO, received_)) ::_exit(2);
    std::string_view tail = received_;
    std::optional<std::vector<std::string>> plan = take_strings(tail);
    if (!plan) ::_exit(2);
    return plan->size() == 2 && (*plan)[0] == kPlanMark
               ? MappedListing::open(kCatalogFd, (*plan)[1])
               : nullptr;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable provided_;
  mutable bool reading_ = false;
  mutable bool ready_ = false;
  mutable std::string received_;
  mutable std::shared_ptr<const TreeListing> listing_;
  mutable std::atomic<const TreeListing*> known_{nullptr};
};

// Writes the answer; the process status.
int answer(char kind, const std::string& text) {
  const std::string out = encode_answer(kind, text);
  return write_all(STDOUT_FILENO, out.data(), out.size()) ? 0 : 2;
}

}  // namespace

int worker_main(const char* server_pid) {
  // End with the server, whatever way it ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != server_pid) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing can be written through a read-only view, whatever the search is made to do; while
  // the process has a single thread.
  const bool read_only = read_only_view();
  // The catalog's pages and a part of the heap are touched while the process waits for its
  // call.
  MappedListing::premap(kCatalogFd);
  warm_heap(STDIN_FILENO);

  // The allowed directories and the arguments come first (their length in bytes on a line ahead
  // of them); the plan follows once the server has made it, while the roots are opened here.
  std::string payload;
  size_t newline = 0;
  while ((newline = payload.find('\n')) == std::string::npos) {
    if (!read_onto(STDIN_FILENO, payload, payload.size() + 1)) return 2;
  }
  const std::optional<uint64_t> head_size =
      parse_number(std::string_view(payload).substr(0, newline));
  if (!head_size || !read_onto(STDIN_FILENO, payload, newline + 1 + *head_size)) return 2;
  std::string_view head = std::string_view(payload).substr(newline + 1, *head_size);
  std::optional<std::vector<std::string>> allowed = take_strings(head);
  std::optional<std::vector<std::string>> args =
      allowed ? take_strings(head) : std::optional<std::vector<std::string>>();
  if (!args || !head.empty()) return 2;
  std::string rest = payload.substr(newline + 1 + *head_size);

  Result<Config> config = parse_args(*args);
  if (!config.ok()) return answer('E', message_line(config.error()));
  // The view is cut down to the allowed directories before anything in them is opened, so
  // that no descriptor leads out of it; then the mounts are sealed.
  View view = View::kShared;
  const Resolved resolved = resolve_roots(config.value());
  if (read_only) {
    const bool only_allowed = show_only(*allowed);
    if (seal_view()) view = only_allowed ? View::kAllowedOnly : View::kReadOnly;
  }
  // What was checked is what is read: the search reaches the roots only through the
  // descriptors opened here, and reads nothing outside the allowed directories at all.
  Result<std::vector<OpenedPath>> opened = open_roots(config.value(), *allowed, &resolved);
  if (!opened.ok()) return answer('E', message_line(opened.error()));
  std::vector<int> allowed_fds;
  for (const std::string& dir : *allowed) {
    for (const OpenedPath& path : opened.value()) {
      if (path.path == dir) {
        allowed_fds.push_back(path.fd);
        break;
      }
    }
  }
  // Without Landlock (an older kernel) the view, or else the descriptors alone, keep the search
  // inside.
  (void)restrict_to_reading(allowed_fds, view);
  for (OpenedPath& path : opened.value()) {
    platform::hold_path(std::move(path.path), path.fd, path.reopen_dir,
                        std::move(path.reopen_name));
  }
  // The index's listing stands in for listing the directories: files it knows cannot match are
  // counted from it instead of being read. A listing that cannot be mapped leaves the walk to
  // the disk. A plan that has come already is read now, otherwise when the walk first asks.
  const bool plan_begun = !rest.empty();
  auto planned = std::make_shared<PlannedListing>(std::move(rest));
  config.value().listing = planned;
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  if (plan_begun || ::poll(&input, 1, 0) > 0) planned->wait();

  auto counters = std::make_shared<SearchCounters>();
  std::thread([counters] {
    uint64_t last = UINT64_MAX;
    while (true) {
      const uint64_t now = counters->scanned_files.load(std::memory_order_relaxed);
      if (now != last) {
        const std::string line = std::to_string(now) + "\n";
        if (!write_all(kProgressFd, line.data(), line.size())) return;
        last = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();

  // For tests: a search made slow, to see what a long call gets.
  if (const char* delay = std::getenv("KELVANE_MCP_TEST_SEARCH_DELAY_MS")) {
    if (std::optional<uint64_t> ms = parse_number(delay)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    }
  }
  Result<std::string> document = run(std::move(config).value(), counters);
  // The server writes the whole plan before it reads the answer: a search that never asked for
  // the listing reads the plan first, or a long plan and a long answer would wait on each other.
  planned->wait();
  const int status =
      document.ok() ? answer('D', document.value()) : answer('E', message_line(document.error()));
  // The reporting thread may be mid-sleep: leave without waiting for it.
  ::_exit(status);
}

}  // namespace kelvane::mcp
