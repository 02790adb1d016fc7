/*
 * Builds fixture trees on disk and runs programs against them, capturing output, exit status and
 * peak memory. Tree operations resolve their path against the temporary root and throw when the
 * system refuses, which ends the test early. run_program prepares arguments and environment,
 * forks, drains both output pipes until they close, then reaps the child; run_tool puts the
 * binary's path in front and checks the output of successful runs against the schema.
 */
#include "support/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/schema_check.h"

extern char** environ;

namespace kelvane::testing {

namespace fs = std::filesystem;

namespace {

void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void make_parents(const std::string& full) {
  fs::path parent = fs::path(full).parent_path();
  std::error_code ec;
  // The error is dropped here because the caller's own open, symlink or mkfifo then fails and
  // reports it.
  fs::create_directories(parent, ec);
}

}  // namespace

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so root_ is taken from the buffer afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  root_ = tmpl;
}

TempTree::~TempTree() {
  // Restore permissions so that everything can be removed.
  std::error_code ec;
  // The iterator enters a directory when it is incremented, so a mode set in the loop body takes
  // effect before the descent; a fixture directory with mode 0 becomes readable in time.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and chmod both follow links, so without the symlink test a link could change
    // the mode of a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0755);
    }
  }
  ::chmod(root_.c_str(), 0755);
  fs::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view rel) const {
  if (rel.empty()) return root_;
  return root_ + "/" + std::string(rel);
}

void TempTree::write(std::string_view rel, std::string_view bytes) {
  std::string full = path(rel);
  make_parents(full);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + full);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      ::close(fd);
      fail("write " + full);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void TempTree::write_sized(std::string_view rel, size_t size, std::string_view line) {
  std::string bytes;
  bytes.reserve(size);
  while (bytes.size() < size) bytes.append(line);
  // Appending whole lines may overshoot: size 5 with "x\n" grows to 6 bytes and is cut back to
  // "x\nx\nx".
  bytes.resize(size);
  write(rel, bytes);
}

void TempTree::mkdir(std::string_view rel) {
  std::error_code ec;
  fs::create_directories(path(rel), ec);
  if (ec) throw std::runtime_error("mkdir " + path(rel) + ": " + ec.message());
}

void TempTree::symlink(std::string_view target, std::string_view rel) {
  std::string full = path(rel);
  make_parents(full);
  if (::symlink(std::string(target).c_str(), full.c_str()) != 0) fail("symlink " + full);
}

void TempTree::mkfifo(std::string_view rel) {
  std::string full = path(rel);
  make_parents(full);
  if (::mkfifo(full.c_str(), 0644) != 0) fail("mkfifo " + full);
}

void TempTree::chmod(std::string_view rel, unsigned mode) {
  if (::chmod(path(rel).c_str(), mode) != 0) fail("chmod " + path(rel));
}

void expect_schema_valid(std::string_view out) {
  // The first line break must also be the last byte: "{}\n" has it at 2 = 3 - 1 and passes, while
  // "{}\n{}\n" has it at 2, not 5, and fails.
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
    ADD_FAILURE() << "standard output is not exactly one line: " << out;
    return;
  }
  const std::string reasons = schema_violations(out.substr(0, out.size() - 1));
  if (!reasons.empty()) ADD_FAILURE() << "document breaks the schema: " << reasons << "\n" << out;
}

std::string tool_binary() {
  if (const char* over = std::getenv("KELVANE_TOOL_BINARY")) return over;
  return KELVANE_BINARY_PATH;
}

RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv;
  argv.push_back(tool_binary());
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = run_program(argv, options);
  if (result.status == 0) expect_schema_valid(result.out);
  return result;
}

RunResult run_program(const std::vector<std::string>& program_argv, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec applies to the pipe descriptors themselves, not to the copies dup2 makes on 1
  // and 2, so the program starts with just those copies.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");

  // Build argv and envp before forking.
  std::vector<std::string> argv_storage = program_argv;
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset) drop = drop || (u == name);
    // Inherited entries are dropped when replaced, since a duplicate name would leave it to the
    // program which value wins: with "LANG=C" given, an inherited "LANG=de" goes.
    for (const auto& n : options.env) drop = drop || (n.substr(0, n.find('=')) == name);
    if (!drop) env_storage.push_back(entry);
  }
  for (const auto& n : options.env) env_storage.push_back(n);
  std::vector<char*> envp;
  // Pointers are taken once env_storage is complete, because growth could move the strings and
  // leave them dangling.
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Standard input reads as empty, so a program that reads it cannot wait on the terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // A failed chdir ends with 127, just like a failed exec. A relative argv[0] containing a slash
    // is resolved after this change of directory.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
  bool killed = false;
  // Both pipes are watched together: draining one to its end first could leave the child blocked
  // on the other once that is full.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    auto now = std::chrono::steady_clock::now();
    // The short wait brings the loop back to the deadline check even when the child prints
    // nothing.
    int wait_ms = 100;
    // After the kill the loop goes on, so output already in the pipes is still collected.
    if (!killed && now >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, as a hang-up can arrive without POLLIN and the read then
      // returns 0 for end of file.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k].fd);
        // poll skips entries with a negative descriptor, so the other pipe can go on alone.
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, where getrusage would mix in children reaped
  // earlier.
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A child killed at the deadline gives 128 + 9 = 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace kelvane::testing
