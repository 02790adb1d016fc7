#include "walker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "candidate_step.h"
#include "disk_walk.h"
#include "literal.h"
#include "path_utils.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using testing::TempTree;

// The walk forms that must agree: the small-tree walk (entry decision), and the parallel walk
// with 1, 2 and 8 workers (override list with a single root, entry filter with a common root).
enum class Form { kSmall, kParallel1, kParallel2, kParallel8 };
const Form kAllForms[] = {Form::kSmall, Form::kParallel1, Form::kParallel2, Form::kParallel8};

std::string form_name(Form f) {
  switch (f) {
    case Form::kSmall:
      return "small";
    case Form::kParallel1:
      return "parallel/1";
    case Form::kParallel2:
      return "parallel/2";
    case Form::kParallel8:
      return "parallel/8";
  }
  return "?";
}

struct Outcome {
  std::multiset<std::string> paths;  // file records
  std::vector<FileMatch> files;
  std::vector<SnippetMatch> snippets;
  uint64_t scanned_files = 0, scanned_bytes = 0, binary = 0, huge = 0, errors = 0;
};

class ThreadsEnv {
 public:
  explicit ThreadsEnv(const char* value) {
    if (value == nullptr) {
      ::unsetenv("KELVANE_EXPLORE_THREADS");
    } else {
      ::setenv("KELVANE_EXPLORE_THREADS", value, 1);
    }
  }
  ~ThreadsEnv() { ::unsetenv("KELVANE_EXPLORE_THREADS"); }
};

Config path_config(std::vector<std::string> roots) {
  Config config;
  config.target = "path";
  config.roots = std::move(roots);
  if (config.roots.size() >= 2) {
    // The deepest directory holding every root (the roots of these tests are normal paths).
    std::string common = config.roots[0];
    for (;;) {
      bool all = true;
      for (const auto& r : config.roots) {
        all = all && (r == common || r.rfind(common == "/" ? "/" : common + "/", 0) == 0);
      }
      if (all) break;
      common = parent_path(common);
    }
    config.common_root = common;
  }
  return config;
}

Outcome collect(const std::shared_ptr<SearchCounters>& counters,
                const std::shared_ptr<SearchCollections>& collections) {
  Outcome out;
  for (auto& f : collections->files) out.paths.insert(f.path);
  out.files = std::move(collections->files);
  out.snippets = std::move(collections->snippets);
  out.scanned_files = counters->scanned_files;
  out.scanned_bytes = counters->scanned_bytes;
  out.binary = counters->binary;
  out.huge = counters->huge;
  out.errors = counters->errors;
  return out;
}

// Walks every directory root of `config` in the given form (roots that are files are not
// used here), with an empty path pattern (every file is a path match) unless a content
// matcher is given.
Outcome run_form(const Config& config, Form form, const SearchMatcher* content = nullptr,
                 bool snippets_mode = false, std::string_view path_pattern = "") {
  const char* threads = form == Form::kParallel1 ? "1" : form == Form::kParallel2 ? "2" : "8";
  ThreadsEnv env(threads);
  auto counters = std::make_shared<SearchCounters>();
  auto collections = std::make_shared<SearchCollections>();
  auto path_matcher = PathMatcher::create(path_pattern, false, true);
  const PathMatcher* pm = config.target == "content" ? nullptr : &path_matcher.value();
  ClaimedPaths claimed;
  for (const std::string& root : config.roots) {
    SearchSettings s = make_search_settings(config, config.common_root ? *config.common_root : root,
                                            content, pm, snippets_mode, counters, collections,
                                            config.roots.size() >= 2 ? &claimed : nullptr);
    if (form == Form::kSmall) {
      walk_small_tree(config, root, s);
    } else {
      walk_parallel_tree(config, root, s);
    }
  }
  return collect(counters, collections);
}

