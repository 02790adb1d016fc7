// The JSON document: one object on one line, no whitespace, fixed key order; paging by cursor
// and limit happens here. Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "models.h"

namespace kelvane {

// The whole document (without the trailing newline) for the page selected by cursor and limit;
// totals and statistics cover every record of `result`. Cannot fail.
std::string render_json(const Config& config, const SearchResult& result);

// `text` with JSON string escapes applied (no surrounding quotes): \" \\ \b \t \n \f \r, other
// characters below U+0020 as \u00XX (lowercase hex); everything else unchanged.
std::string json_escape(std::string_view text);

// Appends "[", each item as an escaped JSON string separated by ",", then "]".
void render_string_array(std::string& buffer, const std::vector<std::string>& items);

// Appends [","] "key":value with the number in plain decimal.
void push_json_pair_usize(std::string& buffer, std::string_view key, uint64_t value,
                          bool leading_comma);

// Appends [","] "key":"value" with the value escaped.
void push_json_pair_string(std::string& buffer, std::string_view key, std::string_view value,
                           bool leading_comma);

// Appends ,"key": then the escaped value in quotes, or null when `value` is null.
void push_json_pair_optional_string(std::string& buffer, std::string_view key,
                                    const std::string* value);

}  // namespace kelvane
