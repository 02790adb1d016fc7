/*
 * Checks the JSON document that render_json makes from a Config and a SearchResult, mostly as
 * exact strings, so key order, omitted keys and spacing are all pinned. The small builders below
 * fill in the inputs, no search is run, and the statistics expected in a document follow from the
 * entries each test lists by hand. Worked documents come first, then paging, echoed settings and a
 * round trip through a JSON parser. The last tests call the escaping and key/value helpers
 * directly, on the same rules the whole documents depend on.
 */
#include "output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.h"

namespace kelvane {
namespace {

// Leaving match_kind empty keeps kind at its default too, and the rendered entry then has neither
// key, as in the plain content documents. Giving one sets both fields together, since the
// documents show them as a pair.
FileMatch file(std::string path, uint64_t count, uint64_t first_line,
               std::string_view match_kind = {}) {
  FileMatch f;
  f.path = std::move(path);
  f.count = count;
  f.first_line = first_line;
  if (!match_kind.empty()) {
    f.kind = kKindFile;
    f.match_kind = match_kind;
  }
  return f;
}

// Leaves kind and match_kind at their defaults; tests for content_or_path results set them
// afterwards. An empty context makes no claim about how a missing context is rendered, because the
// one such content snippet below falls outside its page.
SnippetMatch snippet(std::string path, uint64_t line, std::string text,
                     std::vector<ContextLine> context = {}) {
  SnippetMatch s;
  s.path = std::move(path);
  s.line = line;
  s.snippet = std::move(text);
  s.context = std::move(context);
  return s;
}

// A single root argument is echoed as a plain string, here ".", while two or more become an array.
// The resolved root "/w" appears in none of the expected documents: only root_args is echoed.
Config config_for(std::string pattern, std::string mode) {
  Config c;
  c.pattern = std::move(pattern);
  c.mode = std::move(mode);
  c.root_args = {"."};
  c.roots = {"/w"};
  return c;
}

// The part of the document from "matches" up to and including "offset".
std::string paging_part(const std::string& doc) {
  // The quotes in the search text matter: quotes inside a JSON string are escaped, so text that
  // merely contains the word cannot match. A setting whose whole value is matches would, though,
  // so patterns used with this helper must differ from it. If the key were absent, substr would
  // throw, which also fails the test.
  size_t begin = doc.find("\"matches\"");
  size_t end = doc.find(",\"scanned_files\"");
  // The end position is that of the comma before "scanned_files", so the returned part has no
  // trailing comma.
  return doc.substr(begin, end - begin);
}

// Tells apart the two kinds of total: total_matches counts entries (2), while count adds up their
// counts (3 + 1 = 4). With content matches only, content_count equals count and path_matches stays
// 0.
TEST(RenderJson, FilesModeWorkedDocument) {
  Config c = config_for("Handler", "files");
  c.root_args = {"src"};
  SearchResult r;
  r.files = {file("main.c", 3, 12), file("util/io.c", 1, 40)};
  r.effective_case = "sensitive";
  r.scanned_files = 10;
  r.scanned_bytes = 900;
  r.binary = 1;
  EXPECT_EQ(
      render_json(c, r),
      R"({"pattern":"Handler","root":"src","regex":false,"target":"content","mode":"files","case":"smart","effective_case":"sensitive","limit":50,"cursor":null,"backend":"tamrel","matches":[{"path":"main.c","count":3,"first_line":12},{"path":"util/io.c","count":1,"first_line":40}],"returned":2,"total_files":2,"total_matches":2,"count":4,"content_count":4,"content_files":2,"path_matches":0,"truncated":false,"next_cursor":null,"offset":0,"scanned_files":10,"scanned_bytes":900,"skipped":{"binary":1,"huge":0,"errors":0}})");
}

TEST(RenderJson, SnippetsModeWorkedDocument) {
  Config c = config_for("open", "snippets");
  // Two snippets with a limit of 1 leave one on the page, so truncated is true and next_cursor is
  // "1", the offset 0 plus the 1 returned. The totals still cover both.
  c.limit = 1;
  c.context_lines = 1;
  SearchResult r;
  r.files = {file("lib/fs.c", 1, 8), file("lib/net.c", 1, 3)};
  r.snippets = {snippet("lib/fs.c", 8, "int fd = open(name, O_RDONLY);",
                        {{7, "/* read the header */"},
                         {8, "int fd = open(name, O_RDONLY);"},
                         {9, "if (fd < 0) return -1;"}}),
                snippet("lib/net.c", 3, "sock = open_socket();")};
  r.effective_case = "insensitive";
  r.scanned_files = 5;
  r.scanned_bytes = 640;
  EXPECT_EQ(
      render_json(c, r),
      R"({"pattern":"open","root":".","regex":false,"target":"content","mode":"snippets","case":"smart","effective_case":"insensitive","limit":1,"cursor":null,"backend":"tamrel","matches":[{"path":"lib/fs.c","line":8,"snippet":"int fd = open(name, O_RDONLY);","context":[{"line":7,"text":"/* read the header */"},{"line":8,"text":"int fd = open(name, O_RDONLY);"},{"line":9,"text":"if (fd < 0) return -1;"}]}],"returned":1,"total_files":2,"total_matches":2,"count":2,"content_count":2,"content_files":2,"path_matches":0,"truncated":true,"next_cursor":"1","offset":0,"scanned_files":5,"scanned_bytes":640,"skipped":{"binary":0,"huge":0,"errors":0}})");
}

// One file of each match kind, so the statistics can be told apart: count is 5 + 2 + 1 = 8,
// content_count is 5 + 2 = 7, content_files is 2, and path_matches is 2 because the
// content_and_path file counts there as well. GoogleTest builds a new fixture object for each
// test, so a test may change config freely.
class ContentOrPathDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    config = config_for("config", "count");
    config.root_args = {"src", "tests"};
    config.target = "content_or_path";
    config.globs = {"*.c"};
    // The path-only entry has first_line 0, meaning no line, and its rendered object carries no
    // first_line key.
    result.files = {file("src/config.c", 5, 1, kMatchKindContentAndPath),
                    file("src/main.c", 2, 30, kMatchKindContent),
                    file("tests/config_test.c", 1, 0, kMatchKindPath)};
    result.effective_case = "insensitive";
    result.scanned_files = 12;
    result.scanned_bytes = 750;
  }
  Config config;
  SearchResult result;
};

