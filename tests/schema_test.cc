// The document schema itself: documents that break it in the ways a renderer could drift are
// rejected by the same validator that checks every document the end-to-end tests produce.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/schema_check.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::schema_violations;

// A count-mode document over two roots with every optional key present.
const std::string kCountDocument =
    R"({"pattern":"config","root":["src","tests"],"regex":false,"target":"content_or_path",)"
    R"("path_scope":"path","mode":"count","case":"smart","effective_case":"insensitive",)"
    R"("limit":50,"cursor":null,"backend":"tamrel","matches":[)"
    R"({"path":"src/config.c","count":5,"first_line":1,"kind":"file","match_kind":"content_and_path"},)"
    R"({"path":"tests/config_test.c","count":1,"kind":"file","match_kind":"path"}],)"
    R"("returned":2,"total_files":2,"total_matches":2,"count":6,"content_count":5,)"
    R"("content_files":1,"path_matches":2,"truncated":false,"next_cursor":null,"offset":0,)"
    R"("scanned_files":12,"scanned_bytes":750,"skipped":{"binary":0,"huge":0,"errors":0},)"
    R"("glob":["*.c"],"exclude":["vendor/"]})";

// A snippets document, content target, one page of a longer list.
const std::string kSnippetDocument =
    R"({"pattern":"open","root":".","regex":false,"target":"content","mode":"snippets",)"
    R"("case":"i","effective_case":"insensitive","limit":1,"cursor":"0","backend":"tamrel",)"
    R"("matches":[{"path":"lib/fs.c","line":8,"snippet":"int fd = open(name);",)"
    R"("context":[{"line":7,"text":"/* head */"},{"line":8,"text":"int fd = open(name);"}]}],)"
    R"("returned":1,"total_files":2,"total_matches":2,"count":2,"content_count":2,)"
    R"("content_files":2,"path_matches":0,"truncated":true,"next_cursor":"1","offset":0,)"
    R"("scanned_files":5,"scanned_bytes":640,"skipped":{"binary":0,"huge":0,"errors":0}})";

// Swaps the first occurrence only, so a fragment that appears twice needs enough surrounding text
// to pick the right one. In the count document, "count":1 followed by "kind" can only be the
// path-only entry, since the other entry has count 5 followed by "first_line".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // A fragment that is no longer in the base document fails the test here. Without this check the
  // text would come back unedited, and an acceptance test would pass without having tried the
  // change.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Both base documents must pass unedited, since the rejection cases below are built from them: if
// a base were already invalid, every case made from it would be rejected whatever its edit did.
TEST(DocumentSchema, AcceptsWellFormedDocuments) {
  EXPECT_EQ(schema_violations(kCountDocument), "");
  EXPECT_EQ(schema_violations(kSnippetDocument), "");
  // Mode files: a file matched by its path alone has no count.
  EXPECT_EQ(
      schema_violations(replaced(replaced(kCountDocument, R"("mode":"count")", R"("mode":"files")"),
                                 R"("count":1,"kind")", R"("kind")")),
      "");
}

