/*
 * Builds the JSON text by appending to one string, with no tree of values in between. render_json
 * works out the page from the cursor, the limit and the totals, sums the statistics, then writes
 * the members in order, handing each record to an append helper. Text values go through
 * append_escaped, while keys are written as they stand. Commas are the caller's concern: a pair
 * helper either takes a leading_comma flag or puts a comma first unconditionally, so an object's
 * first member must come from one that can leave it out.
 */
#include "output.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace kelvane {

namespace {

// True for the bytes that JSON strings cannot hold as they are: controls, '"' and '\'.
constexpr std::array<bool, 256> make_escape_table() {
  // Starts with every entry false. DEL (0x7f) and the bytes from 0x80 up stay that way, as JSON
  // lets them stand unescaped.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}

constexpr std::array<bool, 256> kNeedsEscape = make_escape_table();

// Appends `text` escaped (without quotes). Runs of plain bytes are appended whole; multi-byte
// UTF-8 sequences never contain bytes below 0x80, so they pass through unchanged.
void append_escaped(std::string& buffer, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 could become a negative
    // table index.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[byte]) continue;
    // Flushes the plain run before this byte and restarts after it: for ab"c the quote at i = 2
    // appends ab, then the escape, and run_start becomes 3.
    buffer.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (byte) {
      case '"':
        buffer.append("\\\"");
        break;
      case '\\':
        buffer.append("\\\\");
        break;
      case '\b':
        buffer.append("\\b");
        break;
      case '\t':
        buffer.append("\\t");
        break;
      case '\n':
        buffer.append("\\n");
        break;
      case '\f':
        buffer.append("\\f");
        break;
      case '\r':
        buffer.append("\\r");
        break;
      default: {
        const char code[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        buffer.append(code, sizeof code);
        break;
      }
    }
  }
  // Appends what follows the last escaped byte, which is the whole text when nothing needed
  // escaping.
  buffer.append(text.data() + run_start, text.size() - run_start);
}

void append_string(std::string& buffer, std::string_view text) {
  buffer.push_back('"');
  append_escaped(buffer, text);
  buffer.push_back('"');
}

void append_number(std::string& buffer, uint64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters always hold a 64-bit number
  // to_chars writes no terminating NUL, so the length comes from the end pointer.
  buffer.append(digits, static_cast<size_t>(end - digits));
}

// The key is not escaped, so it must be free of quotes, backslashes and control characters.
void append_key(std::string& buffer, std::string_view key, bool leading_comma) {
  if (leading_comma) buffer.push_back(',');
  buffer.push_back('"');
  buffer.append(key);
  buffer.append("\":");
}

// Puts a comma first unconditionally, so it cannot write the first member of an object.
void push_json_pair_bool(std::string& buffer, std::string_view key, bool value) {
  append_key(buffer, key, true);
  buffer.append(value ? "true" : "false");
}

// Writes the members only; the caller adds the braces. The path comes first because it is present
// in every record, so each optional member after it can start with a comma.
void append_file_object(std::string& buffer, const FileMatch& file, bool count_mode) {
  push_json_pair_string(buffer, "path", file.path, false);
  // A path-only record has no content matches to report, so its count is left out except in count
  // mode, where every record shows one.
  if (!(file.match_kind == kMatchKindPath && !count_mode)) {
    push_json_pair_usize(buffer, "count", file.count, true);
  }
  if (file.first_line != 0) push_json_pair_usize(buffer, "first_line", file.first_line, true);
  if (!file.kind.empty()) push_json_pair_string(buffer, "kind", file.kind, true);
  if (!file.match_kind.empty()) push_json_pair_string(buffer, "match_kind", file.match_kind, true);
}

void append_snippet_object(std::string& buffer, const SnippetMatch& snippet) {
  push_json_pair_string(buffer, "path", snippet.path, false);
  if (snippet.line != 0) {
    push_json_pair_usize(buffer, "line", snippet.line, true);
    push_json_pair_string(buffer, "snippet", snippet.snippet, true);
  }
  if (!snippet.context.empty()) {
    append_key(buffer, "context", true);
    buffer.push_back('[');
    for (size_t k = 0; k < snippet.context.size(); ++k) {
      if (k > 0) buffer.push_back(',');
      buffer.push_back('{');
      push_json_pair_usize(buffer, "line", snippet.context[k].line, false);
      push_json_pair_string(buffer, "text", snippet.context[k].text, true);
      buffer.push_back('}');
    }
    buffer.push_back(']');
  }
  if (!snippet.kind.empty()) push_json_pair_string(buffer, "kind", snippet.kind, true);
  if (!snippet.match_kind.empty()) {
    push_json_pair_string(buffer, "match_kind", snippet.match_kind, true);
  }
}

// A first guess at the document's size so that the buffer rarely grows.
size_t estimate_size(const Config& config, const SearchResult& result, bool snippets, size_t offset,
                     size_t page_end) {
  // A low guess only costs a reallocation, since appending grows the string. Escapes are not
  // counted; the 3 extra bytes per list item are its quotes and comma.
  size_t size = 512 + config.pattern.size();
  for (const std::string& r : config.root_args) size += r.size() + 3;
  for (const std::string& g : config.globs) size += g.size() + 3;
  for (const std::string& e : config.excludes) size += e.size() + 3;
  if (config.cursor_text.has_value()) size += config.cursor_text->size();
  // Here offset and page_end are positions in the held vector, already shifted by the caller, not
  // positions in the whole ranking.
  for (size_t k = offset; k < page_end; ++k) {
    if (snippets) {
      const SnippetMatch& s = result.snippets[k];
      size += 96 + s.path.size() + s.snippet.size();
      for (const ContextLine& c : s.context) size += 24 + c.text.size();
    } else {
      size += 96 + result.files[k].path.size();
    }
  }
  return size;
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  // Leaves room for a few escapes; text full of control characters needs up to six times its
  // length and makes the string grow.
  out.reserve(text.size() + text.size() / 8 + 8);
  append_escaped(out, text);
  return out;
}

void render_string_array(std::string& buffer, const std::vector<std::string>& items) {
  buffer.push_back('[');
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) buffer.push_back(',');
    append_string(buffer, items[k]);
  }
  buffer.push_back(']');
}