TEST_F(ContentOrPathDocument, CountMode) {
  EXPECT_EQ(
      render_json(config, result),
      R"({"pattern":"config","root":["src","tests"],"regex":false,"target":"content_or_path","path_scope":"path","mode":"count","case":"smart","effective_case":"insensitive","limit":50,"cursor":null,"backend":"tamrel","matches":[{"path":"src/config.c","count":5,"first_line":1,"kind":"file","match_kind":"content_and_path"},{"path":"src/main.c","count":2,"first_line":30,"kind":"file","match_kind":"content"},{"path":"tests/config_test.c","count":1,"kind":"file","match_kind":"path"}],"returned":3,"total_files":3,"total_matches":3,"count":8,"content_count":7,"content_files":2,"path_matches":2,"truncated":false,"next_cursor":null,"offset":0,"scanned_files":12,"scanned_bytes":750,"skipped":{"binary":0,"huge":0,"errors":0},"glob":["*.c"]})");
}

// Only the entry loses its count key; the path-only match still adds its 1 to the overall count,
// which stays 8 as in count mode.
TEST_F(ContentOrPathDocument, FilesModeDropsTheCountOfAPathOnlyMatch) {
  config.mode = "files";
  EXPECT_EQ(
      render_json(config, result),
      R"({"pattern":"config","root":["src","tests"],"regex":false,"target":"content_or_path","path_scope":"path","mode":"files","case":"smart","effective_case":"insensitive","limit":50,"cursor":null,"backend":"tamrel","matches":[{"path":"src/config.c","count":5,"first_line":1,"kind":"file","match_kind":"content_and_path"},{"path":"src/main.c","count":2,"first_line":30,"kind":"file","match_kind":"content"},{"path":"tests/config_test.c","kind":"file","match_kind":"path"}],"returned":3,"total_files":3,"total_matches":3,"count":8,"content_count":7,"content_files":2,"path_matches":2,"truncated":false,"next_cursor":null,"offset":0,"scanned_files":12,"scanned_bytes":750,"skipped":{"binary":0,"huge":0,"errors":0},"glob":["*.c"]})");
}