// The whole walk as the search driver runs it.
Outcome run_all(const Config& config, const SearchMatcher* content = nullptr,
                bool snippets_mode = false) {
  auto counters = std::make_shared<SearchCounters>();
  auto collections = std::make_shared<SearchCollections>();
  auto path_matcher = PathMatcher::create("", false, true);
  const PathMatcher* pm = config.target == "content" ? nullptr : &path_matcher.value();
  walk_and_search_parallel(config, content, pm, snippets_mode, counters, collections);
  return collect(counters, collections);
}

void make_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A tree holding every kind of entry the ignore policy treats alike in all forms.
void make_common_tree(TempTree& t) {
  t.write("a.txt", "x");
  t.write("src/main.c", "x");
  t.write("src/x.h", "x");
  t.write(".env", "x");
  t.write(".github/workflows/ci.yml", "x");
  t.write("keep.txt", "x");            // '!keep.txt' has no effect
  t.write("x.log", "x");               // dropped by '*.log'
  t.write("deep/y.log", "x");          // dropped by '*.log' at any depth
  t.write("gen/g.c", "x");             // dropped by 'gen/'
  t.write("sub/gen", "x");             // a file: 'gen' drops it as well
  t.write("sub/.gitignore", "*.c\n");  // ignore files below the root have no effect
  t.write("sub/s.c", "x");
  t.write(".DS_Store", "x");
  t.write("sub/Thumbs.db", "x");
  for (std::string_view name : kIgnoredDirNames) {
    t.write(std::string(name) + "/f.txt", "x");
    t.write("deep/" + std::string(name) + "/f.txt", "x");
  }
  t.write(".gitignore",
          "# comment\n"
          "   # indented comment\n"
          "!keep.txt\n"
          "*.log\n"
          "gen/\n"
          "/\n"
          ".\n"
          "./\n");
  t.symlink("a.txt", "link-to-file");
  t.symlink("src", "link-to-dir");
  t.symlink(".", "src/loop");
  t.mkfifo("pipe");
  t.mkfifo("src/pipe2");
  make_socket(t.path("sock"));
}

const std::multiset<std::string> kCommonTreeFiles = {
    ".env",     ".github/workflows/ci.yml", ".gitignore", "a.txt",
    "keep.txt", "sub/.gitignore",           "sub/s.c",    "src/main.c",
    "src/x.h"};

TEST(Walker, EveryFormFindsTheSameFiles) {
  TempTree t;
  make_common_tree(t);
  const Config config = path_config({t.root()});
  for (Form form : kAllForms) {
    Outcome o = run_form(config, form);
    EXPECT_EQ(o.paths, kCommonTreeFiles) << form_name(form);
    EXPECT_EQ(o.scanned_files, kCommonTreeFiles.size()) << form_name(form);
    EXPECT_EQ(o.errors, 0u);
  }
  // The same through the entry filter of a parallel walk with a common root.
  TempTree other;
  const std::string second = t.path("sub");
  Config two = path_config({t.root(), second});
  for (Form form : kAllForms) {
    Outcome o = run_form(two, form);
    EXPECT_EQ(o.paths, kCommonTreeFiles) << form_name(form);  // 'sub' files claimed once
  }
}

TEST(Walker, ContentSearchNeverOpensPipesOrSockets) {
  TempTree t;
  make_common_tree(t);
  Config config = path_config({t.root()});
  config.target = "content";
  const SearchMatcher content = LiteralMatcher::create("x", true);
  for (Form form : kAllForms) {
    Outcome o = run_form(config, form, &content);
    EXPECT_EQ(o.scanned_files, kCommonTreeFiles.size()) << form_name(form);
    // Seven one-byte files, 60 bytes of .gitignore, 4 of sub/.gitignore.
    EXPECT_EQ(o.scanned_bytes, 7u + 60u + 4u) << form_name(form);
  }
}