// Each case but the "[]" one alters a document that AcceptsWellFormedDocuments has shown to be
// valid, so a rejection can be put down to the alteration.
TEST(DocumentSchema, RejectsDocumentsThatBreakIt) {
  // The document is an owned string because most rows are built at run time by replaced(); the
  // label is only printed when a case fails.
  struct Case {
    const char* what;
    std::string document;
  };
  const std::string& c = kCountDocument;
  const std::string& s = kSnippetDocument;
  // Several cases pair up around one rule. Limits 0 and 1001 sit just outside the two ends of the
  // range, and next_cursor must be set exactly when truncated is true, so one case breaks each
  // direction. Switching the mode to files leaves the path-only entry with its count of 1, which
  // is rejected, while the accepted files document also drops that count. A single root is
  // rejected as an array because the snippets document gives it as a plain string. The "not JSON"
  // case cuts off only the closing brace.
  const std::vector<Case> cases = {
      {"unknown top-level key",
       replaced(c, R"("backend":"tamrel")", R"("backend":"tamrel","x":1)")},
      {"missing skipped", replaced(c, R"(,"skipped":{"binary":0,"huge":0,"errors":0})", "")},
      {"unknown key in skipped", replaced(c, R"("errors":0})", R"("errors":0,"other":0})")},
      {"path_scope with target content",
       replaced(s, R"("target":"content")", R"("target":"content","path_scope":"path")")},
      {"no path_scope with target content_or_path", replaced(c, R"("path_scope":"path",)", "")},
      {"unknown mode", replaced(c, R"("mode":"count")", R"("mode":"lines")")},
      {"unknown case word", replaced(c, R"("case":"smart")", R"("case":"nocase")")},
      {"limit 0", replaced(c, R"("limit":50)", R"("limit":0)")},
      {"limit above 1000", replaced(c, R"("limit":50)", R"("limit":1001)")},
      {"negative number", replaced(c, R"("offset":0)", R"("offset":-1)")},
      {"fractional number", replaced(c, R"("scanned_bytes":750)", R"("scanned_bytes":7.5)")},
      {"cursor as a number", replaced(s, R"("cursor":"0")", R"("cursor":0)")},
      {"next_cursor as a number", replaced(s, R"("next_cursor":"1")", R"("next_cursor":1)")},
      {"truncated without next_cursor",
       replaced(s, R"("next_cursor":"1")", R"("next_cursor":null)")},
      {"next_cursor on the last page",
       replaced(c, R"("next_cursor":null)", R"("next_cursor":"50")")},
      {"backend other than tamrel", replaced(c, R"("backend":"tamrel")", R"("backend":"rg")")},
      {"one root as an array", replaced(c, R"(["src","tests"])", R"(["src"])")},
      {"empty glob list", replaced(c, R"("glob":["*.c"])", R"("glob":[])")},
      {"count-mode entry without count",
       replaced(c, R"({"path":"src/config.c","count":5,)", R"({"path":"src/config.c",)")},
      {"path-only match counting 2 in mode count",
       replaced(c, R"("count":1,"kind")", R"("count":2,"kind")")},
      {"files-mode path-only match with a count",
       replaced(c, R"("mode":"count")", R"("mode":"files")")},
      {"path-only match with first_line",
       replaced(c, R"("count":1,"kind")", R"("count":1,"first_line":3,"kind")")},
      {"content match without first_line", replaced(c, R"("first_line":1,)", "")},
      {"entry without kind for target content_or_path", replaced(c, R"("kind":"file",)", "")},
      {"kind with target content", replaced(s, R"("snippet":"int fd = open(name);",)",
                                            R"("snippet":"int fd = open(name);","kind":"file",)")},
      {"target path with a content match",
       replaced(c, R"("target":"content_or_path")", R"("target":"path")")},
      {"snippet entry in mode count",
       replaced(c, R"("count":5,"first_line":1,)", R"("line":1,"snippet":"x",)")},
      {"file entry in mode snippets", replaced(s, R"("line":8,"snippet":"int fd = open(name);",)",
                                               R"("count":1,"first_line":8,)")},
      {"content-target snippet entry without its line",
       replaced(
           s,
           R"({"path":"lib/fs.c","line":8,"snippet":"int fd = open(name);",)"
           R"("context":[{"line":7,"text":"/* head */"},{"line":8,"text":"int fd = open(name);"}]})",
           R"({"path":"lib/fs.c"})")},
      {"line without snippet", replaced(s, R"("snippet":"int fd = open(name);",)", "")},
      {"unknown key in a context line",
       replaced(s, R"({"line":7,"text":"/* head */"})", R"({"line":7,"text":"/* head */","n":1})")},
      {"empty context",
       replaced(
           s,
           R"("context":[{"line":7,"text":"/* head */"},{"line":8,"text":"int fd = open(name);"}])",
           R"("context":[])")},
      {"snippets with target path",
       replaced(s, R"("target":"content")", R"("target":"path","path_scope":"path")")},
      {"duplicate key", replaced(c, R"("regex":false)", R"("regex":false,"regex":false)")},
      {"not JSON", c.substr(0, c.size() - 1)},
      {"not an object", "[]"},
  };
  for (const Case& k : cases) {
    // Any nonempty report passes, whatever it says, so a new case should break only the rule its
    // label names; otherwise it could pass on account of another one. EXPECT lets the remaining
    // cases run after a miss, and the printed document shows the edit as it was applied.
    EXPECT_NE(schema_violations(k.document), "") << k.what << "\n" << k.document;
  }
}

// The check hooked into every run of the tool reports a document that breaks the schema as
// a failure of the test that made it.
TEST(DocumentSchema, RunCheckFailsTheTestOnABadDocument) {
  // The macro captures failures raised inside it and passes only if there is exactly one,
  // nonfatal, whose message contains the given text. The added newline gives the output the shape
  // of one complete line, leaving the limit as the only thing wrong. If replaced() did not find
  // its fragment, that would spoil the expected failure and show up here too.
  EXPECT_NONFATAL_FAILURE(testing::expect_schema_valid(
                              replaced(kCountDocument, R"("limit":50)", R"("limit":0)") + "\n"),
                          "document breaks the schema");
  // Each line is a valid document on its own, so the failure can only come from there being two of
  // them. This keeps the line count check separate from the schema check above.
  EXPECT_NONFATAL_FAILURE(
      testing::expect_schema_valid(kCountDocument + "\n" + kCountDocument + "\n"),
      "not exactly one line");
}

}  // namespace
}  // namespace kelvane
