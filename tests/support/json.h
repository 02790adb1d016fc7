// A small, strict JSON reader for tests: validates a document and gives access to its values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane::testing {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;  // keys in document order

struct JsonValue {
  std::variant<std::nullptr_t, bool, uint64_t, std::string, std::shared_ptr<JsonArray>,
               std::shared_ptr<JsonObject>>
      v;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string& str() const { return std::get<std::string>(v); }
  uint64_t num() const { return std::get<uint64_t>(v); }
  bool boolean() const { return std::get<bool>(v); }
  const JsonArray& arr() const { return *std::get<std::shared_ptr<JsonArray>>(v); }
  const JsonObject& obj() const { return *std::get<std::shared_ptr<JsonObject>>(v); }
  // Member of an object; throws std::out_of_range when missing.
  const JsonValue& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
};

// Parses one JSON text (unsigned integers only, as the tool writes). Returns nullopt when the
// text is not valid JSON or holds anything after the value, and sets `error` if given.
std::optional<JsonValue> parse_json(std::string_view text, std::string* error = nullptr);

// True when `text` is valid UTF-8.
bool is_valid_utf8_text(std::string_view text);

}  // namespace kelvane::testing
