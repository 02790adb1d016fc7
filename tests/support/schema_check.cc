/*
 * Hands documents, one line each, to a Python helper over a socket pair and returns its verdict.
 * The first check forks the helper and waits for its "ready" line; after that each check sends a
 * line and blocks for the answer line. One lazily built instance serves the whole process, and its
 * mutex keeps a request and its answer together. Once starting, sending or reading fails, the
 * stored reason answers all later checks.
 */
#include "support/schema_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace kelvane::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, where python3-jsonschema lives
constexpr int kAnswerTimeoutMs = 60000;

// The helper process and the socket that carries documents to it and answers back.
class Validator {
 public:
  // Closing comes before waiting: the helper runs until its input ends, so the opposite order
  // would block here.
  ~Validator() {
    if (fd_ >= 0) ::close(fd_);  // end of input: the helper ends
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::string check(std::string_view document) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) start();
    if (!broken_.empty()) return broken_;
    // A line break would make the helper see two documents and put answers out of step with
    // requests. Nothing has been sent yet, so later checks still work.
    if (document.find('\n') != std::string_view::npos) return "document holds a line break";
    std::string line(document);
    line.push_back('\n');
    if (!send_all(line)) return fail("cannot send the document to the validator");
    std::string answer = read_line();
    if (answer == "ok") return "";
    // After a time-out a late answer could be taken for the next document's, so the validator is
    // given up for good.
    if (answer.empty()) return fail("the validator stopped answering");
    return answer;
  }

 private:
  void start() {
    started_ = true;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      broken_ = std::string("socketpair: ") + std::strerror(errno);
      return;
    }
    // Both paths are built before the fork, as another thread may hold the allocator's lock at
    // that moment and the child could then hang on allocating.
    const std::string script =
        std::string(KELVANE_SOURCE_DIR) + "/tests/support/validate_documents.py";
    const std::string schema = schema_path();
    pid_ = ::fork();
    if (pid_ < 0) {
      broken_ = std::string("fork: ") + std::strerror(errno);
      ::close(pair[0]);
      ::close(pair[1]);
      return;
    }
    if (pid_ == 0) {
      ::dup2(pair[1], 0);
      ::dup2(pair[1], 1);
      const char* argv[] = {kPython, script.c_str(), schema.c_str(), nullptr};
      ::execv(kPython, const_cast<char* const*>(argv));
      // Descriptor 1 is the socket by now, so the parent reads this text as the greeting and
      // reports it in broken_.
      const char message[] = "fatal: cannot run /usr/bin/python3\n";
      (void)!::write(1, message, sizeof message - 1);
      _exit(127);
    }
    ::close(pair[1]);
    fd_ = pair[0];
    std::string greeting = read_line();
    if (greeting != "ready") {
      broken_ = "document validator did not start: " +
                (greeting.empty() ? std::string("no answer") : greeting);
    }
  }

  std::string fail(const std::string& why) {
    broken_ = why;
    return broken_;
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a vanished helper into an error return; SIGPIPE would by default kill
      // the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer line without its line break; empty at end of input, on error or on time-out.
  std::string read_line() {
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      struct pollfd p = {fd_, POLLIN, 0};
      // The limit applies to each wait, so it starts afresh whenever some bytes arrive.
      int r = ::poll(&p, 1, kAnswerTimeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return "";
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  std::string broken_;  // set once the validator cannot be used: every check fails with it
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

Validator& validator() {
  static Validator instance;
  return instance;
}

}  // namespace

std::string schema_path() {
  return std::string(KELVANE_SOURCE_DIR) + "/schema/document.schema.json";
}

std::string schema_violations(std::string_view document) { return validator().check(document); }

}  // namespace kelvane::testing
