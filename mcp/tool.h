// The one tool the server offers, "search": its description for tools/list and the translation
// of a call's arguments into the command line's arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "result.h"

namespace kelvane::mcp {

// Messages are parsed into plain (key-sorted) objects: moving a member of an insertion-ordered
// object copies it, which a deeply nested value turns into a stack overflow.
using Json = nlohmann::json;

// The tool's name.
inline constexpr const char* kToolName = "search";

// The tool entry of a tools/list result: name, description, input and output schemas,
// annotations; the description names the `allowed` directories. Thread-safe (pure).
Json tool_description(const std::vector<std::string>& allowed);

// The server's instructions for the initialize result, one short paragraph: what the server
// is, the allowed directories (named unless the client's roots will replace them), and that the
// rules are in the tool's description. Thread-safe (pure).
std::string server_instructions(const std::vector<std::string>& allowed, bool client_roots);

// Checks a call's `arguments` against the input schema (object; known properties only; each of
// its type; "pattern" present; no NUL in any text) and writes them as the
// command line's arguments. Values the command line judges itself (the word options, limit
// below 1, a negative context size, roots) are passed on unchanged, so that its messages apply.
// The failure names the argument. Thread-safe (pure).
Result<std::vector<std::string>> command_line_arguments(const Json& arguments);

}  // namespace kelvane::mcp
