/*
 * Turns ignore files, exclude lists and built-in names into yes-or-no answers about relative
 * paths, and into one glob list for a walker. Loading runs in one direction: a file is read whole,
 * checked as UTF-8, split into lines and normalised into patterns, with a second list that leaves
 * out lines naming the root. Decisions about a path rest on path_matches_pattern, which builds on
 * wildcard_match. The pattern lists are passed in on each call, so a caller loads them before
 * asking about paths; the only shared data are the two constant name tables.
 */
#include "ignore_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "path_utils.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"

namespace kelvane {

// Read both by is_common_ignored_dir and by build_override_list. The former rejects lengths
// outside 3 to 16 before searching, so a shorter or longer name added here needs those bounds
// widened too.
const std::vector<std::string_view> kIgnoredDirNames = {
    ".git",          ".hg",         ".svn",   ".tox",         ".nox",
    ".venv",         "venv",        "env",    "__pycache__",  ".mypy_cache",
    ".pytest_cache", ".ruff_cache", ".cache", "node_modules", "bower_components",
    "dist",          "build",       "target", ".next",        ".nuxt",
    ".idea",         ".vscode"};

const std::vector<std::string_view> kIgnoredFileNames = {".DS_Store", "Thumbs.db"};

namespace {

// Appends to `out` without clearing it, and may leave part of the file there when it returns
// false, so the caller must drop the text on failure.
bool read_whole_file(const std::string& path, std::string& out) {
  // O_NONBLOCK matters at the open itself: opening a pipe for reading would otherwise wait for a
  // writer, before the type check below could run.
  int fd = platform::open_held_path(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Only a regular file is read: a pipe or a device (say, a link to /dev/zero) could block or
  // never end.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal that interrupts the read is not a failure; the same read is tried again.
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Trims leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view line) {
  size_t begin = 0;
  while (begin < line.size()) {
    size_t next = begin;
    if (!platform::is_white_space(platform::decode_next(line, next))) break;
    begin = next;
  }
  // `end` moves only past a character that is not white space, so inner spaces survive and
  // trailing ones drop off in one forward pass. For "  a b " begin is 2 and end stops at 5, giving
  // "a b".
  size_t end = begin;
  size_t i = begin;
  while (i < line.size()) {
    size_t next = i;
    if (!platform::is_white_space(platform::decode_next(line, next))) end = next;
    i = next;
  }
  return line.substr(begin, end - begin);
}

std::string_view last_segment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Holds the same two names as kIgnoredFileNames, which feeds the override list; a name added to
// one belongs in the other as well.
bool is_ignored_file_name(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db";
}

std::string strip_slashes(std::string_view text) {
  std::string s = normalize_relpath(text);
  size_t begin = s.find_first_not_of('/');
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of('/');
  return s.substr(begin, end - begin + 1);
}

void append_patterns_of_file(const std::string& path, IgnoreFilePatterns& out) {
  std::string text;
  // Leaving here also discards the text of a file whose read failed midway, so half a file never
  // yields patterns.
  if (!read_whole_file(path, text)) return;
  std::vector<std::string> patterns = parse_ignore_text(text, &out.override_patterns);
  for (auto& p : patterns) out.patterns.push_back(std::move(p));
}

}  // namespace

std::vector<std::string> parse_ignore_text(std::string_view text,
                                           std::vector<std::string>* override_patterns) {
  std::vector<std::string> patterns;
  if (!platform::is_valid_utf8(text)) return patterns;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    line = trim_white_space(line);
    // Tested after trimming, so an indented "#" line is a comment too. A "!" line is dropped
    // whole: it does not bring back a path that an earlier pattern ignores.
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::string normalized = normalize_relpath(line);
    // A line of only "/" (or one that normalises to nothing) names the walk root itself.
    const bool names_root = normalized.find_first_not_of('/') == std::string::npos;
    // Marks where this line's patterns start, since a line adds one or two; the loop below then
    // copies exactly those.
    const size_t first = patterns.size();
    if (!normalized.empty() && normalized.back() == '/') {
      std::string base = normalized;
      while (!base.empty() && base.back() == '/') base.pop_back();
      std::string below = base + "/**";
      patterns.push_back(std::move(base));
      patterns.push_back(std::move(below));
    } else {
      patterns.push_back(std::move(normalized));
    }
    if (override_patterns != nullptr && !names_root) {
      for (size_t k = first; k < patterns.size(); ++k) override_patterns->push_back(patterns[k]);
    }
  }
  return patterns;
}

IgnoreFilePatterns load_ignore_file_patterns(std::string_view dir) {
  IgnoreFilePatterns out;
  append_patterns_of_file(join_path(dir, ".drelkignore"), out);
  append_patterns_of_file(join_path(dir, ".gitignore"), out);
  return out;
}

std::vector<std::string> load_ignore_patterns(std::string_view dir) {
  return load_ignore_file_patterns(dir).patterns;
}

bool is_common_ignored_dir(std::string_view name) {
  // The shortest names in the table have 3 bytes (".hg", "env") and the longest 16
  // ("bower_components"), so other lengths skip the search.
  if (name.size() < 3 || name.size() > 16) return false;
  for (std::string_view n : kIgnoredDirNames) {
    if (n == name) return true;
  }
  return false;
}

// Greedy matching that backtracks only to the latest "*": `star` is its place in the pattern,
// `mark` the text position where its run currently ends. For "abab" and "*ab", the first "ab" uses
// up the pattern with text left over, so the run grows to 1 and then 2 bytes, and the second "ab"
// matches.
bool wildcard_match(std::string_view text, std::string_view pattern) {
  size_t t = 0;
  size_t p = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (t < text.size()) {
    // A "*" in the pattern is always the wildcard, even where the text holds a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      mark = t;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (star != std::string_view::npos) {
      ++mark;
      t = mark;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool path_matches_pattern(std::string_view path, std::string_view pattern) {
  if (pattern.empty()) return false;
  if (wildcard_match(path, pattern)) return true;
  if (wildcard_match(last_segment(path), pattern)) return true;
  // A pattern without "/" may equal a whole segment at any depth: "gen" matches "a/gen/x.c" but
  // not "a/generated/x.c". The comparison is literal, so wildcards have no effect here.
  if (pattern.find('/') == std::string_view::npos) {
    size_t begin = 0;
    for (;;) {
      size_t end = path.find('/', begin);
      std::string_view segment =
          path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
      if (segment == pattern) return true;
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  }
  std::string_view prefix = pattern;
  if (prefix.size() >= 3 && prefix.substr(prefix.size() - 3) == "/**") prefix.remove_suffix(3);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return false;
  return platform::path_at_or_below(path, prefix);
}

bool matches_glob(std::string_view path, const std::vector<std::string>& globs) {
  if (globs.empty()) return true;
  for (const std::string& glob : globs) {
    if (glob.size() >= 2 && glob.front() == '*') {
      std::string_view rest = std::string_view(glob).substr(1);
      // Shortcut for globs like "*.cc": with no further special character or slash, comparing the
      // end of the last segment is enough.
      if (rest.find_first_of("/*?[]") == std::string_view::npos) {
        std::string_view name = last_segment(path);
        if (name.size() >= rest.size() && name.substr(name.size() - rest.size()) == rest) {
          return true;
        }
        // A miss settles this glob; the segment and prefix tests are not tried for it.
        continue;
      }
    }
    if (path_matches_pattern(path, glob)) return true;
  }
  return false;
}

bool pattern_targets_path_or_descendant(std::string_view path, std::string_view pattern) {
  std::string p = strip_slashes(path);
  std::string q = strip_slashes(pattern);
  if (p.empty() || q.empty()) return false;
  if (path_matches_pattern(p, q)) return true;
  return q.size() > p.size() && platform::path_at_or_below(q, p);
}

bool should_ignore_path_with_common_rel(std::string_view common_rel, std::string_view root_rel,
                                        bool is_dir, const std::vector<std::string>& excludes,
                                        const std::vector<std::string>& common_patterns,
                                        const std::vector<std::string>& root_patterns) {
  // A directory is dropped for a built-in name in any segment, a file only for its own name: the
  // directory "src/build" is ignored here, but the file "src/build/x.c" passes this step.
  if (is_dir) {
    size_t begin = 0;
    for (;;) {
      size_t end = root_rel.find('/', begin);
      std::string_view segment = root_rel.substr(
          begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
      if (is_common_ignored_dir(segment)) return true;
      if (end == std::string_view::npos) break;
      begin = end + 1;
    }
  } else if (is_ignored_file_name(last_segment(root_rel))) {
    return true;
  }
  for (const std::string& e : excludes) {
    if (path_matches_pattern(common_rel, e)) return true;
  }
  for (const std::string& c : common_patterns) {
    if (path_matches_pattern(common_rel, c)) return true;
  }
  for (const std::string& r : root_patterns) {
    if (path_matches_pattern(root_rel, r)) return true;
  }
  return false;
}

std::vector<std::string> build_override_list(
    const std::vector<std::string>& globs, const std::vector<std::string>& excludes,
    const std::vector<std::string>& override_root_patterns) {
  std::vector<std::string> list;
  // 92 is 22 directory names times 4 globs plus 2 file names times 2. It only sizes the
  // reservation, but should follow the tables.
  list.reserve(globs.size() + excludes.size() + override_root_patterns.size() + 92);
  for (const std::string& g : globs) list.push_back(g);
  for (const std::string& e : excludes) list.push_back("!" + e);
  for (const std::string& r : override_root_patterns) list.push_back("!" + r);
  for (std::string_view name : kIgnoredDirNames) {
    std::string n(name);
    // Four globs per name cover the directory itself and its contents, each at the root and at any
    // depth.
    list.push_back("!" + n);
    list.push_back("!" + n + "/**");
    list.push_back("!**/" + n);
    list.push_back("!**/" + n + "/**");
  }
  for (std::string_view name : kIgnoredFileNames) {
    std::string n(name);
    list.push_back("!" + n);
    list.push_back("!**/" + n);
  }
  return list;
}

}  // namespace kelvane
