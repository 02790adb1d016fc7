#include "worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app.h"
#include "config.h"
#include "index.h"
#include "listing.h"
#include "platform/dir_walker.h"
#include "roots.h"
#include "search.h"

extern char** environ;

namespace kelvane::mcp {

namespace {

constexpr int kProgressFd = 3;
constexpr int kCatalogFd = 4;
// The first string of the plan's list; the overlay follows it.
constexpr const char* kPlanMark = "listing";

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads from `fd` onto `buffer` until it holds at least `size` bytes, or up to the end of the
// input when `size` is SIZE_MAX; false at an error or at an end before `size` bytes.
bool read_onto(int fd, std::string& buffer, size_t size = SIZE_MAX) {
  char chunk[65536];
  while (buffer.size() < size) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return size == SIZE_MAX;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// The payload framing: a count line, then each string as a length line and its bytes.
void append_strings(std::string& payload, const std::vector<std::string>& items) {
  payload += std::to_string(items.size());
  payload.push_back('\n');
  for (const std::string& item : items) {
    payload += std::to_string(item.size());
    payload.push_back('\n');
    payload += item;
  }
}

std::optional<size_t> read_count(std::string_view& in) {
  const size_t end = in.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> n = parse_number(in.substr(0, end));
  in.remove_prefix(end + 1);
  if (!n) return std::nullopt;
  return static_cast<size_t>(*n);
}

std::optional<std::vector<std::string>> take_strings(std::string_view& in) {
  std::optional<size_t> count = read_count(in);
  if (!count) return std::nullopt;
  std::vector<std::string> items;
  for (size_t i = 0; i < *count; ++i) {
    std::optional<size_t> size = read_count(in);
    if (!size || *size > in.size()) return std::nullopt;
    items.emplace_back(in.substr(0, *size));
    in.remove_prefix(*size);
  }
  return items;
}

// The answer: its kind, the text's length on a line, then the text. The server knows from the
// length that it has the whole answer without waiting for the process to end.
int answer(char kind, const std::string& text) {
  std::string out(1, kind);
  out += std::to_string(text.size());
  out.push_back('\n');
  out += text;
  return write_all(STDOUT_FILENO, out.data(), out.size()) ? 0 : 2;
}

// The text of a whole answer in `received` (see answer), nullopt while it is not whole.
std::optional<std::string_view> whole_answer(std::string_view received) {
  if (received.empty() || (received[0] != 'D' && received[0] != 'E')) return std::nullopt;
  const size_t newline = received.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> size = parse_number(received.substr(1, newline - 1));
  if (!size || received.size() - newline - 1 != *size) return std::nullopt;
  return received.substr(newline + 1);
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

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

std::string ending_message(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigdescr_np(signal);
    return "the search failed: its process ended by signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (") + name + ")" : std::string());
  }
  if (WIFEXITED(status)) {
    return "the search failed: its process ended with status " +
           std::to_string(WEXITSTATUS(status)) + " and no answer";
  }
  return "the search failed: its process ended without an answer";
}

}  // namespace

