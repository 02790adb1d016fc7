/*
 * Validates a configuration, runs the search on it and renders the result as JSON; a failure in
 * the checks or the search comes back as an Error instead. The checks finish before the search
 * starts, so a bad configuration touches no counter. The two remaining functions stand apart from
 * that path and share no state with it: one fills closed standard descriptors, the other makes a
 * message printable on one line.
 */
#include "app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "output.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"
#include "search.h"

namespace kelvane {

namespace {

// An existing directory or regular file, symbolic links followed; unreadable status counts as
// neither. A held root is looked at through its descriptor.
bool is_directory_or_file(const std::string& path) {
  struct stat st;
  if (platform::stat_held_path(path, st, true) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

// The checks that come before any search, in their fixed order; the first failure wins.
std::optional<std::string> check_config(const Config& config) {
  for (const std::string& root : config.roots) {
    if (!is_directory_or_file(root)) {
      return "root is neither a directory nor file: " + platform::to_valid_utf8(root);
    }
  }
  if (!is_one_of(config.target, {"content", "path", "content_or_path"})) {
    return "target must be one of: content, path, content_or_path";
  }
  // The target is known to be valid by now, so an empty pattern passes only with "path".
  if (config.pattern.empty() && config.target != "path") return "pattern must not be empty";
  if (!is_one_of(config.path_scope, {"path", "basename"})) {
    return "path-scope must be one of: path, basename";
  }
  // Snippets mode is handled apart because it alone depends on the target; the list in the other
  // branch therefore leaves it out.
  if (config.mode == "snippets") {
    if (config.target == "path") {
      return "mode='snippets' is not supported for target='path'; use target='content' or "
             "target='content_or_path'";
    }
  } else if (!is_one_of(config.mode, {"files", "count"})) {
    return "mode must be one of: files, snippets, count";
  }
  // More spellings pass than the message names, such as "i" or "exact", but the comparison is
  // itself case-sensitive, so "Smart" fails.
  if (!is_one_of(config.case_mode, {"smart", "sensitive", "exact", "case-sensitive", "insensitive",
                                    "i", "ignore", "ignorecase", "case-insensitive"})) {
    return "case must be one of: smart, sensitive, insensitive";
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> run(Config config) {
  return run(std::move(config), std::make_shared<SearchCounters>());
}

Result<std::string> run(Config config, std::shared_ptr<SearchCounters> counters) {
  if (std::optional<std::string> failure = check_config(config)) return Error{std::move(*failure)};
  // Only the records the page can show are kept; the totals still cover every record.
  Result<SearchResult> result = search(config, KeepBound::for_page(config), std::move(counters));
  if (!result.ok()) return Error{result.error()};
  return render_json(config, result.value());
}

void occupy_closed_standard_descriptors(int open_flags) {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means the descriptor is closed; one that is open is left as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", open_flags);
    // open() returns the lowest free number, so with 0 open and 1 closed it normally returns 1,
    // which is already in place and must not be closed. Any other number is copied onto fd first.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::string message_line(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned comparison keeps bytes from 0x80 up, so UTF-8 text passes unchanged; as a
    // signed char they would be negative and look like control characters.
    if (byte >= 0x20 || c == '\t') {
      line.push_back(c);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      line += "\\u00";
      line.push_back(kHex[byte >> 4]);
      line.push_back(kHex[byte & 15]);
    }
  }
  return line;
}

}  // namespace kelvane