// A tree of more than 128 files whose ignore file holds "/" and "." (lines naming the root):
// both walks search all of it.
TEST(Walker, IgnoreLinesNamingTheRootDropNothing) {
  TempTree t;
  t.write(".gitignore", "/\n.\n");
  std::multiset<std::string> expected = {".gitignore"};
  for (int i = 0; i < 140; ++i) {
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    t.write(rel, "x");
    expected.insert(rel);
  }
  const Config config = path_config({t.root()});
  EXPECT_TRUE(prescan_exceeds_limit(t.root()));
  EXPECT_EQ(run_all(config).paths, expected);
  for (Form form : kAllForms) EXPECT_EQ(run_form(config, form).paths, expected) << form_name(form);
  // A "/**" line is an ordinary pattern: it matches nothing in the entry decision and drops
  // everything in the override form.
  t.write(".gitignore", "/**\n");
  EXPECT_EQ(run_form(config, Form::kSmall).paths, expected);
  EXPECT_TRUE(run_form(config, Form::kParallel2).paths.empty());
}

// The documented differences between the entry decision and the override form, each on a
// small fixture.
TEST(Walker, EntryDecisionAndOverrideFormDiffer) {
  struct Case {
    const char* what;
    std::function<void(TempTree&)> make;
    std::vector<std::string> globs;
    std::vector<std::string> excludes;
    std::multiset<std::string> entry_decision;
    std::multiset<std::string> override_form;
  };
  const std::vector<Case> cases = {
      {"a regular file named 'build'",
       [](TempTree& t) {
         t.write("build", "x");
         t.write("a/build", "x");
         t.write("ok", "x");
       },
       {},
       {},
       {"build", "a/build", "ok"},
       {"ok"}},
      {"--glob '*.[ch]'",
       [](TempTree& t) {
         t.write("x.c", "x");
         t.write("s/y.h", "x");
         t.write("z.txt", "x");
         t.write("w.[ch]", "x");
       },
       {"*.[ch]"},
       {},
       {"w.[ch]"},
       {"x.c", "s/y.h"}},
      {"--exclude 'src/*.tmp'",
       [](TempTree& t) {
         t.write("src/a/b.tmp", "x");
         t.write("src/c.tmp", "x");
         t.write("src/d.c", "x");
       },
       {},
       {"src/*.tmp"},
       {"src/d.c"},
       {"src/a/b.tmp", "src/d.c"}},
      {"a directory named '.DS_Store'",
       [](TempTree& t) {
         t.write(".DS_Store/f.txt", "x");
         t.write("g.txt", "x");
       },
       {},
       {},
       {".DS_Store/f.txt", "g.txt"},
       {"g.txt"}},
      {"'/dist' and '/out' in an ignore file",
       [](TempTree& t) {
         t.write(".gitignore", "/dist\n/out\n");
         t.write("out", "x");
         t.write("sub/out", "x");
         t.write("sub/dist", "x");
       },
       {},
       {},
       {".gitignore", "out", "sub/out", "sub/dist"},
       {".gitignore", "sub/out"}},
  };
  for (const Case& c : cases) {
    TempTree t;
    c.make(t);
    Config config = path_config({t.root()});
    config.globs = c.globs;
    config.excludes = c.excludes;
    EXPECT_EQ(run_form(config, Form::kSmall).paths, c.entry_decision) << c.what;
    for (Form form : {Form::kParallel1, Form::kParallel8}) {
      EXPECT_EQ(run_form(config, form).paths, c.override_form) << c.what << form_name(form);
    }
    // With a common root the parallel walk uses the entry decision too.
    Config two = path_config({t.root(), t.root() + "/nonexistent"});
    two.globs = c.globs;
    two.excludes = c.excludes;
    two.common_root = t.root();
    EXPECT_EQ(run_form(two, Form::kParallel2).paths, c.entry_decision) << c.what << " common";
  }
}

