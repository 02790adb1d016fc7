/*
 * Builds what clients are told about the search tool and turns the arguments of a call into the
 * command line of a search. Both jobs loop over one static table, tool_arguments():
 * build_tool_description makes the input schema from it, and command_line_arguments uses it to
 * check a call's JSON and write out the options. An entry's kind picks its branch in both
 * switches, so a new kind needs a case in each. Apart from the static table and the static usage
 * notes, each built on first use, nothing is kept between calls.
 */
#include "tool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ignore_rules.h"
#include "schema_text.h"

namespace kelvane::mcp {

namespace {

// "the allowed directories: /a, /b" as one sentence part.
std::string allowed_list(const std::vector<std::string>& allowed) {
  // The result is placed inside sentences, so an empty list needs words of its own; without them
  // the roots description would end in "Allowed directories: .".
  if (allowed.empty())
    return "none at the moment (none of the client's roots is a local directory that exists)";
  std::string out;
  for (const std::string& dir : allowed) {
    // An empty `out` marks the first directory, which gets no separator: "/a" and "/b" give "/a,
    // /b".
    if (!out.empty()) out += ", ";
    out += dir;
  }
  return out;
}

// What kind of value an argument takes, which decides its schema, its check and how it is written
// on the command line.
enum class ArgumentKind {
  kText,      // a string: OPTION TEXT
  kBoolean,   // true: OPTION alone; false: nothing
  // Handled just like kText in both switches. The list of words reaches only the schema, so a word
  // outside it still passes the check here and goes on to the command line.
  kWord,      // a string the command line judges (one of `words`, or its message): OPTION WORD
  kTextList,  // an array of strings: OPTION TEXT for each
  kInteger,   // an integer (the command line judges its range): OPTION NUMBER
  kCursor,    // a string or an integer: OPTION TEXT
};

// One argument of the tool: its name, the command line's option it stands for, and its schema.
struct ToolArgument {
  // The key both in the schema's properties and in a call's arguments, so it must be unique in the
  // table: a second entry with the same name would replace the first one's schema.
  const char* name;
  const char* option;
  ArgumentKind kind;
  // With names_allowed set, the directories and a full stop are appended directly, so such a text
  // has to end ready for them, as "Allowed directories: " does.
  const char* description;
  bool required = false;
  // Left empty for the other kinds, and then no enum is written.
  std::vector<const char*> words = {};  // kWord: the schema's enum
  // Published in the schema only; command_line_arguments does not compare values with it. It is
  // optional rather than a plain number because 0 is a real minimum, as for context_lines.
  std::optional<int> minimum = {};      // kInteger: the schema's minimum
  bool names_allowed = false;           // the description ends with the allowed directories
};

// Every argument, in the order they are written on the command line.
const std::vector<ToolArgument>& tool_arguments() {
  // Built once, on the first call, and shared by reference afterwards. Designated initializers
  // must follow the order in which ToolArgument declares its members. Some limits and defaults,
  // such as 50, 1000 and 128 files, are written out again in usage_notes(), so a change to one
  // must be made in both.
  static const std::vector<ToolArgument> arguments = {
      {.name = "pattern",
       .option = "--pattern",
       .kind = ArgumentKind::kText,
       .description = "What to search for: literal text, or a regular expression when regex is "
                      "true. May be empty only with target \"path\".",
       .required = true},
      {.name = "regex",
       .option = "--regex",
       .kind = ArgumentKind::kBoolean,
       .description = "Read pattern as a regular expression (RE2-like, leftmost-first, no "
                      "look-around or backreferences) instead of literal text (default false)."},
      {.name = "target",
       .option = "--target",
       .kind = ArgumentKind::kWord,
       .description = "What the pattern is matched against: file contents (default), relative "
                      "file paths, or either.",
       .words = {"content", "path", "content_or_path"}},
      {.name = "path_scope",
       .option = "--path-scope",
       .kind = ArgumentKind::kWord,
       .description = "For path matching: the whole relative path (default) or the file name only.",
       .words = {"path", "basename"}},
      {.name = "mode",
       .option = "--mode",
       .kind = ArgumentKind::kWord,
       .description = "files: one entry per matching file, ranked (default); snippets: matching "
                      "lines, at most three per file (not with target \"path\"); count: per-file "
                      "entries like files, where a file matched by its path alone also shows "
                      "count 1.",
       .words = {"files", "snippets", "count"}},
      {.name = "case",
       .option = "--case",
       .kind = ArgumentKind::kWord,
       .description = "Letter case: smart (default; sensitive only when the pattern has an "
                      "upper-case letter), sensitive or insensitive; the other words are "
                      "aliases. Insensitive literal content search folds ASCII letters only; "
                      "regular expressions and paths fold Unicode case.",
       .words = {"smart", "sensitive", "exact", "case-sensitive", "insensitive", "i", "ignore",
                 "ignorecase", "case-insensitive"}},
      {.name = "roots",
       .option = "--root",
       .kind = ArgumentKind::kTextList,
       .description = "Files or directories to search, absolute or relative to the first "
                      "allowed directory (default: that directory). Each must resolve inside an "
                      "allowed directory. Allowed directories: ",
       .names_allowed = true},
      {.name = "glob",
       .option = "--glob",
       .kind = ArgumentKind::kTextList,
       .description = "Search only files whose path relative to the root matches one of these "
                      "globs. Two forms (see the description): in a single root of more than "
                      "128 files gitignore style (* stops at /, ** spans directories), "
                      "otherwise * also matches /. A glob without /, a name or * and plain text "
                      "(\"*.cc\"), means the same in both; restrict directories with roots."},
      {.name = "exclude",
       .option = "--exclude",
       .kind = ArgumentKind::kTextList,
       .description = "Leave out files and directories whose relative path matches one of "
                      "these globs (the same two forms as glob; a name without / such as "
                      "\"generated\" is left out at any depth in both)."},
      {.name = "limit",
       .option = "--limit",
       .kind = ArgumentKind::kInteger,
       .description = "Results per page (default 50); a value above 1000 is taken as 1000.",
       .minimum = 1},
      {.name = "cursor",
       .option = "--cursor",
       .kind = ArgumentKind::kCursor,
       .description = "Index of the first result to return: pass the previous page's "
                      "next_cursor, and stop when next_cursor is null (default 0; text that is "
                      "not a number counts as 0)."},
      {.name = "context_lines",
       .option = "--context-lines",
       .kind = ArgumentKind::kInteger,
       .description = "Lines of context shown before and after each snippet (default 0).",
       .minimum = 0},
  };
  return arguments;
}

// "a, b or c".
std::string spoken_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with " or " and the ones between with a comma: for a, b, c, index 1
    // adds ", b" and index 2 adds " or c". One name stands alone, and no names give an empty
    // string.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// What a model needs to know to use the tool well, told once, in the tool's description. The
// names never searched are the walk's own.
const std::string& usage_notes() {
  // Holds nothing that depends on the allowed directories, which is why it can be built once while
  // the description around it is built anew for each list of directories.
  static const std::string notes =
      "Roots: files or directories, absolute or relative to the first allowed directory (default: "
      "that directory); each must resolve inside an allowed directory, or the call is refused. "
      "Result paths are relative to the root (to its directory when the root is a file); with "
      "several roots, to the deepest directory holding them all. "
      "Never searched: directories named " +
      spoken_list(kIgnoredDirNames) +
      " below a root (at any "
      "depth, whatever the globs say; naming one as the root searches it), files named " +
      spoken_list(kIgnoredFileNames) +
      ", what the .gitignore and "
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
      "as 1000) and cursor choose the page. To read all results, call again with the same "
      "arguments "
      "and "
      "cursor set to the previous next_cursor until next_cursor is null. A cursor that is not a "
      "number starts again at 0; one past the end gives an empty page. Totals (total_files, "
      "total_matches, count, skipped) always cover the whole search. "
      "Regular expressions (regex true): RE2-like syntax, leftmost-first, Unicode-aware, no "
      "look-around and no backreferences; in contents, an expression that can match empty text "
      "(like a* or ^) is refused, and a match never spans two lines.";
  return notes;
}

// Makes a fresh object on each call, since the allowed directories are written into it twice: in
// the opening of the description and at the end of the roots argument. A list that has changed
// therefore needs a new call.
Json build_tool_description(const std::vector<std::string>& allowed) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const ToolArgument& argument : tool_arguments()) {
    Json property = Json::object();
    switch (argument.kind) {
      case ArgumentKind::kText:
      case ArgumentKind::kWord:
        property["type"] = "string";
        break;
      case ArgumentKind::kBoolean:
        property["type"] = "boolean";
        break;
      case ArgumentKind::kTextList:
        property["type"] = "array";
        property["items"] = Json{{"type", "string"}};
        break;
      case ArgumentKind::kInteger:
        property["type"] = "integer";
        break;
      case ArgumentKind::kCursor:
        property["type"] = Json::array({"string", "integer"});
        break;
    }
    if (!argument.words.empty()) property["enum"] = argument.words;
    if (argument.minimum) property["minimum"] = *argument.minimum;
    // Both branches must yield a std::string, hence the explicit conversion in the second. For
    // "/a" and "/b" the first ends in "Allowed directories: /a, /b.".
    property["description"] = argument.names_allowed
                                  ? argument.description + allowed_list(allowed) + "."
                                  : std::string(argument.description);
    properties[argument.name] = std::move(property);
    if (argument.required) required.push_back(argument.name);
  }

