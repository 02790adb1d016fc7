// End-to-end runs of the real binary over fixture trees: whole documents byte for byte, every
// target and mode, and paging through "next_cursor".
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ranking.h"
#include "support/json.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::run_tool;
using testing::RunOptions;
using testing::TempTree;

// `count` copies of `line`.
std::string repeat(const std::string& line, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += line;
  return out;
}

// Writes filler files (contents free of every pattern used here) so that, together with
// `used` bytes already written, the files searched add up to exactly `total` bytes.
void fill_to_total(TempTree& tree, const std::vector<std::string>& names, size_t used,
                   size_t total) {
  // Leaves more than one byte per filler file, so the division below never yields an empty file.
  ASSERT_GT(total, used + names.size());
  const size_t remaining = total - used;
  const size_t each = remaining / names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    // The last file takes what the division leaves over. In the first worked document 193 + 331 +
    // 15 = 539 bytes are already used, so 361 remain for seven names: six files get 51 bytes and
    // the last gets 55, which makes 900 exactly.
    const size_t size = (i + 1 == names.size()) ? remaining - each * (names.size() - 1) : each;
    tree.write_sized(names[i], size, "zz\n");
  }
}

// Runs the tool inside the tree, so that roots such as "src" and the default "." are relative. The
// documents then never contain the temporary directory's name, which lets them be compared byte
// for byte.
RunOptions in_dir(const TempTree& tree) {
  RunOptions options;
  options.cwd = tree.root();
  return options;
}

// `document` is written without its final newline; the one added here is the only byte allowed
// after the closing brace. Standard error has to be empty as well, so even a warning on a
// successful run fails the test.
void expect_document(const testing::RunResult& r, const std::string& document) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, document + "\n");
}

// ---- The three worked documents ------------------------------------------------------------

// Files mode, one root, ten files of 900 bytes with one binary. The sort keys put the file
// with fewer matches first (both names are equally relevant to 'Handler', both are C
// sources), so 'util/io.c' (1 match) precedes 'main.c' (3 matches).
TEST(WorkedDocuments, FilesModeOneRoot) {
  TempTree tree;
  const std::string main_c = repeat("/* main */\n", 11) +  // lines 1-11
                             "void Handler(void);\n" +     // line 12: 1 match
                             "Handler h = Handler();\n" +  // line 13: 2 matches
                             "int main(void) { return 0; }\n";
  const std::string io_c = repeat("int io;\n", 39) + "struct Handler *h;\n";  // line 40
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // the E of "ELF" is one. The explicit length of 15 is needed since the constructor would
  // otherwise stop at the first NUL and lose the "Handler" after it.
  const std::string binary(
      "\x7f"
      "ELF\0\0\0\0Handler",
      15);
  tree.write("src/main.c", main_c);
  tree.write("src/util/io.c", io_c);
  tree.write("src/bin/tool.o", binary);
  fill_to_total(tree,
                {"src/a.txt", "src/b.txt", "src/util/c.h", "src/util/d.c", "src/e.md", "src/f.py",
                 "src/docs/g.txt"},
                main_c.size() + io_c.size() + binary.size(), 900);

  // The capital H makes the "smart" case resolve to sensitive. "count" is 1 + 3 = 4 occurrences,
  // while "total_matches" is 2 because this mode has one record per file. The binary file is part
  // of the 10 scanned files and the 900 bytes, but the "Handler" inside it adds nothing to the
  // counts.
  expect_document(
      run_tool({"--pattern", "Handler", "--root", "src"}, in_dir(tree)),
      R"({"pattern":"Handler","root":"src","regex":false,"target":"content","mode":"files",)"
      R"("case":"smart","effective_case":"sensitive","limit":50,"cursor":null,"backend":"tamrel",)"
      R"("matches":[{"path":"util/io.c","count":1,"first_line":40},)"
      R"({"path":"main.c","count":3,"first_line":12}],"returned":2,"total_files":2,)"
      R"("total_matches":2,"count":4,"content_count":4,"content_files":2,"path_matches":0,)"
      R"("truncated":false,"next_cursor":null,"offset":0,"scanned_files":10,"scanned_bytes":900,)"
      R"("skipped":{"binary":1,"huge":0,"errors":0}})");
}