TEST(Walker, MalformedOverrideGlobFallsBackToTheEntryDecision) {
  TempTree t;
  t.write("a{b", "x");
  t.write("build", "x");
  t.write("c", "x");
  Config config = path_config({t.root()});
  config.globs = {"a{b", "build"};  // "{" unclosed: the override list cannot be built
  EXPECT_EQ(run_form(config, Form::kParallel2).paths, (std::multiset<std::string>{"a{b", "build"}));
  EXPECT_EQ(run_form(config, Form::kSmall).paths, (std::multiset<std::string>{"a{b", "build"}));
}

TEST(Walker, InvalidUtf8IgnoreFileContributesNothing) {
  TempTree t;
  t.write(".drelkignore", "a.txt\nbad\xff\n");
  t.write(".gitignore", "b.txt\n");
  t.write("a.txt", "x");
  t.write("b.txt", "x");
  const Config config = path_config({t.root()});
  for (Form form : kAllForms) {
    EXPECT_EQ(run_form(config, form).paths,
              (std::multiset<std::string>{".drelkignore", ".gitignore", "a.txt"}))
        << form_name(form);
  }
}

TEST(Walker, CommonRootIgnoreFile) {
  TempTree t;
  t.write("a/.gitignore", "src/gen/\n*.log\ndocs\n");
  t.write("a/src/gen/g.c", "x");  // 'src/gen' names something inside the root a/src: not used
  t.write("a/src/x.log", "x");
  t.write("a/src/m.c", "x");
  t.write("a/src/docs/d.c", "x");  // 'docs' drops a/src/docs
  t.write("a/docs/src/s.c", "x");
  t.write("a/docs/readme", "x");  // 'docs' does not hide the root a/docs
  t.write("a/docs/gen.log", "x");
  const Config config = path_config({t.path("a/src"), t.path("a/docs")});
  ASSERT_EQ(*config.common_root, t.path("a"));
  const std::multiset<std::string> expected = {"src/gen/g.c", "src/m.c", "docs/src/s.c",
                                               "docs/readme"};
  for (Form form : kAllForms) EXPECT_EQ(run_form(config, form).paths, expected) << form_name(form);
  EXPECT_EQ(run_all(config).paths, expected);
}

TEST(Walker, OverlappingAndRepeatedRootsAreClaimedOnce) {
  TempTree t;
  t.write("a/x.txt", "x");
  t.write("a/b/y.txt", "x");
  t.write("a/b/c/z.txt", "x");
  const std::multiset<std::string> expected = {"x.txt", "b/y.txt", "b/c/z.txt"};
  for (const auto& roots : std::vector<std::vector<std::string>>{{t.path("a"), t.path("a/b")},
                                                                 {t.path("a/b"), t.path("a")}}) {
    Config config = path_config(roots);
    config.common_root = t.path("a");
    for (Form form : kAllForms) {
      Outcome o = run_form(config, form);
      EXPECT_EQ(o.paths, expected) << form_name(form);
      EXPECT_EQ(o.scanned_files, 3u);
    }
    EXPECT_EQ(run_all(config).scanned_files, 3u);
  }
  Config twice = path_config({t.path("a"), t.path("a")});
  twice.common_root = t.path("a");
  Outcome o = run_all(twice);
  EXPECT_EQ(o.paths, expected);
  EXPECT_EQ(o.scanned_files, 3u);
}

// Two names that differ only in bytes that are not valid UTF-8 show the same text but are two
// files: both are searched when several roots share one claim set.
TEST(Walker, ClaimsAreKeyedByRawPathBytes) {
  ClaimedPaths claimed;
  EXPECT_TRUE(claim_candidate_path("/r/n\xff", &claimed));
  EXPECT_TRUE(claim_candidate_path("/r/n\xfe", &claimed));
  EXPECT_FALSE(claim_candidate_path("/r/n\xff", &claimed));
  EXPECT_TRUE(claim_candidate_path("/r/n\xff", nullptr));

  TempTree t;
  t.write("x/n\xff", "x");
  t.write("x/n\xfe", "x");
  t.write("y/other", "x");
  Config config = path_config({t.path("x"), t.path("y")});
  for (Form form : kAllForms) {
    Outcome o = run_form(config, form);
    EXPECT_EQ(o.paths,
              (std::multiset<std::string>{"x/n\xEF\xBF\xBD", "x/n\xEF\xBF\xBD", "y/other"}))
        << form_name(form);
    EXPECT_EQ(o.scanned_files, 3u);
  }
}

