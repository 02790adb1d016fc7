#include "output.h"

namespace kelvane {

std::string render_json(const Config&, const SearchResult&) { return "{}"; }  // placeholder
std::string json_escape(std::string_view text) { return std::string(text); }  // placeholder
void render_string_array(std::string&, const std::vector<std::string>&) {}
void push_json_pair_usize(std::string&, std::string_view, uint64_t, bool) {}
void push_json_pair_string(std::string&, std::string_view, std::string_view, bool) {}
void push_json_pair_optional_string(std::string&, std::string_view, const std::string*) {}

}  // namespace kelvane