TEST_F(ContentOrPathDocument, StatisticsCoverTheWholeResultNotThePage) {
  config.limit = 1;
  // The number selects the page and the text is what gets echoed, so both are set. Starting at 2
  // with a limit of 1 shows the third file, and 2 + 1 reaches the total of 3, so nothing follows
  // and next_cursor is null.
  config.cursor = 2;
  config.cursor_text = "2";
  // An empty exclude must be kept as an element of the array, and a quote inside one must be
  // escaped.
  config.excludes = {"", "a\"b"};
  const std::string doc = render_json(config, result);
  EXPECT_NE(doc.find(R"("cursor":"2")"), std::string::npos);
  EXPECT_NE(
      doc.find(
          R"("matches":[{"path":"tests/config_test.c","count":1,"kind":"file","match_kind":"path"}],"returned":1,"total_files":3,"total_matches":3,"count":8,"content_count":7,"content_files":2,"path_matches":2,"truncated":false,"next_cursor":null,"offset":2,)"),
      std::string::npos)
      << doc;
  EXPECT_TRUE(doc.ends_with(R"("glob":["*.c"],"exclude":["","a\"b"]})")) << doc;
}

TEST(RenderJson, SnippetObjects) {
  Config c = config_for("x", "snippets");
  c.target = "content_or_path";
  c.path_scope = "basename";
  SearchResult r;
  r.effective_case = "insensitive";
  SnippetMatch by_path = snippet("x.c", 0, "");
  by_path.kind = kKindFile;
  by_path.match_kind = kMatchKindPath;
  SnippetMatch both = snippet("x.h", 2, "x\ty", {{2, "x\ty"}});
  both.kind = kKindFile;
  both.match_kind = kMatchKindContentAndPath;
  r.files = {file("x.c", 1, 0, kMatchKindPath), file("x.h", 1, 2, kMatchKindContentAndPath)};
  r.snippets = {by_path, both};
  EXPECT_EQ(
      paging_part(render_json(c, r)),
      R"("matches":[{"path":"x.c","kind":"file","match_kind":"path"},{"path":"x.h","line":2,"snippet":"x\ty","context":[{"line":2,"text":"x\ty"}],"kind":"file","match_kind":"content_and_path"}],"returned":2,"total_files":2,"total_matches":2,"count":2,"content_count":1,"content_files":1,"path_matches":2,"truncated":false,"next_cursor":null,"offset":0)");
  EXPECT_NE(render_json(c, r).find(R"("target":"content_or_path","path_scope":"basename",)"),
            std::string::npos);
}

// An empty result still prints the full set of statistics, with matches as an empty array. Giving
// huge and errors different values, 2 and 3, would reveal the two being swapped.
TEST(RenderJson, NoMatchAtAll) {
  Config c = config_for("zzz", "snippets");
  SearchResult r;
  r.effective_case = "insensitive";
  r.scanned_files = 4;
  r.scanned_bytes = 100;
  r.huge = 2;
  r.errors = 3;
  const std::string doc = render_json(c, r);
  EXPECT_EQ(
      paging_part(doc),
      R"("matches":[],"returned":0,"total_files":0,"total_matches":0,"count":0,"content_count":0,"content_files":0,"path_matches":0,"truncated":false,"next_cursor":null,"offset":0)");
  EXPECT_TRUE(doc.ends_with(
      R"("scanned_files":4,"scanned_bytes":100,"skipped":{"binary":0,"huge":2,"errors":3}})"));
}

