/*
 * Runs the built tool as a child process in a small temporary tree and compares exit status,
 * standard output and standard error with exact text. The fixture lays out the tree first, and the
 * expected counts, paths and line numbers further down depend on its contents. Runs that should
 * yield a document go through a helper that checks its outer shape, followed by a macro that
 * leaves the test while the search is not built. Breaking standard output needs a fork and exec by
 * hand, because the descriptor has to be changed between the two.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::run_tool;
using testing::RunOptions;
using testing::RunResult;
using testing::TempTree;
using Args = std::vector<std::string>;

// The message the search gives while it is not built yet; a run that passed every check ends
// with it until then.
constexpr char kSearchNotAvailable[] = "the search is not available yet\n";

std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // A path that cannot be resolved comes back unchanged. realpath allocates the result when given
  // a null buffer, so it is copied before being freed; freeing null does nothing.
  std::string out = resolved != nullptr ? resolved : path;
  ::free(resolved);
  return out;
}

// True when the run got past every check of the command line: a document, or the message of a
// search that is not available yet.
bool passed_checks(const RunResult& r) {
  // The shortest output accepted is "{}\n", three bytes, which is why the size must exceed 2.
  if (r.status == 0) return r.out.size() > 2 && r.out.front() == '{' && r.out.ends_with("}\n");
  // Usage errors also exit with 2, so the exact message is what tells the two apart.
  return r.status == 2 && r.err == kSearchNotAvailable && r.out.empty();
}

// Runs the tool and skips the test when the search cannot produce a document yet.
RunResult run_for_document(const Args& args, const RunOptions& options = {}) {
  RunResult r = run_tool(args, options);
  // GTEST_SKIP returns from the function it stands in, so skipping here could not end the test.
  // The result goes back unchecked and the caller applies SKIP_UNTIL_SEARCH_EXISTS.
  if (r.status == 2 && r.err == kSearchNotAvailable) return r;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  // The first newline must also be the last byte. On empty output both sides equal npos, so that
  // case is caught by the check above.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
  return r;
}

// Must stand directly in the test body, since the skip works by returning from it. The closing
// static_assert takes the semicolon written at the call.
#define SKIP_UNTIL_SEARCH_EXISTS(r)                                           \
  if ((r).err == kSearchNotAvailable) GTEST_SKIP() << "search not built yet"; \
  static_assert(true)

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("src/main.c", "int main(void) { return needle(); }\n");
    tree.write("src/util.c", "int needle(void) { return 0; }\n");
    tree.write("ctx/a.txt", "before\nneedle here\nafter\n");
    tree.mkdir("empty");
    tree.symlink(tree.path("src"), "link-to-src");
    tree.symlink(tree.path("nowhere"), "broken-link");
    tree.mkfifo("pipe");
    options.cwd = tree.root();
    // Error messages show absolute paths, and the temporary directory may itself be reached
    // through a link, so expectations are built from the resolved form.
    cwd = real_path(tree.root());
  }
  TempTree tree;
  RunOptions options;
  std::string cwd;  // the working directory as the tool sees it
};

TEST_F(Cli, HelpIsTheUsageTextOnStandardError) {
  const std::string usage = std::string(kUsageText) + "\n";
  // In the third case -h comes before the bad limit and wins; with the order reversed, the limit
  // error wins, as the next test shows. Options are therefore judged from left to right.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"x", "-h", "--limit", "0"}}) {
    RunResult r = run_tool(args, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
}

// Every failure of the command line and of the checks before the search, in the order in which
// they are decided: each row holds one fault that wins over the faults it is combined with.
TEST_F(Cli, MessagesInPrecedenceOrder) {
  struct Case {
    Args args;
    std::string message;
  };
  const std::string root_message = "root is neither a directory nor file: ";
  // After parsing, the rows fix this order: roots, target, empty pattern, path-scope, mode, the
  // pairing of mode with target, case. For example, an empty pattern loses to a bad target but
  // beats a bad path-scope. Root paths are reported absolute with ".." folded as text:
  // "gone/../missing" becomes cwd + "/missing" although "gone" does not exist. Values are not
  // trimmed, so " path" and "smart " are refused.
  const Case cases[] = {
      {{}, "missing --pattern"},
      {{"--limit", "0", "-h"}, "limit must be a positive integer"},
      {{"x", "--limit"}, "missing value for --limit"},
      {{"x", "--context-lines", "-1"}, "context-lines must be a non-negative integer"},
      {{"x", "--pattern=y"}, "unknown option: --pattern=y"},
      {{"x", "y"}, "unexpected positional argument: y"},
      {{"x", "--root", "gone", "--target", "nope"}, root_message + cwd + "/gone"},
      {{"x", "--root", "src", "--root", "gone/../missing"}, root_message + cwd + "/missing"},
      {{"x", "--root", "broken-link"}, root_message + cwd + "/broken-link"},
      {{"x", "--root", "pipe"}, root_message + cwd + "/pipe"},
      {{"x", "--root", "/dev/null"}, root_message + "/dev/null"},
      {{"", "--target", "nope"}, "target must be one of: content, path, content_or_path"},
      {{"x", "--target", " path"}, "target must be one of: content, path, content_or_path"},
      {{"--pattern", "", "--path-scope", "nope"}, "pattern must not be empty"},
      {{"--pattern", "", "--target", "content_or_path"}, "pattern must not be empty"},
      {{"x", "--path-scope", "dir", "--mode", "nope"}, "path-scope must be one of: path, basename"},
      {{"x", "--mode", "nope", "--case", "nope"}, "mode must be one of: files, snippets, count"},
      {{"x", "--mode", "snippets", "--target", "path", "--case", "nope"},
       "mode='snippets' is not supported for target='path'; use target='content' or "
       "target='content_or_path'"},
      {{"x", "--case", "nocase"}, "case must be one of: smart, sensitive, insensitive"},
      {{"x", "--case", "smart "}, "case must be one of: smart, sensitive, insensitive"},
  };
  for (const Case& c : cases) {
    RunResult r = run_tool(c.args, options);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.message + "\n") << ::testing::PrintToString(c.args);
  }
}

TEST_F(Cli, AcceptedCommandLinesPassEveryCheck) {
  // Names of cases, modes, targets and scopes match in any letter case, and case has aliases such
  // as "I" and "Exact". An empty pattern is fine when the target is path. Numbers may carry "+" or
  // leading zeros, and "-5" after --cursor is taken as its value, not as an option.
  const Args cases[] = {
      {"needle"},
      {"needle", "--case", "I"},
      {"needle", "--case", "Exact"},
      {"needle", "--case", "IGNORECASE"},
      {"needle", "--case", "case-sensitive"},
      {"needle", "--case", "Case-Insensitive"},
      {"needle", "--case", "ignore"},
      {"needle", "--case", "sensitive"},
      {"needle", "--case", "insensitive"},
      {"needle", "--mode", "snippets", "--target", "content_or_path"},
      {"needle", "--mode", "COUNT", "--target", "PATH", "--path-scope", "BaseName"},
      {"--pattern", "", "--target", "path"},
      {"needle", "--root", "link-to-src"},
      {"needle", "--root", "src/main.c"},
      {"needle", "--root", "src", "--root", "src/../empty/"},
      {"needle", "--limit", "+7", "--context-lines", "007", "--cursor", "-5"},
  };
  for (const Args& args : cases) {
    RunResult r = run_tool(args, options);
    EXPECT_TRUE(passed_checks(r)) << ::testing::PrintToString(args) << " status " << r.status
                                  << " err " << r.err;
  }
}

TEST_F(Cli, ArgumentsThatAreNotUtf8AreRefused) {
  // The literal is split because "\xFFb" would be read as one longer hex escape. Positions count
  // from 1 without the program name: "x" is 1, "--root" is 2, the bad bytes are 3.
  RunResult r = run_tool({"x", "--root",
                          "a\xFF"
                          "b",
                          "--bogus"},
                         options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "argument 3 is not valid UTF-8\n");
  // A lone lead byte is refused even after -h, so the encoding of the arguments is checked before
  // help is acted on.
  r = run_tool({"-h", "\xC3"}, options);
  EXPECT_EQ(r.err, "argument 2 is not valid UTF-8\n");
}

TEST_F(Cli, NumbersAndEchoesReachTheDocument) {
  RunResult r = run_for_document({"needle", "--limit", "5000", "--cursor", "abc", "--glob",
                                  "./src/*.c", "--exclude", "./.", "--case", "IGNORECASE"},
                                 options);
  SKIP_UNTIL_SEARCH_EXISTS(r);
  // Matching the prefix also pins the order of the keys. The limit of 5000 is lowered to 1000, the
  // case is echoed in lower case beside its effective value, and the cursor is echoed as typed.
  EXPECT_TRUE(r.out.starts_with(
      R"({"pattern":"needle","root":".","regex":false,"target":"content","mode":"files","case":"ignorecase","effective_case":"insensitive","limit":1000,"cursor":"abc","backend":"tamrel","matches":[)"))
      << r.out;
  // The cursor "abc" is not a number and counts as offset 0.
  EXPECT_NE(r.out.find(R"("offset":0,)"), std::string::npos) << r.out;
  // A leading "./" is removed from globs, so "./." ends up as the empty string. The newline is a
  // separate literal because a raw string would keep the backslash.
  EXPECT_TRUE(r.out.ends_with(R"("glob":["src/*.c"],"exclude":[""]})"
                              "\n"))
      << r.out;

  // Two files match below src. Offset 1 plus 1 returned reaches the total of 2, so nothing is
  // truncated and there is no next cursor, even though the limit was met.
  r = run_for_document({"needle", "--limit", "+1", "--cursor", "+1", "--root", "src"}, options);
  EXPECT_TRUE(r.out.starts_with(R"({"pattern":"needle","root":"src",)")) << r.out;
  EXPECT_NE(r.out.find(R"("limit":1,"cursor":"+1",)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("returned":1,"total_files":2,"total_matches":2,)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("truncated":false,"next_cursor":null,"offset":1,)"), std::string::npos)
      << r.out;

  r = run_for_document({"needle", "--root", "ctx", "--mode", "snippets", "--context-lines", "+01"},
                       options);
  EXPECT_NE(
      r.out.find(
          R"("matches":[{"path":"a.txt","line":2,"snippet":"needle here","context":[{"line":1,"text":"before"},{"line":2,"text":"needle here"},{"line":3,"text":"after"}]}],)"),
      std::string::npos)
      << r.out;
  // With zero context lines the "context" key is left out altogether, not written as an empty
  // array.
  r = run_for_document({"needle", "--root", "ctx", "--mode", "snippets", "--context-lines", "0"},
                       options);
  EXPECT_NE(r.out.find(R"("matches":[{"path":"a.txt","line":2,"snippet":"needle here"}],)"),
            std::string::npos)
      << r.out;

  // A single root is echoed as a string, several as an array in the order given.
  r = run_for_document({"needle", "--root", "src", "--root", "empty"}, options);
  EXPECT_TRUE(r.out.starts_with(R"({"pattern":"needle","root":["src","empty"],)")) << r.out;
}

TEST_F(Cli, SearchWithoutMatchStillPrintsADocument) {
  RunResult r = run_for_document({"absent-text", "--mode", "snippets"}, options);
  SKIP_UNTIL_SEARCH_EXISTS(r);
  // Finding nothing is a success: the helper has already required status 0.
  EXPECT_NE(r.out.find(R"("matches":[],"returned":0,"total_files":0,"total_matches":0,"count":0,)"),
            std::string::npos)
      << r.out;
  // The broken link and the pipe in the tree do not count as errors.
  EXPECT_TRUE(r.out.ends_with(R"("skipped":{"binary":0,"huge":0,"errors":0}})"
                              "\n"))
      << r.out;
}

// How standard output is broken for the tool.
enum class BrokenStdout { kPipeWithoutReader, kClosed, kDeviceFull };

// Runs the tool with a broken standard output and standard error captured.
RunResult run_with_stdout(const Args& args, const std::string& cwd, BrokenStdout stdout_mode) {
  int err_pipe[2];
  // Close-on-exec drops the original pipe ends in the tool, while the copies made by dup2 do not
  // inherit the flag and survive.
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  int out_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  ::close(out_pipe[0]);  // nobody will ever read standard output

  std::vector<std::string> storage{testing::tool_binary()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into storage, so it must be complete before this loop; growing it later
  // could move the strings.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    if (stdout_mode == BrokenStdout::kPipeWithoutReader) {
      ::dup2(out_pipe[1], 1);
    } else if (stdout_mode == BrokenStdout::kClosed) {
      ::close(1);  // no standard output at all
    } else {
      int full = ::open("/dev/full", O_WRONLY);  // every write fails with ENOSPC
      ::dup2(full, 1);
    }
    // A failed chdir or exec ends with 127, which cannot be mistaken for the expected 2. _exit
    // avoids flushing output buffers copied from the parent.
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its own write end, otherwise the read below would not see the end of the
  // stream. Reading comes before waitpid so that a child filling the pipe cannot block forever.
  RunResult r;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0) r.err.append(buffer, n);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as 128 plus its number: a tool killed by SIGPIPE (13) would give
  // 141 and fail the test.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST_F(Cli, FailingStandardOutputIsReported) {
  struct Case {
    BrokenStdout stdout_mode;
    std::string reason;
  };
  // The reasons are the system's texts for EPIPE, EBADF and ENOSPC.
  const Case cases[] = {
      {BrokenStdout::kPipeWithoutReader, "Broken pipe"},
      {BrokenStdout::kClosed, "Bad file descriptor"},
      {BrokenStdout::kDeviceFull, "No space left on device"},
  };
  for (const Case& c : cases) {
    if (c.stdout_mode == BrokenStdout::kDeviceFull && ::access("/dev/full", W_OK) != 0) {
      // GTEST_SKIP would mark the whole test as skipped although the other cases ran, so only a
      // note is printed.
      std::printf("[  SKIPPED ] the full device: no /dev/full on this machine\n");
      continue;
    }
    RunResult r = run_with_stdout({"needle"}, tree.root(), c.stdout_mode);
    SKIP_UNTIL_SEARCH_EXISTS(r);
    EXPECT_EQ(r.status, 2) << c.reason << ": " << r.err;
    EXPECT_EQ(r.err, "cannot write to standard output: " + c.reason + "\n");
  }
}

}  // namespace
}  // namespace kelvane