TEST(Walker, RootsThatAreFiles) {
  TempTree t;
  t.write("node_modules/x.js", "x");
  t.write("Thumbs.db", "x");
  t.write("real.txt", "x");
  t.symlink("real.txt", "link.txt");
  t.write("build", "x");
  struct Case {
    std::string root;
    std::multiset<std::string> paths;
  };
  const std::vector<Case> cases = {
      {t.path("node_modules/x.js"), {"x.js"}},  // only the name and patterns are tested
      {t.path("Thumbs.db"), {}},
      {t.path("link.txt"), {"link.txt"}},  // a link to a file is a file root
      {t.path("build"), {"build"}},        // the entry decision: files named 'build' pass
  };
  for (const Case& c : cases) {
    Outcome o = run_all(path_config({c.root}));
    EXPECT_EQ(o.paths, c.paths) << c.root;
    EXPECT_EQ(o.scanned_files, c.paths.size()) << c.root;
  }
  // Two file roots: paths relative to their common root.
  Outcome o = run_all(path_config({t.path("node_modules/x.js"), t.path("real.txt")}));
  EXPECT_EQ(o.paths, (std::multiset<std::string>{"node_modules/x.js", "real.txt"}));
  // A file root dropped by the walk root's ignore file, or not passing --glob.
  t.write(".gitignore", "real.txt\n");
  EXPECT_TRUE(run_all(path_config({t.path("real.txt")})).paths.empty());
  Config glob = path_config({t.path("node_modules/x.js")});
  glob.globs = {"*.ts"};
  EXPECT_TRUE(run_all(glob).paths.empty());
}

TEST(Walker, SymlinkToADirectoryRootIsWalked) {
  TempTree t;
  t.write("real/a.txt", "x");
  t.symlink(t.path("real"), "link");
  for (Form form : kAllForms) {
    EXPECT_EQ(run_form(path_config({t.path("link")}), form).paths,
              (std::multiset<std::string>{"a.txt"}))
        << form_name(form);
  }
}

TEST(Walker, PrescanBoundary) {
  TempTree t;
  for (int i = 0; i < 127; ++i) t.write("f/" + std::to_string(i), "x");
  t.write(".gitignore", "f\n");  // dropped files count too: this is the 128th
  for (int i = 0; i < 20; ++i) {
    t.write(".git/objects/" + std::to_string(i), "x");
    t.write("src/node_modules/" + std::to_string(i), "x");
  }
  t.symlink(".gitignore", "link1");
  t.symlink("f", "link2");
  t.mkfifo("pipe");
  EXPECT_FALSE(prescan_exceeds_limit(t.root()));
  t.write("one-more", "x");
  EXPECT_TRUE(prescan_exceeds_limit(t.root()));
  EXPECT_FALSE(prescan_exceeds_limit(t.path("missing")));
}

