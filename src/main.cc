// Process entry: parse, run, print the document or one message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"

namespace {

// Writes one message line on standard error (control characters escaped, so a quoted argument
// cannot split it). A failure to do so changes nothing.
void print_message(const std::string& message) {
  std::string line = kelvane::message_line(message);
  line.push_back('\n');
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

// Writes the document and its newline, then flushes and closes standard output; false with
// errno set when any step failed.
bool write_document(std::string& document) {
  document.push_back('\n');
  bool ok = std::fwrite(document.data(), 1, document.size(), stdout) == document.size();
  int saved = errno;
  if (std::fflush(stdout) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (std::fclose(stdout) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away early must not kill the process: the failed write is reported.
  std::signal(SIGPIPE, SIG_IGN);
  // A closed standard descriptor gets a read-only /dev/null: writes to it then fail and are
  // reported instead of landing in a file the search opened.
  kelvane::occupy_closed_standard_descriptors(O_RDONLY);

  std::vector<std::string> args(argv + 1, argv + argc);
  kelvane::Result<kelvane::Config> config = kelvane::parse_args(args);
  if (!config.ok()) {
    print_message(config.error());
    return 2;
  }
  kelvane::Result<std::string> document = kelvane::run(std::move(config).value());
  if (!document.ok()) {
    print_message(document.error());
    return 2;
  }
  if (!write_document(document.value())) {
    const int error = errno;
    print_message(std::string("cannot write to standard output: ") + std::strerror(error));
    return 2;
  }
  return 0;
}