// Snippets mode, default root, limit 1. The second matching file is a test file, so its
// match on line 3 ranks after line 8 of 'lib/fs.c'; following "next_cursor" shows it.
TEST(WorkedDocuments, SnippetsModeFirstPage) {
  TempTree tree;
  const std::string fs_c = repeat("/* fs */\n", 6) +             // lines 1-6
                           "/* read the header */\n" +           // line 7
                           "int fd = open(name, O_RDONLY);\n" +  // line 8
                           "if (fd < 0) return -1;\n" +          // line 9
                           "return fd;\n";                       // line 10
  const std::string net_c = "#include <net.h>\nint s;\ns = Open(host);\nclose(s);\n";
  tree.write("lib/fs.c", fs_c);
  tree.write("lib/net_test.c", net_c);
  fill_to_total(tree, {"lib/fs.h", "README.txt", "lib/util.c"}, fs_c.size() + net_c.size(), 640);

  // Shared by both pages: totals describe the whole search, not the page, so they must stay the
  // same when the cursor moves.
  const std::string common_tail =
      R"("total_files":2,"total_matches":2,"count":2,"content_count":2,"content_files":2,)"
      R"("path_matches":0,)";
  expect_document(
      run_tool({"open", "--mode", "snippets", "--context-lines", "1", "--limit", "1"},
               in_dir(tree)),
      R"({"pattern":"open","root":".","regex":false,"target":"content","mode":"snippets",)"
      R"("case":"smart","effective_case":"insensitive","limit":1,"cursor":null,)"
      R"("backend":"tamrel","matches":[{"path":"lib/fs.c","line":8,)"
      R"("snippet":"int fd = open(name, O_RDONLY);","context":[{"line":7,)"
      R"("text":"/* read the header */"},{"line":8,"text":"int fd = open(name, O_RDONLY);"},)"
      R"({"line":9,"text":"if (fd < 0) return -1;"}]}],"returned":1,)" +
          common_tail +
          R"("truncated":true,"next_cursor":"1","offset":0,"scanned_files":5,)"
          R"("scanned_bytes":640,"skipped":{"binary":0,"huge":0,"errors":0}})");

  // The cursor is the "next_cursor" value of the first page, passed back unchanged. It is echoed
  // in "cursor" and shows up as "offset":1. With the second of two records returned, nothing is
  // left, so "truncated" turns false and "next_cursor" null.
  expect_document(
      run_tool(
          {"open", "--mode", "snippets", "--context-lines", "1", "--limit", "1", "--cursor", "1"},
          in_dir(tree)),
      R"({"pattern":"open","root":".","regex":false,"target":"content","mode":"snippets",)"
      R"("case":"smart","effective_case":"insensitive","limit":1,"cursor":"1",)"
      R"("backend":"tamrel","matches":[{"path":"lib/net_test.c","line":3,)"
      R"("snippet":"s = Open(host);","context":[{"line":2,"text":"int s;"},)"
      R"({"line":3,"text":"s = Open(host);"},{"line":4,"text":"close(s);"}]}],"returned":1,)" +
          common_tail +
          R"("truncated":false,"next_cursor":null,"offset":1,"scanned_files":5,)"
          R"("scanned_bytes":640,"skipped":{"binary":0,"huge":0,"errors":0}})");
}