// The walk chosen for a root shows in a regular file named 'build': searched by the small-tree
// walk (entry decision), dropped by the parallel walk (override form).
TEST(Walker, RootWithMoreThan128FilesTakesTheParallelWalk) {
  TempTree t;
  t.write("build", "x");
  for (int i = 0; i < 127; ++i) t.write("f/" + std::to_string(i), "x");
  for (int i = 0; i < 5; ++i) t.write("node_modules/" + std::to_string(i), "x");
  const Config config = path_config({t.root()});
  Outcome small = run_all(config);
  EXPECT_EQ(small.paths.size(), 128u);
  EXPECT_EQ(small.paths.count("build"), 1u);
  t.write("f/one-more", "x");
  for (const char* threads : {"1", "2", "8"}) {
    ThreadsEnv env(threads);
    Outcome parallel = run_all(config);
    EXPECT_EQ(parallel.paths.size(), 128u) << threads;
    EXPECT_EQ(parallel.paths.count("build"), 0u) << threads;
  }
}

TEST(Walker, FiveMebibyteBoundary) {
  TempTree t;
  t.write_sized("exact", kMaxFileSize);
  t.write_sized("over", kMaxFileSize + 1);
  Config config = path_config({t.root()});
  config.target = "content";
  const SearchMatcher content = LiteralMatcher::create("x", true);
  for (Form form : {Form::kSmall, Form::kParallel2}) {
    Outcome o = run_form(config, form, &content);
    EXPECT_EQ(o.scanned_files, 1u) << form_name(form);
    EXPECT_EQ(o.scanned_bytes, kMaxFileSize) << form_name(form);
    EXPECT_EQ(o.huge, 1u) << form_name(form);
  }
  // Target content_or_path in snippets mode: a huge file whose path matches gives path-only
  // records, and nothing in scanned_files.
  config.target = "content_or_path";
  Outcome o = run_form(config, Form::kParallel2, &content, true);
  EXPECT_EQ(o.huge, 1u);
  const auto snippet = std::find_if(o.snippets.begin(), o.snippets.end(),
                                    [](const SnippetMatch& s) { return s.path == "over"; });
  ASSERT_NE(snippet, o.snippets.end());
  EXPECT_EQ(snippet->line, 0u);
  EXPECT_EQ(snippet->match_kind, kMatchKindPath);
  const auto over = std::find_if(o.files.begin(), o.files.end(),
                                 [](const FileMatch& f) { return f.path == "over"; });
  ASSERT_NE(over, o.files.end());
  EXPECT_EQ(over->count, 1u);
  EXPECT_EQ(over->first_line, 0u);
  EXPECT_EQ(over->match_kind, kMatchKindPath);
  // A file root above the limit: huge, never read.
  Outcome root = run_all(
      [&] {
        Config c = path_config({t.path("over")});
        c.target = "content";
        return c;
      }(),
      &content);
  EXPECT_EQ(root.huge, 1u);
  EXPECT_EQ(root.scanned_files, 0u);
}

// Files on both sides of the batched read's slot sizes (each ends with its only match, so a
// file cut short would lose it), a binary one longer than a slot, and an empty one: every walk
// form counts the same matches and bytes, whichever way each file ended up being read.
TEST(Walker, FilesAroundTheBatchSlotSizes) {
  TempTree t;
  uint64_t bytes = 0;
  size_t matching = 0;
  for (size_t size : {size_t{2}, size_t{4096}, size_t{32767}, size_t{32768}, size_t{32769},
                      size_t{131071}, size_t{131072}, size_t{131073}, size_t{1} << 20}) {
    std::string text(size - 2, 'a');
    text += "x\n";
    for (int copy = 0; copy < 3; ++copy) {  // several of each size share a batch
      t.write("d/f" + std::to_string(size) + "_" + std::to_string(copy), text);
      bytes += size;
      ++matching;
    }
  }
  std::string binary(40000, 'x');
  binary[10] = '\0';
  t.write("d/binary", binary);
  t.write("d/empty", "");
  Config config = path_config({t.root()});
  config.target = "content";
  const SearchMatcher content = LiteralMatcher::create("x", true);
  for (Form form : kAllForms) {
    Outcome o = run_form(config, form, &content);
    EXPECT_EQ(o.files.size(), matching) << form_name(form);
    for (const FileMatch& f : o.files) EXPECT_EQ(f.count, 1u) << f.path << form_name(form);
    EXPECT_EQ(o.scanned_files, matching + 2) << form_name(form);
    EXPECT_EQ(o.scanned_bytes, bytes + binary.size()) << form_name(form);
    EXPECT_EQ(o.binary, 1u) << form_name(form);
    EXPECT_EQ(o.errors, 0u) << form_name(form);
  }
}