void push_json_pair_usize(std::string& buffer, std::string_view key, uint64_t value,
                          bool leading_comma) {
  append_key(buffer, key, leading_comma);
  append_number(buffer, value);
}

void push_json_pair_string(std::string& buffer, std::string_view key, std::string_view value,
                           bool leading_comma) {
  append_key(buffer, key, leading_comma);
  append_string(buffer, value);
}

// A null pointer and an empty string stay distinct in the document: null against "".
void push_json_pair_optional_string(std::string& buffer, std::string_view key,
                                    const std::string* value) {
  append_key(buffer, key, true);
  if (value != nullptr) {
    append_string(buffer, *value);
  } else {
    buffer.append("null");
  }
}

std::string render_json(const Config& config, const SearchResult& result) {
  const bool snippets = config.mode == "snippets";
  const bool count_mode = config.mode == "count";

  // Paging over the whole ranked result.
  // Records a bounded search left out rank below every kept one, so the page always lies
  // within the kept records (page_end is also kept within them, defensively). Snippet records
  // before the held ones (leading_snippets) are counted, not held.
  const uint64_t total_files = result.files.size() + result.omitted.files;
  // Outside mode "snippets" the page is counted in files, so "total_matches" then equals
  // "total_files".
  const uint64_t total = snippets ? result.snippets.size() + result.omitted.snippets : total_files;
  // A cursor past the end is clamped: with 12 records, cursor 50 gives offset 12, an empty page
  // and a null "next_cursor".
  const uint64_t offset = config.cursor < total ? config.cursor : total;
  const uint64_t end = offset + config.limit;
  // Ranks below leading have no held record. With 20 leading snippets, 10 held and a total of 80,
  // cursor 20 and limit 10 give leading 20, kept 30 and page_end 30, so ranks 20 to 29 are read
  // from indexes 0 to 9.
  const uint64_t leading = snippets ? std::min(result.leading_snippets, offset) : 0;
  const uint64_t kept = leading + (snippets ? result.snippets.size() : result.files.size());
  // The max keeps page_end from dropping below offset; otherwise the unsigned subtraction for
  // returned would wrap around.
  const uint64_t page_end = std::min(end < total ? end : total, std::max(offset, kept));
  const uint64_t returned = page_end - offset;
  // Compared with the full total rather than the kept records, so a bounded search still announces
  // later pages.
  const bool truncated = end < total;

  // Statistics over every matching file, never only the page.
  RecordTally all = result.omitted;
  for (const FileMatch& file : result.files) all.add(file);

  std::string buffer;
  // The subtraction turns ranks into indexes of the held records; in file modes leading is 0 and
  // changes nothing.
  buffer.reserve(estimate_size(config, result, snippets, offset - leading, page_end - leading));
  buffer.push_back('{');
  push_json_pair_string(buffer, "pattern", config.pattern, false);
  // A single root is written as a plain string; any other number becomes an array, so readers must
  // accept both forms.
  if (config.root_args.size() == 1) {
    push_json_pair_string(buffer, "root", config.root_args.front(), true);
  } else {
    append_key(buffer, "root", true);
    render_string_array(buffer, config.root_args);
  }
  push_json_pair_bool(buffer, "regex", config.regex);
  push_json_pair_string(buffer, "target", config.target, true);
  if (config.target != "content") {
    push_json_pair_string(buffer, "path_scope", config.path_scope, true);
  }
  push_json_pair_string(buffer, "mode", config.mode, true);
  push_json_pair_string(buffer, "case", config.case_mode, true);
  push_json_pair_string(buffer, "effective_case", result.effective_case, true);
  push_json_pair_usize(buffer, "limit", config.limit, true);
  // Echoes the cursor as its original text, not the parsed number; null means none was given.
  push_json_pair_optional_string(buffer, "cursor",
                                 config.cursor_text.has_value() ? &*config.cursor_text : nullptr);
  push_json_pair_string(buffer, "backend", "tamrel", true);

  append_key(buffer, "matches", true);
  buffer.push_back('[');
  for (uint64_t k = offset; k < page_end; ++k) {
    if (k > offset) buffer.push_back(',');
    buffer.push_back('{');
    if (snippets) {
      append_snippet_object(buffer, result.snippets[k - leading]);
    } else {
      append_file_object(buffer, result.files[k], count_mode);
    }
    buffer.push_back('}');
  }
  buffer.push_back(']');

  push_json_pair_usize(buffer, "returned", returned, true);
  push_json_pair_usize(buffer, "total_files", total_files, true);
  push_json_pair_usize(buffer, "total_matches", total, true);
  push_json_pair_usize(buffer, "count", all.count, true);
  push_json_pair_usize(buffer, "content_count", all.content_count, true);
  push_json_pair_usize(buffer, "content_files", all.content_files, true);
  push_json_pair_usize(buffer, "path_matches", all.path_matches, true);
  push_json_pair_bool(buffer, "truncated", truncated);
  append_key(buffer, "next_cursor", true);
  // The cursor is a quoted decimal string, unlike "offset", and is the rank of the first record
  // after this page.
  if (truncated) {
    buffer.push_back('"');
    append_number(buffer, end);
    buffer.push_back('"');
  } else {
    buffer.append("null");
  }
  // The clamped start of the page, which can be lower than the requested cursor.
  push_json_pair_usize(buffer, "offset", offset, true);
  push_json_pair_usize(buffer, "scanned_files", result.scanned_files, true);
  push_json_pair_usize(buffer, "scanned_bytes", result.scanned_bytes, true);
  append_key(buffer, "skipped", true);
  buffer.push_back('{');
  push_json_pair_usize(buffer, "binary", result.binary, false);
  push_json_pair_usize(buffer, "huge", result.huge, true);
  push_json_pair_usize(buffer, "errors", result.errors, true);
  buffer.push_back('}');
  // Empty filter lists leave their key out altogether instead of showing an empty array.
  if (!config.globs.empty()) {
    append_key(buffer, "glob", true);
    render_string_array(buffer, config.globs);
  }
  if (!config.excludes.empty()) {
    append_key(buffer, "exclude", true);
    render_string_array(buffer, config.excludes);
  }
  buffer.push_back('}');
  return buffer;
}

}  // namespace kelvane