// Count and files modes, two roots, content or path, one glob.
TEST(WorkedDocuments, CountModeTwoRootsContentOrPath) {
  TempTree tree;
  const std::string config_c =
      "/* config */\n"           // 1 match, line 1
      "struct config {\n"        // 1
      "  int config_version;\n"  // 1
      "};\n"
      "struct config *load_config(void);\n";              // 2
  const std::string main_c = repeat("int v;\n", 29) +     // lines 1-29
                             "#include \"config.h\"\n" +  // line 30
                             "int main(void) { return use_config(); }\n";
  // The contents are free of "config", so this file can be found through its path alone.
  const std::string config_test_c = "int t(void) { return 0; }\n";
  tree.write("src/config.c", config_c);
  tree.write("src/main.c", main_c);
  tree.write("tests/config_test.c", config_test_c);
  // Left out by the glob: neither searched nor counted, though both would match.
  tree.write("src/config.h", "struct config;\n");
  tree.write("src/notes.txt", "config\n");
  fill_to_total(tree,
                {"src/a.c", "src/b.c", "src/c.c", "src/lib/d.c", "src/lib/e.c", "tests/f.c",
                 "tests/g.c", "tests/h.c", "tests/i.c"},
                config_c.size() + main_c.size() + config_test_c.size(), 750);

  // The expected document is cut where the two modes differ: at the mode name, and just after the
  // path of the path-only record, where count mode prints "count":1 and files mode prints no
  // count.
  const std::string head =
      R"({"pattern":"config","root":["src","tests"],"regex":false,"target":"content_or_path",)"
      R"("path_scope":"path","mode":")";
  const std::string middle =
      R"(","case":"smart","effective_case":"insensitive","limit":50,"cursor":null,)"
      R"("backend":"tamrel","matches":[{"path":"src/config.c","count":5,"first_line":1,)"
      R"("kind":"file","match_kind":"content_and_path"},{"path":"src/main.c","count":2,)"
      R"("first_line":30,"kind":"file","match_kind":"content"},{"path":"tests/config_test.c",)";
  // "count" is 8: the 5 + 2 content occurrences plus 1 for the file found by path alone.
  // "path_matches" is 2 because src/config.c matches by path too, yet its path adds nothing to
  // "count", as its contents already matched. The 12 scanned files are the three above and nine
  // fillers.
  const std::string tail =
      R"("kind":"file","match_kind":"path"}],"returned":3,"total_files":3,"total_matches":3,)"
      R"("count":8,"content_count":7,"content_files":2,"path_matches":2,"truncated":false,)"
      R"("next_cursor":null,"offset":0,"scanned_files":12,"scanned_bytes":750,)"
      R"("skipped":{"binary":0,"huge":0,"errors":0},"glob":["*.c"]})";
  const std::vector<std::string> args = {"config",   "--root",          "src",    "--root", "tests",
                                         "--target", "content_or_path", "--glob", "*.c"};
  std::vector<std::string> count_args = args;
  count_args.insert(count_args.end(), {"--mode", "count"});
  expect_document(run_tool(count_args, in_dir(tree)),
                  head + "count" + middle + R"("count":1,)" + tail);
  std::vector<std::string> files_args = args;
  files_args.insert(files_args.end(), {"--mode", "files"});
  expect_document(run_tool(files_args, in_dir(tree)), head + "files" + middle + tail);
}

// ---- Every target with every mode ----------------------------------------------------------

