// Test support shared by every end-to-end test: fixture trees in a fresh temporary directory,
// and running the real binary with a chosen working directory, arguments and environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::testing {

// A fresh temporary directory, removed (recursively) when the object is destroyed.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // Absolute path of `rel` inside the tree.
  std::string path(std::string_view rel) const;

  // Creates a file (and its missing parent directories) holding exactly `bytes`.
  void write(std::string_view rel, std::string_view bytes);
  // Creates a file of `size` bytes: `line` repeated (cut at the end).
  void write_sized(std::string_view rel, size_t size, std::string_view line = "x\n");
  void mkdir(std::string_view rel);
  void symlink(std::string_view target, std::string_view rel);
  void mkfifo(std::string_view rel);
  void chmod(std::string_view rel, unsigned mode);

 private:
  std::string root_;
};

struct RunResult {
  std::string out;       // standard output bytes
  std::string err;       // standard error bytes
  int status = -1;       // exit status, or 128 + signal number when killed by a signal
  long peak_rss_kb = 0;  // the child's peak resident memory, in KiB
};

struct RunOptions {
  std::string cwd;                 // working directory; empty: the test's own
  std::vector<std::string> env;    // extra "NAME=value" entries (replace existing ones)
  std::vector<std::string> unset;  // variables removed from the environment
  double timeout_seconds = 60;     // the child is killed after this (status then 128+9)
};

// Runs the tool binary built alongside the tests with `args`. A run that ends with status 0
// must have printed one document that satisfies the document schema; otherwise the calling
// test fails (the run's result is returned all the same).
RunResult run_tool(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs `argv[0]` (a path, or a name looked up in PATH) with the arguments that follow it.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Records a test failure unless `out` is exactly one line holding a document that satisfies
// the document schema.
void expect_schema_valid(std::string_view out);

// Path of the tool binary under test.
std::string tool_binary();

}  // namespace kelvane::testing