// Paging over twenty results: (cursor, limit) -> the expected slice and continuation.
TEST(RenderJson, Paging) {
  // Each name carries its index, so an entry on a page shows exactly which position it came from.
  SearchResult r;
  r.effective_case = "sensitive";
  for (int k = 0; k < 20; ++k) r.files.push_back(file("f" + std::to_string(k), 1, 1));
  struct Case {
    uint64_t cursor;
    uint64_t limit;
    uint64_t offset;
    uint64_t returned;
    std::string next_cursor;  // "null" or the quoted text
  };
  const Case cases[] = {
      {0, 20, 0, 20, "null"},    // exactly limit results
      {0, 19, 0, 19, "\"19\""},  // one more than the limit
      {0, 1000, 0, 20, "null"},  // a page larger than the result
      {5, 10, 5, 10, "\"15\""},  // a middle page
      {15, 5, 15, 5, "null"},    // the last page, exactly full
      {19, 5, 19, 1, "null"},    // the last result alone
      {20, 5, 20, 0, "null"},    // just past the end
      {500, 50, 20, 0, "null"},  // far beyond the end
      {UINT64_MAX, 1000, 20, 0, "null"},
  };
  // With cursor 5 and limit 10, the page is f5 to f14 and continues at "15". A cursor past the end
  // is reported as offset 20 rather than echoed, and UINT64_MAX with limit 1000 covers the case
  // where cursor plus limit would wrap around a 64-bit number. The echoed cursor lies outside the
  // compared part, so cursor_text can stay unset.
  for (const Case& k : cases) {
    Config c = config_for("f", "files");
    c.cursor = k.cursor;
    c.limit = k.limit;
    const std::string doc = render_json(c, r);
    std::string expected_matches;
    for (uint64_t i = k.offset; i < k.offset + k.returned; ++i) {
      if (!expected_matches.empty()) expected_matches += ",";
      expected_matches += R"({"path":"f)" + std::to_string(i) + R"(","count":1,"first_line":1})";
    }
    // A page is truncated exactly when it has a continuation, so one column of the table gives
    // both values.
    const std::string truncated = k.next_cursor == "null" ? "false" : "true";
    EXPECT_EQ(paging_part(doc), "\"matches\":[" + expected_matches +
                                    "],\"returned\":" + std::to_string(k.returned) +
                                    ",\"total_files\":20,\"total_matches\":20,\"count\":20,"
                                    "\"content_count\":20,\"content_files\":20,\"path_matches\":0,"
                                    "\"truncated\":" +
                                    truncated + ",\"next_cursor\":" + k.next_cursor +
                                    ",\"offset\":" + std::to_string(k.offset))
        << "cursor " << k.cursor << " limit " << k.limit;
  }
}

TEST(RenderJson, EchoesTheCommandLine) {
  Config c = config_for("a\"b\\c", "count");
  c.regex = true;
  c.case_mode = "ignorecase";
  // Text that is not a number is echoed unchanged while the numeric cursor keeps its default,
  // which gives the offset of 0 checked below.
  c.cursor_text = "abc";
  c.root_args = {"one"};
  SearchResult r;
  r.effective_case = "insensitive";
  const std::string doc = render_json(c, r);
  EXPECT_TRUE(doc.starts_with(
      R"({"pattern":"a\"b\\c","root":"one","regex":true,"target":"content","mode":"count","case":"ignorecase","effective_case":"insensitive","limit":50,"cursor":"abc","backend":"tamrel","matches":[],)"))
      << doc;
  EXPECT_NE(doc.find(R"("offset":0,)"), std::string::npos);
  // No --glob and no --exclude: the document ends with the skipped object.
  EXPECT_TRUE(doc.ends_with(R"("skipped":{"binary":0,"huge":0,"errors":0}})")) << doc;
  // The document is one line with no newline at its end; a newline inside a string would appear as
  // an escape.
  EXPECT_EQ(doc.find('\n'), std::string::npos);
}

// Every document is valid JSON whose strings read back as the texts that went in, with the keys
// in their fixed order.
TEST(RenderJson, ReadsBackAsJson) {
  // Covers NUL, the other control characters, the quote, the backslash and DEL. The bytes appended
  // next add UTF-8 sequences of two, three and four bytes, the middle one being U+2028.
  std::string every_ascii;
  for (int b = 0; b < 0x80; ++b) every_ascii.push_back(static_cast<char>(b));
  const std::string text = every_ascii + "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80";
  Config c = config_for(text, "snippets");
  c.target = "content_or_path";
  c.root_args = {text, "b"};
  c.cursor_text = text;
  c.globs = {text};
  c.excludes = {"x", text};
  SearchResult r;
  r.effective_case = "sensitive";
  r.files = {file(text, 2, 1, kMatchKindContent)};
  SnippetMatch s = snippet(text, 1, text, {{1, text}});
  s.kind = kKindFile;
  s.match_kind = kMatchKindContent;
  r.snippets = {s};

  const std::string doc = render_json(c, r);
  std::string error;
  std::optional<testing::JsonValue> parsed = testing::parse_json(doc, &error);
  // A fatal check, because the lines after it dereference the parsed value.
  ASSERT_TRUE(parsed.has_value()) << error << "\n" << doc;
  const testing::JsonValue& v = *parsed;
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.obj()) keys.push_back(key);
  // Comparing as a vector checks the order as well as the set of keys. path_scope, glob and
  // exclude are present because the target is content_or_path and both lists are filled.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "pattern",     "root",          "regex",          "target",        "path_scope",
                "mode",        "case",          "effective_case", "limit",         "cursor",
                "backend",     "matches",       "returned",       "total_files",   "total_matches",
                "count",       "content_count", "content_files",  "path_matches",  "truncated",
                "next_cursor", "offset",        "scanned_files",  "scanned_bytes", "skipped",
                "glob",        "exclude"}));
  EXPECT_EQ(v["pattern"].str(), text);
  EXPECT_EQ(v["root"].arr()[0].str(), text);
  EXPECT_EQ(v["cursor"].str(), text);
  EXPECT_EQ(v["glob"].arr()[0].str(), text);
  EXPECT_EQ(v["exclude"].arr()[1].str(), text);
  const testing::JsonValue& match = v["matches"].arr()[0];
  EXPECT_EQ(match["path"].str(), text);
  EXPECT_EQ(match["snippet"].str(), text);
  EXPECT_EQ(match["context"].arr()[0]["text"].str(), text);
  EXPECT_EQ(match["context"].arr()[0]["line"].num(), 1u);
  EXPECT_EQ(doc.find('\n'), std::string::npos);
}

