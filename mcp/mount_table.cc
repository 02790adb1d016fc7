/*
 * Turns the kernel's mount table into a short list that can be compared for one directory. The
 * text from read_mount_table is cut into lines and fields by mounts_concerning, which decodes each
 * mount point before testing it against the directory. No state is kept between calls.
 */
#include "mount_table.h"

#include <unistd.h>

#include <cerrno>

namespace kelvane::mcp {

namespace {

// A mount point as the kernel writes it: space, tab, newline and backslash as octal escapes.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: \040 gives 0 * 64 + 4 * 8 + 0 =
    // 32, a space. An incomplete escape is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// True when `point` is `dir`, lies below it, or holds it.
bool concerns(const std::string& point, const std::string& dir) {
  auto below = [](const std::string& path, const std::string& top) {
    // The slash test keeps /srv/ab from counting as below /srv/a; "/" needs its own case, as no
    // second slash follows it.
    return top == "/" || path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
            path[top.size()] == '/');
  };
  return below(point, dir) || below(dir, point);
}

}  // namespace

std::vector<std::string> mounts_concerning(std::string_view mountinfo, const std::string& dir) {
  std::vector<std::string> out;
  while (!mountinfo.empty()) {
    const size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
    std::string_view fields[5];
    size_t n = 0;
    while (n < 5 && !line.empty()) {
      const size_t space = line.find(' ');
      fields[n++] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    if (n < 5) continue;
    // Decoded only after the split, since a decoded space would look like a field's end.
    std::string point = unescape(fields[4]);
    if (!concerns(point, dir)) continue;
    out.push_back(std::string(fields[0]) + " " + point);
  }
  return out;
}

std::string read_mount_table(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Part of a table would look like mounts gone, so what was read is dropped.
    if (n < 0) return std::string();
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace kelvane::mcp