TEST(TargetsAndModes, EveryCombination) {
  TempTree tree;
  tree.write("src/alpha.c", "int x;\nalpha();\nalpha(alpha);\n");  // 30 bytes, name matches
  tree.write("src/util.c", "alpha\n");                             // 6 bytes
  tree.write("docs/alpha.txt", "nothing\n");                       // 8 bytes, name only

  // These snippet records lack their closing brace, so that a case can either close them at once
  // or append kCop first.
  const std::string kAlphaC2 = R"({"path":"src/alpha.c","line":2,"snippet":"alpha();")";
  const std::string kAlphaC3 = R"({"path":"src/alpha.c","line":3,"snippet":"alpha(alpha);")";
  const std::string kUtil1 = R"({"path":"src/util.c","line":1,"snippet":"alpha")";
  // Ends inside the string value: each case adds the kind of match, the closing quote and the
  // brace.
  const std::string kCop = R"(,"kind":"file","match_kind":")";
  // `matches` is the text between the brackets of the "matches" array, and `stats` runs from
  // "total_files" to "path_matches". Neither has a comma at its ends; the loop below supplies
  // them.
  struct Case {
    std::string target, mode, matches, stats;
  };
  const std::string kContentFiles = R"({"path":"src/alpha.c","count":3,"first_line":2},)"
                                    R"({"path":"src/util.c","count":1,"first_line":1})";
  const std::string kContentStats =
      R"("total_files":2,"total_matches":2,"count":4,"content_count":4,"content_files":2,)"
      R"("path_matches":0)";
  const std::string kPathStats =
      R"("total_files":2,"total_matches":2,"count":2,"content_count":0,"content_files":0,)"
      R"("path_matches":2)";
  // The count of 5 is the 4 content occurrences plus 1 for docs/alpha.txt, which matches by name
  // only. src/alpha.c matches both ways but is one file and one record.
  const std::string kBothStats =
      R"("total_files":3,"total_matches":3,"count":5,"content_count":4,"content_files":2,)"
      R"("path_matches":2)";
  // Stops after the path of the last record, since only count mode gives a path-only record a
  // "count".
  const std::string kBothFilesHead =
      R"({"path":"src/alpha.c","count":3,"first_line":2,"kind":"file",)"
      R"("match_kind":"content_and_path"},{"path":"src/util.c","count":1,"first_line":1,)"
      R"("kind":"file","match_kind":"content"},{"path":"docs/alpha.txt",)";
  const Case cases[] = {
      {"content", "files", kContentFiles, kContentStats},
      {"content", "count", kContentFiles, kContentStats},
      {"content", "snippets", kAlphaC2 + "}," + kAlphaC3 + "}," + kUtil1 + "}",
       R"("total_files":2,"total_matches":3,"count":4,"content_count":4,"content_files":2,)"
       R"("path_matches":0)"},
      {"path", "files",
       R"({"path":"src/alpha.c","kind":"file","match_kind":"path"},)"
       R"({"path":"docs/alpha.txt","kind":"file","match_kind":"path"})",
       kPathStats},
      {"path", "count",
       R"({"path":"src/alpha.c","count":1,"kind":"file","match_kind":"path"},)"
       R"({"path":"docs/alpha.txt","count":1,"kind":"file","match_kind":"path"})",
       kPathStats},
      {"content_or_path", "files", kBothFilesHead + R"("kind":"file","match_kind":"path"})",
       kBothStats},
      {"content_or_path", "count",
       kBothFilesHead + R"("count":1,"kind":"file","match_kind":"path"})", kBothStats},
      {"content_or_path", "snippets",
       kAlphaC2 + kCop + "content_and_path\"}," + kAlphaC3 + kCop + "content_and_path\"}," +
           kUtil1 + kCop + "content\"}," +
           R"({"path":"docs/alpha.txt","kind":"file","match_kind":"path"})",
       R"("total_files":3,"total_matches":4,"count":5,"content_count":4,"content_files":2,)"
       R"("path_matches":2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.mode);
    // Derives "returned" from the expected text by counting the braces that open at depth zero.
    // Strings are not treated specially, which works because no path or snippet in these cases
    // contains a brace.
    const size_t returned = [&] {
      size_t depth = 0, objects = 0;
      for (char ch : c.matches) {
        if (ch == '{' && depth++ == 0) ++objects;
        if (ch == '}') --depth;
      }
      return objects;
    }();
    // "path_scope" is expected for the two targets that look at paths and must be missing for
    // plain content. All three files count as scanned for every target, but the bytes are 0 for
    // the path target and 30 + 6 + 8 = 44 otherwise.
    expect_document(
        run_tool({"alpha", "--target", c.target, "--mode", c.mode}, in_dir(tree)),
        R"({"pattern":"alpha","root":".","regex":false,"target":")" + c.target + "\"," +
            (c.target == "content" ? "" : R"("path_scope":"path",)") + R"("mode":")" + c.mode +
            R"(","case":"smart","effective_case":"insensitive","limit":50,"cursor":null,)"
            R"("backend":"tamrel","matches":[)" +
            c.matches + R"(],"returned":)" + std::to_string(returned) + "," + c.stats +
            R"(,"truncated":false,"next_cursor":null,"offset":0,"scanned_files":3,)"
            R"("scanned_bytes":)" +
            (c.target == "path" ? "0" : "44") + R"(,"skipped":{"binary":0,"huge":0,"errors":0}})");
  }

  // An unsupported pair is an error, not an empty result: status 2, nothing on standard output and
  // one message that names the targets to use instead.
  const testing::RunResult refused =
      run_tool({"alpha", "--target", "path", "--mode", "snippets"}, in_dir(tree));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "mode='snippets' is not supported for target='path'; use target='content' or "
            "target='content_or_path'\n");
}

// ---- Paging through next_cursor --------------------------------------------------------------

// The top-level members of a document, split at the depth-one commas (strings respected).
std::vector<std::string> split_top_level(std::string_view text) {
  // The caller strips the enclosing bracket or brace first, so the separating commas are at depth
  // 0 here. For example, "a":"x,y","b":[1,2] gives two parts: the first comma is inside a string
  // and the last one at depth 1.
  std::vector<std::string> parts;
  int depth = 0;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']')
      --depth;
    else if (c == ',' && depth == 0) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part has no comma after it. Empty text therefore gives one empty part, not none,
  // which is why parse_page handles an empty array itself.
  parts.emplace_back(text.substr(start));
  return parts;
}