  Json input = Json::object();
  input["type"] = "object";
  input["properties"] = std::move(properties);
  input["required"] = std::move(required);
  // Tells clients the same rule that command_line_arguments enforces when it refuses unknown
  // names.
  input["additionalProperties"] = false;

  Json tool = Json::object();
  tool["name"] = kToolName;
  tool["title"] = "Code search";
  tool["description"] =
      "Searches the files under the allowed directories (" + allowed_list(allowed) +
      ") for a literal text or a regular expression, in contents, paths or both, and returns "
      "one JSON document: ranked matching files, matching lines (snippets) or per-file counts, "
      "a page at a time. " +
      usage_notes();
  tool["inputSchema"] = std::move(input);
  // The schema is kept as text and parsed on each call, so it must be valid JSON: parse throws on
  // anything else.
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
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values; read as int64_t, a value above its maximum would come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Accepts whole numbers written as floating point: 50.0 gives "50", 1e3 gives "1000", and 2.5
    // is refused. The bound lies just below 2^53, up to which a double holds every whole number
    // exactly, and it keeps the cast to int64_t in range.
    if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.0e15) {
      return std::to_string(static_cast<int64_t>(number));
    }
  }
  return std::nullopt;
}

// Returns the failure message, so nullopt means success and `*out` holds the text. When a NUL is
// found `*out` has already been overwritten, so callers must not use it after a failure.
std::optional<std::string> text_of(const Json& value, const std::string& name, std::string* out) {
  if (!value.is_string()) return name + " must be a string";
  *out = value.get<std::string>();
  // A command-line argument ends at its first zero byte, so a longer text would be cut short there
  // and a different search would run.
  if (out->find('\0') != std::string::npos) return name + " must not contain a NUL character";
  return std::nullopt;
}

}  // namespace