// Target content_or_path in snippets mode: content records carry "content" or
// "content_and_path"; a path match whose content is binary or does not match gives path-only
// records.
TEST(Walker, ContentOrPathRecords) {
  TempTree t;
  t.write("needle.txt", "a\nneedle here\n");
  t.write("b.txt", "needle\n");
  t.write("needle.bin", std::string("x\0needle", 9));
  t.write("needle.none", "nothing\n");
  t.write("c.txt", "nothing\n");
  Config config = path_config({t.root()});
  config.target = "content_or_path";
  config.mode = "snippets";
  const SearchMatcher content = LiteralMatcher::create("needle", true);
  for (Form form : kAllForms) {
    Outcome o = run_form(config, form, &content, true, "needle");
    std::map<std::string, std::string> kinds;
    for (const FileMatch& f : o.files) {
      EXPECT_EQ(f.kind, kKindFile);
      kinds[f.path] = std::string(f.match_kind);
    }
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"needle.txt", "content_and_path"},
                                                         {"b.txt", "content"},
                                                         {"needle.bin", "path"},
                                                         {"needle.none", "path"}}))
        << form_name(form);
    std::map<std::string, uint64_t> lines;
    for (const SnippetMatch& s : o.snippets) {
      lines[s.path] = s.line;
      EXPECT_EQ(s.match_kind, kinds[s.path]) << s.path;
    }
    EXPECT_EQ(lines, (std::map<std::string, uint64_t>{
                         {"needle.txt", 2}, {"b.txt", 1}, {"needle.bin", 0}, {"needle.none", 0}}));
    EXPECT_EQ(o.binary, 1u);
    EXPECT_EQ(o.scanned_files, 5u);
  }
}

TEST(Walker, RecordHelpers) {
  std::vector<FileMatch> files;
  std::vector<SnippetMatch> snippets;
  push_path_only_match(files, snippets, "a/b", false);
  push_path_only_match(files, snippets, "c", true);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(files[1].path, "c");
  EXPECT_EQ(files[1].kind, kKindFile);
  EXPECT_EQ(snippets[0].snippet, "");
  EXPECT_TRUE(snippets[0].context.empty());
  mark_snippet_matches(snippets, "content", true);
  EXPECT_EQ(snippets[0].match_kind, kMatchKindPath);
  mark_snippet_matches(snippets, "content_or_path", true);
  EXPECT_EQ(snippets[0].match_kind, kMatchKindContentAndPath);
  mark_snippet_matches(snippets, "content_or_path", false);
  EXPECT_EQ(snippets[0].match_kind, kMatchKindContent);
}

TEST(Walker, ThreadCountFromEnvironment) {
  const size_t fallback = thread_count_from_env(nullptr);
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 8u);
  struct Case {
    const char* value;
    size_t expected;  // 0: the default
  };
  const Case cases[] = {{"4", 4},    {"+4", 4},     {"64", 64}, {"0", 0},
                        {"", 0},     {" 4", 0},     {"4 ", 0},  {"-1", 0},
                        {"x", 0},    {"+", 0},      {"-", 0},   {"18446744073709551616", 0},
                        {"\xff", 0}, {"00012", 12}, {"++4", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(thread_count_from_env(c.value), c.expected == 0 ? fallback : c.expected)
        << "'" << c.value << "'";
  }
  if (sizeof(size_t) == 8) {
    EXPECT_EQ(thread_count_from_env("18446744073709551615"), SIZE_MAX);
  }
}

}  // namespace
}  // namespace kelvane
