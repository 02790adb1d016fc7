/*
 * Turns the argument list into a Config. parse_args checks the encoding of every argument, then
 * goes through them once from left to right, stopping at the first failure, and derives the
 * absolute roots, the common root and the numeric cursor only after the last one. Names such as
 * the target and mode are lowercased but not checked against their accepted values here.
 * parse_number is the one number rule behind the limit, the cursor and the context lines, though
 * each treats a refused number in its own way.
 */
#include "config.h"

#include <sys/stat.h>

#include <string_view>

#include "path_utils.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"

namespace kelvane {

const char* const kUsageText =
    "Usage: kelvane-explore-tamrel --pattern TEXT [--regex] "
    "[--target content|path|content_or_path] [--path-scope path|basename] [--root PATH ...] "
    "[--mode files|snippets|count] [--case smart|sensitive|insensitive] [--glob PATTERN] "
    "[--exclude PATTERN] [--limit N] [--cursor OFFSET] [--context-lines N]";

namespace {

// The options that consume the next argument as their value.
enum class ValueOption {
  kPattern,
  kTarget,
  kPathScope,
  kRoot,
  kMode,
  kCase,
  kGlob,
  kExclude,
  kLimit,
  kCursor,
  kContextLines,
};

struct ValueOptionName {
  std::string_view name;
  ValueOption option;
};

// Names are matched whole, so "--limit=5" is an unknown option and the value must be the next
// argument. A new option needs an enumerator, a row here and a case in parse_args.
constexpr ValueOptionName kValueOptions[] = {
    {"--pattern", ValueOption::kPattern},
    {"--target", ValueOption::kTarget},
    {"--path-scope", ValueOption::kPathScope},
    {"--root", ValueOption::kRoot},
    {"--mode", ValueOption::kMode},
    {"--case", ValueOption::kCase},
    {"--glob", ValueOption::kGlob},
    {"--exclude", ValueOption::kExclude},
    {"--limit", ValueOption::kLimit},
    {"--cursor", ValueOption::kCursor},
    {"--context-lines", ValueOption::kContextLines},
};

// Changes only the bytes A to Z, so it does not depend on the locale and leaves multi-byte UTF-8
// characters intact.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  // A path whose status cannot be read counts as no regular file; compute_common_root then uses it
  // as it stands, like a directory.
  return platform::stat_held_path(path, st, true) == 0 && S_ISREG(st.st_mode);
}

// Components of a path: "/" for the root directory, then each name.
std::vector<std::string_view> split_components(std::string_view path) {
  // The parts are views into the caller's text, which must outlive them. Repeated and trailing
  // slashes add no part: "/a//b/" gives "/", "a" and "b".
  std::vector<std::string_view> parts;
  size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    parts.push_back("/");
    i = 1;
  }
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(i, end - i));
    i = end;
  }
  return parts;
}

// The deepest directory containing every root (a root that is a regular file stands for its
// parent directory).
std::string compute_common_root(const std::vector<std::string>& roots) {
  std::vector<std::string> dirs;
  dirs.reserve(roots.size());
  for (const std::string& root : roots) {
    dirs.push_back(is_regular_file(root) ? parent_path(root) : root);
  }
  // Needs at least one root, since front() of an empty vector is undefined; parse_args calls it
  // with two or more.
  std::vector<std::string_view> common = split_components(dirs.front());
  for (size_t k = 1; k < dirs.size(); ++k) {
    std::vector<std::string_view> parts = split_components(dirs[k]);
    size_t n = 0;
    while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
    // Comparing whole components rather than characters keeps "/a/b" and "/a/bc" from sharing
    // "/a/b": the common part shrinks to "/" and "a", giving "/a".
    common.resize(n);
  }
  if (common.empty()) return absolute_path(".");
  std::string out;
  for (size_t k = 0; k < common.size(); ++k) {
    if (common[k] == "/") {
      out.push_back('/');
      continue;
    }
    // No separator goes in after the root's own slash, so "/", "a", "b" becomes "/a/b" and not
    // "//a/b".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(common[k]);
  }
  return out;
}

}  // namespace

