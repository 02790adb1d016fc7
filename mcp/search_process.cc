#include "search_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "search_protocol.h"

extern char** environ;

namespace kelvane::mcp {

namespace {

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
  // The mount table as it is now: the process copies it when it starts and does not follow
  // what changes afterwards where mounts do not propagate, so after a change it serves nothing.
  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  const std::string server_pid = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(kWorkerFlag),
                  const_cast<char*>(server_pid.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    if (mounts >= 0) ::close(mounts);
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
  process->mounts_ = mounts;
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
  Pipe::close_fd(mounts_);
}

bool SearchProcess::serves(const std::string& directory,
                           const std::shared_ptr<const OwnedFd>& catalog) {
  if (directory_ != directory || (catalog && catalog_ != catalog) || ended()) return false;
  // The mount table has changed since it started (the kernel marks the file so).
  pollfd changed = {mounts_, POLLPRI, 0};
  if (mounts_ >= 0 && ::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0) {
    return false;
  }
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
  bool began = false;  // it has reported: it took the call and began to search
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
        began = true;
        progress_text.append(buffer, static_cast<size_t>(n));
        files = take_progress(progress_text, files);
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
  // What it reported before it ended, if nothing was read of it yet.
  pollfd reported = {progress.read, POLLIN, 0};
  if (!began && progress.read >= 0 && ::poll(&reported, 1, 0) > 0) {
    char buffer[256];
    began = ::read(progress.read, buffer, sizeof buffer) > 0;
  }
  outcome.began = began;
  outcome.text = ending_message(status);
  return outcome;
}

}  // namespace kelvane::mcp