int worker_main(const char* server_pid) {
  // End with the server, whatever way it ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::to_string(::getppid()) != server_pid) return 2;
  std::signal(SIGPIPE, SIG_IGN);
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
  // What was checked is what is read: the search reaches the roots only through the
  // descriptors opened here, and reads nothing outside the allowed directories at all.
  Result<std::vector<OpenedPath>> opened = open_roots(config.value(), *allowed);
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
  // Without Landlock (an older kernel) the descriptors alone keep the search inside.
  (void)restrict_to_reading(allowed_fds);
  for (OpenedPath& path : opened.value()) platform::hold_path(std::move(path.path), path.fd);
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

std::unique_ptr<SearchProcess> SearchProcess::start(const std::string& executable,
                                                    const std::string& directory,
                                                    std::shared_ptr<const OwnedFd> catalog,
                                                    std::string& error) {
  Pipe input, output, progress;
  if (!input.open() || !output.open() || !progress.open()) {
    error = std::string("the search failed: cannot create a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, progress.write, kProgressFd);
  if (catalog) ::posix_spawn_file_actions_adddup2(&actions, catalog->fd, kCatalogFd);
  ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The directory as it is now: one removed and made again is another, which this process
  // (working in the old one) does not serve.
  struct stat directory_stat {};
  if (::stat(directory.c_str(), &directory_stat) != 0) directory_stat = {};
  const std::string server_pid = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(kWorkerFlag),
                  const_cast<char*>(server_pid.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    error = "the search failed: cannot start its process in " + directory + ": " +
            std::strerror(spawned);
    return nullptr;
  }
  std::unique_ptr<SearchProcess> process(new SearchProcess());
  process->pid_ = pid;
  std::swap(process->input_, input.write);
  std::swap(process->output_, output.read);
  std::swap(process->progress_, progress.read);
  process->directory_ = directory;
  process->directory_id_ = {directory_stat.st_dev, directory_stat.st_ino};
  process->catalog_ = std::move(catalog);
  return process;
}

SearchProcess::~SearchProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  Pipe::close_fd(input_);
  Pipe::close_fd(output_);
  Pipe::close_fd(progress_);
}

bool SearchProcess::serves(const std::string& directory,
                           const std::shared_ptr<const OwnedFd>& catalog) {
  if (directory_ != directory || catalog_ != catalog || ended()) return false;
  struct stat now {};
  return ::stat(directory.c_str(), &now) == 0 && directory_id_.first == now.st_dev &&
         directory_id_.second == now.st_ino;
}

bool SearchProcess::ended() {
  if (!reaped_) reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
  return reaped_;
}

SearchOutcome run_search_process(std::unique_ptr<SearchProcess> process,
                                 const std::vector<std::string>& allowed,
                                 const std::vector<std::string>& args,
                                 const std::function<std::optional<std::string>()>& overlay,
                                 int cancel_fd, const std::function<void(uint64_t)>& on_progress) {
  SearchOutcome outcome;
  const pid_t pid = process->pid_;
  Pipe input, output, progress;
  std::swap(input.write, process->input_);
  std::swap(output.read, process->output_);
  std::swap(progress.read, process->progress_);
  // A worker that dies early leaves the pipe without a reader; its status tells why.
  std::string head;
  append_strings(head, allowed);
  append_strings(head, args);
  const std::string head_size = std::to_string(head.size()) + "\n";
  (void)(write_all(input.write, head_size.data(), head_size.size()) &&
         write_all(input.write, head.data(), head.size()));
  // The plan is made while the process opens its roots.
  std::optional<std::string> plan_overlay;
  if (process->catalog_) plan_overlay = overlay();
  std::string plan;
  append_strings(plan, plan_overlay ? std::vector<std::string>{kPlanMark, std::move(*plan_overlay)}
                                    : std::vector<std::string>{});
  (void)write_all(input.write, plan.data(), plan.size());
  Pipe::close_fd(input.write);

  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::milliseconds(150);
  // A quick search is answered without any report.
  auto next_tick = Clock::now() + kFirstProgress;
  uint64_t files = 0;
  std::string answer_text;
  std::optional<std::string_view> whole;  // the text of the whole answer, once received
  std::string progress_text;
  bool cancelled = false;
  while (output.read >= 0) {
    pollfd fds[3] = {{output.read, POLLIN, 0}, {progress.read, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const int ready = ::poll(fds, 3, wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
    if (ready < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) {
      cancelled = true;
      break;
    }
    char buffer[65536];
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(output.read, buffer, sizeof buffer);
      if (n > 0) {
        answer_text.append(buffer, static_cast<size_t>(n));
        whole = whole_answer(answer_text);
        if (whole) break;
      } else if (n == 0 || errno != EINTR) {
        Pipe::close_fd(output.read);
      }
    }
    if (progress.read >= 0 && fds[1].revents != 0) {
      const ssize_t n = ::read(progress.read, buffer, sizeof buffer);
      if (n > 0) {
        progress_text.append(buffer, static_cast<size_t>(n));
        const size_t last = progress_text.find_last_of('\n');
        if (last != std::string::npos) {
          const size_t start = progress_text.find_last_of('\n', last == 0 ? 0 : last - 1);
          const size_t from = start == std::string::npos || start == last ? 0 : start + 1;
          files = parse_number(std::string_view(progress_text).substr(from, last - from))
                      .value_or(files);
          progress_text.erase(0, last + 1);
        }
      } else if (n == 0 || errno != EINTR) {
        Pipe::close_fd(progress.read);
      }
    }
    // Once its answer has begun to come the search has ended: nothing more is reported.
    if (output.read >= 0 && answer_text.empty() && Clock::now() >= next_tick) {
      on_progress(files);
      next_tick = Clock::now() + kTick;
    }
  }
  if (whole) {
    outcome.kind =
        answer_text[0] == 'D' ? SearchOutcome::Kind::kDocument : SearchOutcome::Kind::kFailure;
    outcome.text = std::string(*whole);
    // The process is ending; it is reaped once the answer has gone out.
    outcome.ending = std::move(process);
    return outcome;
  }
  if (cancelled || output.read >= 0) ::kill(pid, SIGKILL);
  int status = process->status_;
  if (!process->reaped_) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process->reaped_ = true;
  }
  if (cancelled) {
    outcome.kind = SearchOutcome::Kind::kCancelled;
    return outcome;
  }
  outcome.text = ending_message(status);
  return outcome;
}

}  // namespace kelvane::mcp