// A page cut into what may differ from page to page and what may not, so that the paging test can
// compare `other_fields` of any page with those of the complete run as plain text.
struct Page {
  std::vector<std::string> matches;  // each match object's text
  std::string cursor_fields;         // "cursor", "limit", "returned", "truncated", ...
  std::string other_fields;          // every other member: totals, counters, echoed options
  std::string next_cursor;           // empty when null
};

// Validates the document with the JSON parser but then works on the raw text, so that records and
// members are compared as printed, including key order and number format.
Page parse_page(const std::string& out) {
  Page page;
  std::string error;
  EXPECT_TRUE(out.size() > 2 && out.back() == '\n');
  const std::string_view document = std::string_view(out).substr(0, out.size() - 1);
  EXPECT_TRUE(testing::parse_json(document, &error).has_value()) << error;
  EXPECT_TRUE(out.size() > 2 && out.front() == '{' && out.substr(out.size() - 2) == "}\n");
  // Drops the opening brace and the final brace and newline: for {"a":1} plus newline, 8 bytes,
  // the 5 bytes from index 1 are "a":1.
  for (const std::string& member :
       split_top_level(std::string_view(out).substr(1, out.size() - 3))) {
    // Cuts at the first colon, which ends the key; later colons belong to the value.
    const std::string key = member.substr(0, member.find(':'));
    const std::string value = member.substr(member.find(':') + 1);
    if (key == "\"matches\"") {
      // Without the test for [] an empty page would hold one empty record instead of none.
      if (value != "[]")
        page.matches = split_top_level(std::string_view(value).substr(1, value.size() - 2));
    } else if (key == "\"cursor\"" || key == "\"limit\"" || key == "\"returned\"" ||
               key == "\"truncated\"" || key == "\"offset\"") {
      page.cursor_fields += member + ",";
    } else if (key == "\"next_cursor\"") {
      page.cursor_fields += member + ",";
      // Removes the quotes, so the value can be handed to --cursor as it is.
      if (value != "null") page.next_cursor = value.substr(1, value.size() - 2);
    } else {
      page.other_fields += member + ",";
    }
  }
  return page;
}

// The text of a string member such as "path":"x" (no escapes in these fixtures), or of a number.
std::string field(const std::string& object, const std::string& key) {
  // The quotes and the colon are part of the search text, so "count" does not hit "content_count".
  // The first occurrence wins, which also lets the paging test read "offset" and "returned" from a
  // whole document.
  const std::string needle = "\"" + key + "\":";
  const size_t at = object.find(needle);
  if (at == std::string::npos) return "";
  const size_t start = at + needle.size();
  if (object[start] == '"')
    return object.substr(start + 1, object.find('"', start + 1) - start - 1);
  // A number ends at the next comma or, for the last member, at the closing brace.
  return object.substr(start, object.find_first_of(",}", start) - start);
}

// A missing member, which field() reports as "", becomes 0. Path-only records rely on this, having
// no "line" or "first_line".
uint64_t number(const std::string& text) { return text.empty() ? 0 : std::stoull(text); }