std::optional<uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while for digit 6
    // the quotient is one lower and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<Config> parse_args(const std::vector<std::string>& args) {
  // Every argument is read as UTF-8 text; other bytes are refused before anything else.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!platform::is_valid_utf8(args[i])) {
      return Error{"argument " + std::to_string(i + 1) + " is not valid UTF-8"};
    }
  }

  Config config;
  std::optional<std::string> pattern;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Recognised only where an option may stand: after "--pattern", "-h" is taken as the pattern.
    if (arg == "-h" || arg == "--help") return Error{kUsageText};
    if (arg == "--regex") {
      config.regex = true;
      continue;
    }
    const ValueOptionName* option = nullptr;
    for (const ValueOptionName& candidate : kValueOptions) {
      if (arg == candidate.name) {
        option = &candidate;
        break;
      }
    }
    if (option == nullptr) {
      // Only a double dash marks an unknown option; an argument such as "-x" falls through and
      // becomes the positional pattern.
      if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
        return Error{"unknown option: " + arg};
      }
      // A positional pattern is refused once any pattern is set, whereas a later --pattern simply
      // replaces the earlier one.
      if (pattern.has_value()) return Error{"unexpected positional argument: " + arg};
      pattern = arg;
      continue;
    }
    if (i + 1 >= args.size()) return Error{"missing value for " + std::string(option->name)};
    // The value is taken whatever it looks like, so "--pattern --regex" searches for the text
    // "--regex" and does not turn the regex mode on.
    const std::string& value = args[++i];
    switch (option->option) {
      case ValueOption::kPattern:
        pattern = value;
        break;
      case ValueOption::kTarget:
        config.target = ascii_lowercase(value);
        break;
      case ValueOption::kPathScope:
        config.path_scope = ascii_lowercase(value);
        break;
      case ValueOption::kRoot:
        config.root_args.push_back(value);
        break;
      case ValueOption::kMode:
        config.mode = ascii_lowercase(value);
        break;
      case ValueOption::kCase:
        config.case_mode = ascii_lowercase(value);
        break;
      case ValueOption::kGlob:
        config.globs.push_back(normalize_relpath(value));
        break;
      case ValueOption::kExclude:
        config.excludes.push_back(normalize_relpath(value));
        break;
      case ValueOption::kLimit: {
        std::optional<uint64_t> limit = parse_number(value);
        if (!limit.has_value() || *limit == 0) return Error{"limit must be a positive integer"};
        // A limit that is too large is lowered, not refused: 5000 becomes 1000. Zero, or a number
        // that does not fit in 64 bits, is an error.
        config.limit = *limit < 1000 ? *limit : 1000;
        break;
      }
      case ValueOption::kCursor:
        config.cursor_text = value;
        break;
      case ValueOption::kContextLines: {
        std::optional<uint64_t> lines = parse_number(value);
        if (!lines.has_value()) return Error{"context-lines must be a non-negative integer"};
        config.context_lines = *lines;
        break;
      }
    }
  }

  // Tests presence, not content: an empty pattern gets through here, and check_config decides
  // whether the target allows it.
  if (!pattern.has_value()) return Error{"missing --pattern"};
  config.pattern = std::move(*pattern);
  if (config.root_args.empty()) config.root_args.push_back(".");
  config.roots.reserve(config.root_args.size());
  for (const std::string& root : config.root_args) config.roots.push_back(absolute_path(root));
  if (config.roots.size() >= 2) config.common_root = compute_common_root(config.roots);
  // Unlike the limit and the context lines, a malformed cursor is no error: "abc" gives offset 0,
  // while cursor_text keeps what was typed.
  if (config.cursor_text.has_value()) config.cursor = parse_number(*config.cursor_text).value_or(0);
  return config;
}

}  // namespace kelvane
