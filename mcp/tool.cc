#include "tool.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "schema_text.h"

namespace kelvane::mcp {

namespace {

Json string_property(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json enum_property(std::vector<std::string> words, std::string_view description) {
  return Json{{"type", "string"}, {"enum", std::move(words)}, {"description", description}};
}

Json string_list_property(std::string_view description) {
  return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}, {"description", description}};
}

// "the allowed directories: /a, /b" as one sentence part.
std::string allowed_list(const std::vector<std::string>& allowed) {
  if (allowed.empty())
    return "none at the moment (none of the client's roots is a local directory that exists)";
  std::string out;
  for (const std::string& dir : allowed) {
    if (!out.empty()) out += ", ";
    out += dir;
  }
  return out;
}

// What a model needs to know to use the tool well, told once, in the tool's description.
constexpr const char* kUsageNotes =
    "Roots: files or directories, absolute or relative to the first allowed directory (default: "
    "that directory); each must resolve inside an allowed directory, or the call is refused. "
    "Result paths are relative to the root (to its directory when the root is a file); with "
    "several roots, to the deepest directory holding them all. "
    "Never searched: directories named .git, .hg, .svn, .tox, .nox, .venv, venv, env, "
    "__pycache__, .mypy_cache, .pytest_cache, .ruff_cache, .cache, node_modules, "
    "bower_components, dist, build, target, .next, .nuxt, .idea or .vscode below a root (at any "
    "depth, whatever the globs say; naming one as the root searches it), files named .DS_Store or "
    "Thumbs.db, what the .gitignore and "
    ".drelkignore files directly in a root (or in the common directory of several roots) "
    "exclude, files over 5 MiB, binary files (a zero byte in the first 8192 bytes), and "
    "symbolic links below a root. Hidden files are searched. "
    "Case: smart (default) is sensitive only when the pattern has an upper-case letter. A "
    "literal pattern searched in contents case-insensitively folds ASCII letters only (\"A\" "
    "finds \"a\", \"\u00c4\" does not find \"\u00e4\"); regular expressions and path matching "
    "fold Unicode case. "
    "Globs (glob, exclude) match the path relative to the root (with several roots, to their "
    "common directory), in one of two forms. With one root that is a directory holding more "
    "than 128 files (files in the never-searched directories not counted), gitignore style: * "
    "and ? stop at /, ** spans directories, [abc] is a character class, a glob with a / before "
    "its end is anchored at the root and one without matches a name at any depth, a trailing / "
    "matches directories only; so \"src/*.cc\" is only the .cc files directly in src and "
    "\"src/**/*.cc\" every .cc file under it. Otherwise (at most 128 files, several roots, or a "
    "file as the root): * matches any run of characters including /, ? one character, [ and ] "
    "are plain characters; so \"src/*.cc\" is every .cc file under src, while "
    "\"src/**/*.cc\" misses the files directly in src; a glob without / also matches a file or "
    "directory of exactly that name at any depth; \"dir/\" and \"dir/**\" cover dir and "
    "everything below it. The same in both forms: to restrict directories, name them in roots, "
    "and use globs without /, either a name (\"Makefile\") or * followed by plain text "
    "(\"*.cc\", \"*_test.go\"). "
    "Modes: files lists one entry per matching file (path; with a content match, the count of "
    "matches and first_line); "
    "count gives the same per-file entries, where a file matched by its path alone shows count "
    "1; snippets lists matching lines, at most three per file, each with its line number and "
    "text (cut at 180 characters), with context_lines lines around it when asked. "
    "Paging: every call searches and ranks everything; limit (default 50; above 1000 taken "
    "as 1000) and cursor choose the page. To read all results, call again with the same arguments "
    "and "
    "cursor set to the previous next_cursor until next_cursor is null. A cursor that is not a "
    "number starts again at 0; one past the end gives an empty page. Totals (total_files, "
    "total_matches, count, skipped) always cover the whole search. "
    "Regular expressions (regex true): RE2-like syntax, leftmost-first, Unicode-aware, no "
    "look-around and no backreferences; in contents, an expression that can match empty text "
    "(like a* or ^) is refused, and a match never spans two lines.";

Json build_tool_description(const std::vector<std::string>& allowed) {
  Json properties = Json::object();
  properties["pattern"] = string_property(
      "What to search for: literal text, or a regular expression when regex is true. May be "
      "empty only with target \"path\".");
  properties["regex"] =
      Json{{"type", "boolean"},
           {"description",
            "Read pattern as a regular expression (RE2-like, leftmost-first, no look-around or "
            "backreferences) instead of literal text (default false)."}};
  properties["target"] = enum_property(
      {"content", "path", "content_or_path"},
      "What the pattern is matched against: file contents (default), relative file paths, or "
      "either.");
  properties["path_scope"] =
      enum_property({"path", "basename"},
                    "For path matching: the whole relative path (default) or the file name only.");
  properties["mode"] = enum_property(
      {"files", "snippets", "count"},
      "files: one entry per matching file, ranked (default); snippets: matching lines, at most "
      "three per file (not with target \"path\"); count: per-file entries like files, where a "
      "file matched by its path alone also shows count 1.");
  properties["case"] = enum_property(
      {"smart", "sensitive", "exact", "case-sensitive", "insensitive", "i", "ignore", "ignorecase",
       "case-insensitive"},
      "Letter case: smart (default; sensitive only when the pattern has an upper-case letter), "
      "sensitive or insensitive; the other words are aliases. Insensitive literal content "
      "search folds ASCII letters only; regular expressions and paths fold Unicode case.");
  properties["roots"] = string_list_property(
      "Files or directories to search, absolute or relative to the first allowed directory "
      "(default: that directory). Each must resolve inside an allowed directory. Allowed "
      "directories: " +
      allowed_list(allowed) + ".");
  properties["glob"] = string_list_property(
      "Search only files whose path relative to the root matches one of these globs. Two forms "
      "(see the description): in a single root of more than 128 files gitignore style (* stops "
      "at /, ** spans directories), otherwise * also matches /. A glob without /, a name or * "
      "and plain text (\"*.cc\"), means the same in both; restrict directories with roots.");
  properties["exclude"] = string_list_property(
      "Leave out files and directories whose relative path matches one of these globs (the "
      "same two forms as glob; a name without / such as \"generated\" is left out at any "
      "depth in both).");
  properties["limit"] =
      Json{{"type", "integer"},
           {"minimum", 1},
           {"description", "Results per page (default 50); a value above 1000 is taken as 1000."}};
  properties["cursor"] =
      Json{{"type", Json::array({"string", "integer"})},
           {"description",
            "Index of the first result to return: pass the previous page's next_cursor, and stop "
            "when next_cursor is null (default 0; text that is not a number counts as 0)."}};
  properties["context_lines"] =
      Json{{"type", "integer"},
           {"minimum", 0},
           {"description", "Lines of context shown before and after each snippet (default 0)."}};

  Json input = Json::object();
  input["type"] = "object";
  input["properties"] = std::move(properties);
  input["required"] = Json::array({"pattern"});
  input["additionalProperties"] = false;

  Json tool = Json::object();
  tool["name"] = kToolName;
  tool["title"] = "Code search";
  tool["description"] =
      "Searches the files under the allowed directories (" + allowed_list(allowed) +
      ") for a literal text or a regular expression, in contents, paths or both, and returns "
      "one JSON document: ranked matching files, matching lines (snippets) or per-file counts, "
      "a page at a time. " +
      std::string(kUsageNotes);
  tool["inputSchema"] = std::move(input);
  tool["outputSchema"] = Json::parse(kDocumentSchemaText);
  tool["annotations"] = Json{{"title", "Code search"},
                             {"readOnlyHint", true},
                             {"destructiveHint", false},
                             {"idempotentHint", true},
                             {"openWorldHint", false}};
  return tool;
}

// The value of an integer argument as the command line would be given it, or nullopt when the
// value is not an integer (a number with a fraction, text, ...).
std::optional<std::string> integer_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.0e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& value, const std::string& name, std::string* out) {
  if (!value.is_string()) return name + " must be a string";
  *out = value.get<std::string>();
  if (out->find('\0') != std::string::npos) return name + " must not contain a NUL character";
  return std::nullopt;
}

}  // namespace

