// The program's own ignore policy: the built-in names, the patterns of the ".drelkignore" and
// ".gitignore" files at a walk root (and at the common root of several roots), the user's
// --exclude and --glob lists, and the override glob list handed to the parallel walker.
// Every function is pure (apart from reading the two ignore files), holds no state and may be
// called from any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The 22 built-in directory names, in table order.
extern const std::vector<std::string_view> kIgnoredDirNames;
// The 2 built-in file names: ".DS_Store" and "Thumbs.db".
extern const std::vector<std::string_view> kIgnoredFileNames;

// The ignore patterns that apply to one walk root. Built once before the root's walk, then
// shared read-only by every worker.
struct IgnorePatterns {
  // From the common root's ignore files, minus those aimed at the walk root or below it;
  // sorted by bytes, no duplicates. Empty without a common root.
  std::vector<std::string> common_patterns;
  // From the walk root's own ignore files. File order without a common root; sorted, no
  // duplicates with one.
  std::vector<std::string> root_patterns;
  // root_patterns in file order without those of lines that name the walk root itself
  // (a line of only "/" characters, or one that normalises to the empty text): the ignore
  // patterns that take part in the override list.
  std::vector<std::string> override_root_patterns;
};

// The patterns of one directory's ignore files, with the subset that the override list uses.
struct IgnoreFilePatterns {
  std::vector<std::string> patterns;           // every pattern, ".drelkignore" first
  std::vector<std::string> override_patterns;  // without lines naming the walk root itself
};

// Reads ".drelkignore" then ".gitignore" directly inside `dir`. A missing, unreadable or
// non-UTF-8 file contributes nothing. Never fails.
IgnoreFilePatterns load_ignore_file_patterns(std::string_view dir);

// The patterns of `dir`'s two ignore files (load_ignore_file_patterns(dir).patterns).
std::vector<std::string> load_ignore_patterns(std::string_view dir);

// The patterns of one ignore file's text: trimmed lines, comments and "!" lines skipped,
// normalised, a trailing "/" yielding B and B + "/**". Empty when `text` is not valid UTF-8.
// `override_patterns` (may be null) receives those not from lines naming the root itself.
std::vector<std::string> parse_ignore_text(std::string_view text,
                                           std::vector<std::string>* override_patterns);

// True when `name` is one of the 22 built-in directory names (exact bytes).
bool is_common_ignored_dir(std::string_view name);

// "?" one byte, "*" any run of bytes ("/" included); no classes, no escapes.
bool wildcard_match(std::string_view text, std::string_view pattern);

// The ignore-pattern match of a relative path: whole path, last segment, a literal segment,
// or the prefix rule ("dir", "dir/", "dir/**" name dir and everything below it).
bool path_matches_pattern(std::string_view path, std::string_view pattern);

// The --glob filter: true when `globs` is empty or some glob matches `path`.
bool matches_glob(std::string_view path, const std::vector<std::string>& globs);

// True when `pattern` names `path` itself or something below it.
bool pattern_targets_path_or_descendant(std::string_view path, std::string_view pattern);

// The entry decision's ignore test: built-in names (every segment of root_rel for a
// directory, the last for a file), then --exclude and common patterns against common_rel,
// then root patterns against root_rel.
bool should_ignore_path_with_common_rel(std::string_view common_rel, std::string_view root_rel,
                                        bool is_dir, const std::vector<std::string>& excludes,
                                        const std::vector<std::string>& common_patterns,
                                        const std::vector<std::string>& root_patterns);

// The override list for a single-root parallel walk: the --glob patterns as keep-globs, then
// "!" + each --exclude, "!" + each override root pattern, then the 92 built-in drop-globs.
std::vector<std::string> build_override_list(
    const std::vector<std::string>& globs, const std::vector<std::string>& excludes,
    const std::vector<std::string>& override_root_patterns);

}  // namespace kelvane
