// The JSON document: one object on one line, fixed key order, paging applied here.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "models.h"

namespace kelvane {

// The whole document (without the trailing newline) for the page selected by cursor and limit.
std::string render_json(const Config& config, const SearchResult& result);

// The text with JSON string escapes applied (quotes not included).
std::string json_escape(std::string_view text);

void render_string_array(std::string& buffer, const std::vector<std::string>& items);
void push_json_pair_usize(std::string& buffer, std::string_view key, uint64_t value,
                          bool leading_comma);
void push_json_pair_string(std::string& buffer, std::string_view key, std::string_view value,
                           bool leading_comma);
void push_json_pair_optional_string(std::string& buffer, std::string_view key,
                                    const std::string* value);

}  // namespace kelvane