TEST(Paging, NextCursorVisitsEveryRecordOnceInRankedOrder) {
  TempTree tree;
  // Enough files for the parallel walk, in every rank class: generated, tests, sources,
  // others; counts above and below the cap; definition lines and plain lines.
  for (int i = 0; i < 160; ++i) {
    static const char* const kDirs[] = {"src", "src/tests", "vendor", "docs", "lib/widget"};
    static const char* const kExts[] = {".c", ".py", ".txt", ".min.js", "_test.go"};
    // The directory changes with every file and the extension with every fifth, so 25 files in a
    // row cover all 25 pairs. For i = 11 the name is src/tests/f11_widget.txt: directory 11 % 5 =
    // 1, extension 11 / 5 = 2, and the suffix because 11 is a multiple of 11. The number keeps
    // names unique.
    const std::string name = std::string(kDirs[i % 5]) + "/f" + std::to_string(i) +
                             (i % 11 == 0 ? "_widget" : "") + kExts[(i / 5) % 5];
    std::string body;
    // Gives each file 1 to 23 matching lines, each followed by a "pad" line. Lines with k = 1, 5,
    // 9 and so on are the definitions.
    for (int k = 0; k < 1 + i % 23; ++k) {
      body += (k % 4 == 1) ? "def widget_" + std::to_string(k) + "():\n" : "x = widget()\n";
      body += "pad\n";
    }
    tree.write(name, body);
  }
  tree.write("widget.c", "no match inside\n");  // a path-only match for content_or_path

  for (const char* mode : {"files", "snippets", "count"}) {
    SCOPED_TRACE(mode);
    const std::vector<std::string> base = {"widget", "--target", "content_or_path", "--mode", mode};
    std::vector<std::string> all_args = base;
    all_args.insert(all_args.end(), {"--limit", "1000"});
    RunOptions options = in_dir(tree);
    // The same thread count serves the complete run and every page below.
    options.env = {"KELVANE_EXPLORE_THREADS=4"};
    const testing::RunResult all = run_tool(all_args, options);
    ASSERT_EQ(all.status, 0) << all.err;
    const Page whole = parse_page(all.out);
    // Over 100 records at 11 a page force at least 10 pages, so the loop below really pages.
    ASSERT_GT(whole.matches.size(), 100u);
    // The complete run is the reference for the pages; if it were truncated itself, the comparison
    // would prove nothing about the records beyond it.
    ASSERT_TRUE(whole.next_cursor.empty());

    // The single page is in ranked order.
    const RankingContext ctx = RankingContext::create("widget");
    for (size_t i = 1; i < whole.matches.size(); ++i) {
      const std::string& a = whole.matches[i - 1];
      const std::string& b = whole.matches[i];
      if (std::string(mode) == "snippets") {
        EXPECT_LT(
            ctx.snippet_sort_key(
                {field(a, "path"), number(field(a, "line")), field(a, "snippet"), {}, {}, {}}),
            ctx.snippet_sort_key(
                {field(b, "path"), number(field(b, "line")), field(b, "snippet"), {}, {}, {}}))
            << a << " / " << b;
      } else {
        // A path-only record prints no "count" in files mode, so it is given the 1 that count mode
        // prints. Both modes can then be checked with the same key.
        const auto count = [](const std::string& o) {
          return field(o, "match_kind") == "path" ? 1 : number(field(o, "count"));
        };
        EXPECT_LT(file_sort_key(
                      ctx, {field(a, "path"), count(a), number(field(a, "first_line")), {}, {}}),
                  file_sort_key(
                      ctx, {field(b, "path"), count(b), number(field(b, "first_line")), {}, {}}))
            << a << " / " << b;
      }
    }

    // Following next_cursor from the first page yields the same records, each once.
    std::vector<std::string> seen;
    std::string cursor;
    size_t pages = 0;
    // Each page is a fresh run of the tool that knows only the cursor. The first request goes
    // without one, and the loop ends when "next_cursor" is null.
    do {
      std::vector<std::string> args = base;
      args.insert(args.end(), {"--limit", "11"});
      if (!cursor.empty()) args.insert(args.end(), {"--cursor", cursor});
      const testing::RunResult r = run_tool(args, options);
      ASSERT_EQ(r.status, 0) << r.err;
      const Page page = parse_page(r.out);
      // Totals, counters and echoed options must not depend on the page. The limit, cursor and
      // offset, which do differ, were set apart by parse_page.
      EXPECT_EQ(page.other_fields, whole.other_fields) << "cursor " << cursor;
      // Has to come before the page is added to `seen`: the offset is the number of records
      // already delivered, so full pages start at 0, 11, 22 and so on.
      EXPECT_EQ(field(r.out, "offset"), std::to_string(seen.size()));
      EXPECT_EQ(number(field(r.out, "returned")), page.matches.size());
      EXPECT_LE(page.matches.size(), 11u);
      seen.insert(seen.end(), page.matches.begin(), page.matches.end());
      cursor = page.next_cursor;
      // Stops a cursor that never runs out. The bound is generous: even 1000 records, the limit of
      // the complete run, fit in 91 pages of 11.
      ASSERT_LT(++pages, 200u);
    } while (!cursor.empty());
    EXPECT_EQ(seen, whole.matches);
    // Equality with the complete run would still hold if both listed a record twice; the set rules
    // that out.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  }
}

}  // namespace
}  // namespace kelvane
