#include "roots.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "path_utils.h"
#include "platform/unicode.h"

namespace kelvane::mcp {

namespace {

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool inside_any(const std::string& path, const std::vector<std::string>& allowed) {
  for (const std::string& dir : allowed) {
    if (path_inside(path, dir)) return true;
  }
  return false;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> resolve_directory(const std::string& path) {
  struct stat st;
  std::optional<std::string> resolved = real_path(path);
  if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error{"not a directory: " + platform::to_valid_utf8(path)};
  }
  return *resolved;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  uri.remove_prefix(slash);
  std::string path;
  path.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '?' || uri[i] == '#') break;
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int high = hex_value(uri[i + 1]);
      const int low = hex_value(uri[i + 2]);
      if (high >= 0 && low >= 0) {
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    path.push_back(uri[i]);
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

bool path_inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::string resolve_as_far_as_exists(const std::string& path) {
  // Peel trailing components until what is left exists, then put them back as written.
  std::string head = path;
  std::string tail;
  while (true) {
    if (std::optional<std::string> resolved = real_path(head.empty() ? "/" : head)) {
      if (tail.empty()) return *resolved;
      return *resolved == "/" ? "/" + tail : *resolved + "/" + tail;
    }
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) return path;
    const std::string name = head.substr(slash + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    head.resize(slash);
  }
}

std::optional<std::string> check_roots_allowed(const Config& config,
                                               const std::vector<std::string>& allowed) {
  if (allowed.empty()) return "no allowed directory: the client named no directory that exists";
  for (size_t i = 0; i < config.roots.size(); ++i) {
    const std::string& root = config.roots[i];
    const std::string resolved = resolve_as_far_as_exists(root);
    // A root that is a file is walked from the directory that holds it.
    const bool inside = inside_any(resolved, allowed) &&
                        (!is_regular_file(root) ||
                         inside_any(resolve_as_far_as_exists(parent_path(root)), allowed));
    if (!inside) {
      return "root is outside the allowed directories: " +
             platform::to_valid_utf8(config.root_args[i]) + " (resolves to " +
             platform::to_valid_utf8(resolved) + ")";
    }
  }
  if (config.common_root.has_value()) {
    const std::string resolved = resolve_as_far_as_exists(*config.common_root);
    if (!inside_any(resolved, allowed)) {
      return "roots must share one allowed directory: their common directory " +
             platform::to_valid_utf8(resolved) + " is outside the allowed directories";
    }
  }
  return std::nullopt;
}

}  // namespace kelvane::mcp