TEST(JsonEscape, EscapesEveryCharacterBelowSpaceQuoteAndBackslash) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0B", "\\u000b"},
      {"\x1F", "\\u001f"},
      {"\x1A", "\\u001a"},
      {"/", "/"},
      {"\x7F", "\x7F"},
      {" ", " "},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},  // LINE SEPARATOR stays as it is
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"tab\there \"q\" back\\slash \x01 \xC3\xA9",
       "tab\\there \\\"q\\\" back\\\\slash \\u0001 \xC3\xA9"},
      {std::string("a\0b\r\n", 5), "a\\u0000b\\r\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_escape(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
  // Every byte below 0x20 is escaped; no escaped form is ever produced above it.
  for (int b = 0; b < 256; ++b) {
    // Bytes from 0x80 up are passed one at a time, so they are not valid UTF-8 on their own, and
    // they must still come back unchanged.
    const std::string escaped = json_escape(std::string(1, static_cast<char>(b)));
    if (b < 0x20 || b == '"' || b == '\\') {
      EXPECT_EQ(escaped.front(), '\\') << b;
    } else {
      EXPECT_EQ(escaped, std::string(1, static_cast<char>(b))) << b;
    }
  }
}

// These helpers append to the buffer, hence the clear calls between checks. The final flag of the
// integer and string helpers puts a comma before the pair, so the first pair passes false. The
// optional helper has no flag here and writes the comma itself, with a null pointer rendered as
// null.
TEST(JsonPieces, Helpers) {
  std::string buffer;
  render_string_array(buffer, {});
  EXPECT_EQ(buffer, "[]");
  buffer.clear();
  render_string_array(buffer, {"a", "", "q\"\n"});
  EXPECT_EQ(buffer, R"(["a","","q\"\n"])");
  buffer.clear();
  push_json_pair_usize(buffer, "n", 0, false);
  // The largest 64-bit value must print as all 20 digits, with no sign or exponent.
  push_json_pair_usize(buffer, "m", UINT64_MAX, true);
  push_json_pair_string(buffer, "s", "t\\", true);
  push_json_pair_optional_string(buffer, "o", nullptr);
  const std::string value = "v";
  push_json_pair_optional_string(buffer, "p", &value);
  EXPECT_EQ(buffer, R"("n":0,"m":18446744073709551615,"s":"t\\","o":null,"p":"v")");
}

}  // namespace
}  // namespace kelvane
