#include "tool.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "schema_text.h"

namespace kelvane::mcp {

namespace {

constexpr uint64_t kMaxLimit = 1000;

Json string_property(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json enum_property(std::vector<std::string> words, std::string_view description) {
  return Json{{"type", "string"}, {"enum", std::move(words)}, {"description", description}};
}

Json string_list_property(std::string_view description) {
  return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}, {"description", description}};
}

Json build_tool_description() {
  Json properties = Json::object();
  properties["pattern"] = string_property(
      "What to search for: literal text, or a regular expression when regex is true. May be "
      "empty only with target \"path\".");
  properties["regex"] =
      Json{{"type", "boolean"},
           {"description",
            "Read pattern as a regular expression instead of literal text (default "
            "false)."}};
  properties["target"] = enum_property(
      {"content", "path", "content_or_path"},
      "What the pattern is matched against: file contents (default), relative file paths, or "
      "either.");
  properties["path_scope"] =
      enum_property({"path", "basename"},
                    "For path matching: the whole relative path (default) or the file name only.");
  properties["mode"] = enum_property(
      {"files", "snippets", "count"},
      "files: ranked matching files (default); snippets: matching lines; count: totals only.");
  properties["case"] = enum_property(
      {"smart", "sensitive", "exact", "case-sensitive", "insensitive", "i", "ignore", "ignorecase",
       "case-insensitive"},
      "Letter case: smart (default; sensitive only when the pattern has a capital letter), "
      "sensitive or insensitive; the other words are aliases.");
  properties["roots"] = string_list_property(
      "Files or directories to search, absolute or relative to the first allowed directory "
      "(default: that directory). Each must lie inside an allowed directory.");
  properties["glob"] = string_list_property(
      "Search only paths matching one of these gitignore-style globs, e.g. \"src/**/*.cc\".");
  properties["exclude"] =
      string_list_property("Leave out paths matching any of these gitignore-style globs.");
  properties["limit"] = Json{{"type", "integer"},
                             {"minimum", 1},
                             {"maximum", kMaxLimit},
                             {"description", "Results per page, 1 to 1000 (default 50)."}};
  properties["cursor"] =
      Json{{"type", Json::array({"string", "integer"})},
           {"description",
            "Index of the first result to return: the next_cursor of the previous "
            "page (default 0)."}};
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
      "Searches the files under the allowed directories for a literal or a regular expression, "
      "in contents or paths, and returns ranked files, matching lines or counts as one JSON "
      "document; page through long results with cursor and next_cursor.";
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

const Json& tool_description() {
  static const Json description = build_tool_description();
  return description;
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
    const Json& value = arguments["limit"];
    const bool too_large = value.is_number_unsigned() ? value.get<uint64_t>() > kMaxLimit
                                                      : value.get<double>() > kMaxLimit;
    if (too_large) return Error{"limit must be at most 1000"};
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