Json tool_description(const std::vector<std::string>& allowed) {
  return build_tool_description(allowed);
}

// With `client_roots` true, `allowed` is not read, and the text sends the reader to the tool's
// description for the directories themselves.
std::string server_instructions(const std::vector<std::string>& allowed, bool client_roots) {
  std::string out =
      "A code search server: its one tool, search, finds a literal text or a regular expression "
      "in the contents or paths of the files under the allowed directories and answers with one "
      "JSON document of ranked files, matching lines or per-file counts. ";
  // The + operators bind tighter than the conditional, so the whole concatenation is the second
  // branch.
  out += client_roots ? "The allowed directories are the client's roots. "
                      : "Allowed directories: " + allowed_list(allowed) + ". ";
  out +=
      "The tool's description names them and gives the rules (roots, globs, case, paging, what "
      "is never searched).";
  return out;
}

// Checks the names first, then the values, and stops at the first error, so a caller never gets a
// partial list. The output follows the table's order, not the caller's: {"limit": 20.0, "regex":
// true, "pattern": "foo"} becomes --pattern foo --regex --limit 20.
Result<std::vector<std::string>> command_line_arguments(const Json& arguments) {
  // The lookups by name below need an object; a null value is refused here as well.
  if (!arguments.is_object()) return Error{"arguments must be an object"};
  const std::vector<ToolArgument>& known = tool_arguments();
  for (const auto& item : arguments.items()) {
    const std::string& key = item.key();
    const bool found =
        std::any_of(known.begin(), known.end(),
                    [&key](const ToolArgument& argument) { return key == argument.name; });
    // Refused rather than skipped, so that a misspelt option cannot silently change a search. As
    // this runs before the check for required names, {"patern": "x"} is reported as an unknown
    // argument, not as a missing pattern.
    if (!found) return Error{"unknown argument: " + key};
  }
  for (const ToolArgument& argument : known) {
    // Only presence counts here: {"pattern": null} passes and is refused later with "pattern must
    // be a string".
    if (argument.required && !arguments.contains(argument.name)) {
      return Error{std::string("missing required argument: ") + argument.name};
    }
  }

  std::vector<std::string> args;
  std::string text;
  for (const ToolArgument& argument : known) {
    // An omitted argument writes nothing, which leaves its default to the command line. The test
    // also protects the lookup below, since operator[] on a const object requires the key to
    // exist.
    if (!arguments.contains(argument.name)) continue;
    const std::string name = argument.name;
    const Json& value = arguments[name];
    switch (argument.kind) {
      case ArgumentKind::kText:
      case ArgumentKind::kWord:
        if (auto failure = text_of(value, name, &text)) return Error{*failure};
        // Option and value are separate elements, so a value with spaces, such as "a b", stays one
        // argument and gets no quoting.
        args.push_back(argument.option);
        args.push_back(text);
        break;
      case ArgumentKind::kBoolean:
        if (!value.is_boolean()) return Error{name + " must be a boolean"};
        // An explicit false gives the same command line as leaving the argument out.
        if (value.get<bool>()) args.push_back(argument.option);
        break;
      case ArgumentKind::kTextList: {
        // Shared by the array check and the item check. Since items are known to be strings before
        // text_of sees them, the only failure it can still report is a NUL character.
        const std::string must = name + " must be an array of strings";
        if (!value.is_array()) return Error{must};
        // The option is repeated for each item, in order and with duplicates kept: ["a", "b"] for
        // glob gives --glob a --glob b. An empty array writes nothing, as if the argument had been
        // omitted.
        for (const Json& item : value) {
          if (!item.is_string()) return Error{must};
          if (auto failure = text_of(item, name, &text)) return Error{*failure};
          args.push_back(argument.option);
          args.push_back(text);
        }
        break;
      }
      case ArgumentKind::kInteger: {
        std::optional<std::string> number = integer_text(value);
        // Only the type is settled here: a limit of -5 passes and is written as "-5".
        if (!number) return Error{name + " must be an integer"};
        args.push_back(argument.option);
        args.push_back(*number);
        break;
      }
      case ArgumentKind::kCursor:
        if (value.is_string()) {
          // The text need not be a number, so "abc" is passed on as it is. The string "50" and the
          // integer 50 give the same command line.
          if (auto failure = text_of(value, name, &text)) return Error{*failure};
        } else if (std::optional<std::string> number = integer_text(value)) {
          text = *number;
        } else {
          return Error{name + " must be a string or an integer"};
        }
        args.push_back(argument.option);
        args.push_back(text);
        break;
    }
  }
  return args;
}

}  // namespace kelvane::mcp
