/*
 * Turns path text into other path text by string work alone, asking the system only for the
 * working directory, so a path need not exist. absolute_path splits its input into components and
 * rebuilds it, while the others trim or join the text in place and leave inner ".." components
 * alone.
 */
#include "path_utils.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/dir_walker.h"
#include "platform/unicode.h"

namespace kelvane {

namespace {

std::string current_directory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    // Only ERANGE means the buffer was too small. Doubling from 4096 bytes ends after a try with
    // 32 MiB, since 16 MiB does not yet exceed the limit.
    if (errno != ERANGE || buffer.size() > (1u << 24)) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string absolute_path(std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined.assign(path);
  } else {
    joined = current_directory();
    joined.push_back('/');
    joined.append(path);
  }
  // Tested on the joined text, not on the argument: with the "." fallback even the joined path is
  // relative.
  const bool absolute = joined.front() == '/';
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < joined.size()) {
    while (i < joined.size() && joined[i] == '/') ++i;
    if (i >= joined.size()) break;
    size_t end = joined.find('/', i);
    if (end == std::string::npos) end = joined.size();
    // The names are views into joined, which must stay unchanged until the result is built.
    std::string_view name(joined.data() + i, end - i);
    i = end;
    if (name == ".") continue;
    if (name == "..") {
      // Lexical: never climbs above the root. A relative result keeps a leading "..".
      if (!names.empty() && names.back() != "..") {
        // "/a/b/../c" drops "b" and gives "/a/c", even if "b" is a symbolic link.
        names.pop_back();
      } else if (!absolute) {
        names.push_back(name);
      }
      continue;
    }
    names.push_back(name);
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) result.push_back('/');
    result.append(names[k]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string normalize_relpath(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  size_t start = 0;
  while (out.size() - start >= 2 && out[start] == '.' && out[start + 1] == '/') start += 2;
  if (start > 0) out.erase(0, start);
  if (out == ".") out.clear();
  return out;
}

std::string relative_path(std::string_view path, std::string_view base) {
  std::string_view rest = path;
  // Component-wise prefix test. An empty base has no components: the whole path remains.
  std::string_view b = base;
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  // Whole components must match: base "/src" is cut from "/src/a", leaving "a", but not from
  // "/srcs/a". A path equal to its base gives the empty text.
  if (!b.empty() && platform::path_at_or_below(path, b)) {
    rest = path.substr(b.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  return normalize_relpath(platform::to_valid_utf8(rest));
}

std::string parent_path(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The root is its own parent.
  if (slash == 0) return "/";
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return ".";
  return std::string(parent);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // An empty dir gets no separator, otherwise a relative name would become absolute.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace kelvane