Json tool_description(const std::vector<std::string>& allowed) {
  return build_tool_description(allowed);
}

std::string server_instructions(const std::vector<std::string>& allowed, bool client_roots) {
  std::string out =
      "A code search server: its one tool, search, finds a literal text or a regular expression "
      "in the contents or paths of the files under the allowed directories and answers with one "
      "JSON document of ranked files, matching lines or per-file counts. ";
  out += client_roots ? "The allowed directories are the client's roots. "
                      : "Allowed directories: " + allowed_list(allowed) + ". ";
  out +=
      "The tool's description names them and gives the rules (roots, globs, case, paging, what "
      "is never searched).";
  return out;
}

Result<std::vector<std::string>> command_line_arguments(const Json& arguments) {
  if (!arguments.is_object()) return Error{"arguments must be an object"};
  struct Word {
    const char* name;
    const char* option;
  };
  static constexpr Word kWords[] = {{"target", "--target"},
                                    {"path_scope", "--path-scope"},
                                    {"mode", "--mode"},
                                    {"case", "--case"}};
  struct List {
    const char* name;
    const char* option;
  };
  static constexpr List kLists[] = {
      {"roots", "--root"}, {"glob", "--glob"}, {"exclude", "--exclude"}};

  for (const auto& [key, value] : arguments.items()) {
    bool known = key == "pattern" || key == "regex" || key == "limit" || key == "cursor" ||
                 key == "context_lines";
    for (const Word& word : kWords) known = known || key == word.name;
    for (const List& list : kLists) known = known || key == list.name;
    if (!known) return Error{"unknown argument: " + key};
  }
  if (!arguments.contains("pattern")) return Error{"missing required argument: pattern"};

  std::vector<std::string> args;
  std::string text;
  if (auto failure = text_of(arguments["pattern"], "pattern", &text)) return Error{*failure};
  args.push_back("--pattern");
  args.push_back(text);
  if (arguments.contains("regex")) {
    const Json& regex = arguments["regex"];
    if (!regex.is_boolean()) return Error{"regex must be a boolean"};
    if (regex.get<bool>()) args.push_back("--regex");
  }
  for (const Word& word : kWords) {
    if (!arguments.contains(word.name)) continue;
    if (auto failure = text_of(arguments[word.name], word.name, &text)) return Error{*failure};
    args.push_back(word.option);
    args.push_back(text);
  }
  for (const List& list : kLists) {
    if (!arguments.contains(list.name)) continue;
    const Json& items = arguments[list.name];
    const std::string must = std::string(list.name) + " must be an array of strings";
    if (!items.is_array()) return Error{must};
    for (const Json& item : items) {
      if (!item.is_string()) return Error{must};
      if (auto failure = text_of(item, list.name, &text)) return Error{*failure};
      args.push_back(list.option);
      args.push_back(text);
    }
  }
  if (arguments.contains("limit")) {
    std::optional<std::string> limit = integer_text(arguments["limit"]);
    if (!limit) return Error{"limit must be an integer"};
    args.push_back("--limit");
    args.push_back(*limit);
  }
  if (arguments.contains("cursor")) {
    const Json& cursor = arguments["cursor"];
    if (cursor.is_string()) {
      if (auto failure = text_of(cursor, "cursor", &text)) return Error{*failure};
    } else if (std::optional<std::string> number = integer_text(cursor)) {
      text = *number;
    } else {
      return Error{"cursor must be a string or an integer"};
    }
    args.push_back("--cursor");
    args.push_back(text);
  }
  if (arguments.contains("context_lines")) {
    std::optional<std::string> lines = integer_text(arguments["context_lines"]);
    if (!lines) return Error{"context_lines must be an integer"};
    args.push_back("--context-lines");
    args.push_back(*lines);
  }
  return args;
}

}  // namespace kelvane::mcp
