#include "search.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app.h"
#include "matcher.h"
#include "output.h"
#include "regex_search.h"
#include "support/tool.h"
#include "tree_listing.h"
#include "walker.h"

namespace kelvane {
namespace {

using testing::TempTree;

std::vector<std::string> paths_of(const std::vector<FileMatch>& files) {
  std::vector<std::string> out;
  for (const FileMatch& f : files) out.push_back(f.path);
  return out;
}

std::vector<std::string> places_of(const std::vector<SnippetMatch>& snippets) {
  std::vector<std::string> out;
  for (const SnippetMatch& s : snippets) out.push_back(s.path + ":" + std::to_string(s.line));
  return out;
}

// ---- Ranking of collected records -------------------------------------------------------

TEST(RankRecords, FilesFollowTheSortKeys) {
  std::vector<FileMatch> files = {
      {"vendor/parse.py", 1, 1, {}, {}},
      {"docs/parse.txt", 1, 1, {}, {}},
      {"tests/parse_test.py", 1, 1, {}, {}},
      {"src/b.py", 30, 2, {}, {}},
      {"src/a.py", 25, 2, {}, {}},
      {"src/parse.py", 4, 9, {}, {}},
      {"src/c.py", 2, 1, {}, {}},
  };
  rank_files(RankingContext::create("parse"), files);
  EXPECT_EQ(paths_of(files),
            (std::vector<std::string>{"src/parse.py", "src/c.py", "src/a.py", "src/b.py",
                                      "tests/parse_test.py", "docs/parse.txt", "vendor/parse.py"}));
}

TEST(RankRecords, SnippetsInterleaveAcrossFilesAndDefinitionsComeFirst) {
  std::vector<SnippetMatch> snippets = {
      {"a.rs", 7, "x", {}, {}, {}},         {"b.rs", 3, "x", {}, {}, {}},
      {"a.rs", 9, "fn x() {", {}, {}, {}},  {"b.rs", 12, "x", {}, {}, {}},
      {"notes.txt", 1, "fn x", {}, {}, {}}, {"b.rs", 0, "", {}, {}, {}},
  };
  rank_snippets(RankingContext::create("zzz"), snippets);
  EXPECT_EQ(places_of(snippets), (std::vector<std::string>{"a.rs:9", "b.rs:0", "b.rs:3", "a.rs:7",
                                                           "b.rs:12", "notes.txt:1"}));
}

// The compact keys the driver sorts by order records exactly as the full sort keys do (then
// by visible fields and collected position): many random records, with paths sharing long
// prefixes, equal lengths, test and vendor directories and counts around the cap.
TEST(RankRecords, AgreesWithTheFullSortKeysOnRandomRecords) {
  const std::vector<std::string> pieces = {"src",       "tests", "vendor", "a",   "ab",
                                           "parse",     "Parse", "x_test", "b.c", "q.py",
                                           "notes.txt", "\\",    "z.rs"};
  uint64_t state = 12345;
  auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  for (const char* pattern : {"parse", "", "test_q"}) {
    SCOPED_TRACE(pattern);
    const RankingContext ctx = RankingContext::create(pattern);
    std::vector<FileMatch> files;
    std::vector<SnippetMatch> snippets;
    for (int i = 0; i < 600; ++i) {
      std::string path;
      const uint64_t depth = 1 + next(4);
      for (uint64_t d = 0; d < depth; ++d) path += (d ? "/" : "") + pieces[next(pieces.size())];
      files.push_back({path, next(30), next(4), {}, {}});
      snippets.push_back({path, next(5), next(3) == 0 ? "fn x" : "y", {}, {}, {}});
    }
    std::vector<FileMatch> want_files = files;
    std::stable_sort(want_files.begin(), want_files.end(), [&](const auto& a, const auto& b) {
      const FileSortKey ka = file_sort_key(ctx, a), kb = file_sort_key(ctx, b);
      if (ka != kb) return ka < kb;
      return std::tie(a.count, a.first_line) < std::tie(b.count, b.first_line);
    });
    std::vector<SnippetMatch> want_snippets = snippets;
    std::stable_sort(want_snippets.begin(), want_snippets.end(), [&](const auto& a, const auto& b) {
      const SnippetSortKey ka = ctx.snippet_sort_key(a), kb = ctx.snippet_sort_key(b);
      if (ka != kb) return ka < kb;
      return a.snippet < b.snippet;
    });
    rank_files(ctx, files);
    rank_snippets(ctx, snippets);
    ASSERT_EQ(files.size(), want_files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(files[i].path, want_files[i].path) << i;
      ASSERT_EQ(files[i].count, want_files[i].count) << i;
      ASSERT_EQ(files[i].first_line, want_files[i].first_line) << i;
    }
    for (size_t i = 0; i < snippets.size(); ++i) {
      ASSERT_EQ(places_of({snippets[i]}), places_of({want_snippets[i]})) << i;
      ASSERT_EQ(snippets[i].snippet, want_snippets[i].snippet) << i;
    }
  }
}

TEST(RankRecords, EqualKeysAreOrderedByVisibleFieldsWhateverTheCollectedOrder) {
  // Two files whose names differ only in invalid UTF-8 share one path text; counts above the
  // cap tie in the key. The order must not depend on the order the walk delivered them in.
  const std::string same = "src/a\xef\xbf\xbd.c";
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    std::vector<FileMatch> files = {{same, 30, 1, {}, {}}, {same, 25, 1, {}, {}}};
    if (reversed) std::swap(files[0], files[1]);
    rank_files(RankingContext::create("q"), files);
    EXPECT_EQ(files[0].count, 25u);
    EXPECT_EQ(files[1].count, 30u);

    std::vector<SnippetMatch> snippets = {
        {same, 2, "b", {{1, "one"}, {2, "b"}}, kKindFile, kMatchKindContent},
        {same, 2, "a", {}, kKindFile, kMatchKindContent},
        {same, 2, "a", {{2, "a"}}, kKindFile, kMatchKindContent},
    };
    if (reversed) std::reverse(snippets.begin(), snippets.end());
    rank_snippets(RankingContext::create("q"), snippets);
    ASSERT_EQ(snippets.size(), 3u);
    EXPECT_TRUE(snippets[0].snippet == "a" && snippets[0].context.empty());
    EXPECT_TRUE(snippets[1].snippet == "a" && snippets[1].context.size() == 1);
    // The moved record arrives intact.
    EXPECT_EQ(snippets[2].snippet, "b");
    ASSERT_EQ(snippets[2].context.size(), 2u);
    EXPECT_EQ(snippets[2].context[0].text, "one");
    EXPECT_EQ(snippets[2].kind, kKindFile);
    EXPECT_EQ(snippets[2].match_kind, kMatchKindContent);
  }
}

TEST(RankRecords, EmptyAndSingleListsAreUnchanged) {
  std::vector<FileMatch> none;
  rank_files(RankingContext::create("x"), none);
  EXPECT_TRUE(none.empty());
  std::vector<FileMatch> one = {{"vendor/x.min.js", 7, 3, kKindFile, kMatchKindContent}};
  rank_files(RankingContext::create("x"), one);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].path, "vendor/x.min.js");
  EXPECT_EQ(one[0].count, 7u);
}

// ---- The whole driver over real trees ----------------------------------------------------

Config config_for(const TempTree& tree, std::string pattern, std::string target = "content",
                  std::string mode = "files", std::string case_mode = "smart", bool regex = false) {
  Config c;
  c.pattern = std::move(pattern);
  c.regex = regex;
  c.target = std::move(target);
  c.mode = std::move(mode);
  c.case_mode = std::move(case_mode);
  c.root_args = {tree.root()};
  c.roots = {tree.root()};
  c.context_lines = 1;
  return c;
}

TEST(SearchDriver, NoMatchStillReportsTheCounters) {
  TempTree tree;
  tree.write("a.txt", "hello\n");               // 6 bytes
  tree.write("b.bin", std::string("x\0y", 3));  // binary, 3 bytes
  Result<SearchResult> r = search(config_for(tree, "absent"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().files.empty());
  EXPECT_TRUE(r.value().snippets.empty());
  EXPECT_EQ(r.value().effective_case, "insensitive");
  EXPECT_EQ(r.value().scanned_files, 2u);
  EXPECT_EQ(r.value().scanned_bytes, 9u);
  EXPECT_EQ(r.value().binary, 1u);
  EXPECT_EQ(r.value().huge, 0u);
  EXPECT_EQ(r.value().errors, 0u);
}

TEST(SearchDriver, InvalidRegexReportsTheMatchersMessage) {
  TempTree tree;
  tree.write("a.txt", "a(b\n");
  for (const char* target : {"content", "content_or_path"}) {
    SCOPED_TRACE(target);
    Result<SearchResult> r = search(config_for(tree, "a(b", target, "files", "smart", true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RegexLineMatcher::create("a(b", false).error());
  }
  Result<SearchResult> r = search(config_for(tree, "a(b", "path", "files", "smart", true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), PathMatcher::create("a(b", true, false).error());

  // 'x*' can match an empty span: only the content matcher refuses it, so with both matchers
  // its message is the one reported, and the path target searches normally.
  Result<SearchResult> both =
      search(config_for(tree, "x*", "content_or_path", "files", "smart", true));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), RegexLineMatcher::create("x*", false).error());
  Result<SearchResult> path_only = search(config_for(tree, "x*", "path", "files", "smart", true));
  ASSERT_TRUE(path_only.ok()) << path_only.error();
  EXPECT_EQ(paths_of(path_only.value().files), (std::vector<std::string>{"a.txt"}));
}

TEST(SearchDriver, LiteralCaseRules) {
  TempTree tree;
  tree.write("upper.txt",
             "\xc3\x84"
             "BC\n");  // ÄBC
  tree.write("mixed.txt",
             "\xc3\x84"
             "bc\n");  // Äbc
  tree.write("lower.txt",
             "\xc3\xa4"
             "bc\n");  // äbc
  tree.write("foo.txt", "Foo\nfoo\nFOO\n");

  struct Case {
    const char* pattern;
    const char* case_mode;
    const char* effective;
    std::vector<std::string> files;  // sorted
    uint64_t total_count;
  };
  const Case cases[] = {
      {"\xc3\x84"
       "BC",
       "insensitive",
       "insensitive",
       {"mixed.txt", "upper.txt"},
       2},
      {"\xc3\x84"
       "BC",
       "sensitive",
       "sensitive",
       {"upper.txt"},
       1},
      {"Foo", "smart", "sensitive", {"foo.txt"}, 1},
      {"foo", "smart", "insensitive", {"foo.txt"}, 3},
      {"foo", "i", "insensitive", {"foo.txt"}, 3},
      {"foo", "exact", "sensitive", {"foo.txt"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.case_mode);
    Result<SearchResult> r = search(config_for(tree, c.pattern, "content", "files", c.case_mode));
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> got = paths_of(r.value().files);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.files);
    uint64_t total = 0;
    for (const FileMatch& f : r.value().files) total += f.count;
    EXPECT_EQ(total, c.total_count);
    EXPECT_EQ(r.value().effective_case, c.effective);
  }
}

TEST(SearchDriver, ModesAndTargets) {
  TempTree tree;
  tree.write("src/parse.c", "int parse(void);\nint parse(void) { return 0; }\n");
  tree.write("src/main.c", "x\nparse();\n");
  tree.write("docs/parse.txt", "nothing here\n");

  auto run = [&](const char* target, const char* mode) {
    Result<SearchResult> r = search(config_for(tree, "parse", target, mode));
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
  };
  const SearchResult files = run("content", "files");
  const SearchResult count = run("content", "count");
  EXPECT_EQ(paths_of(files.files), (std::vector<std::string>{"src/parse.c", "src/main.c"}));
  EXPECT_EQ(paths_of(count.files), paths_of(files.files));
  EXPECT_TRUE(files.snippets.empty());
  EXPECT_TRUE(count.snippets.empty());

  const SearchResult snippets = run("content", "snippets");
  EXPECT_EQ(paths_of(snippets.files), paths_of(files.files));
  EXPECT_EQ(places_of(snippets.snippets),
            (std::vector<std::string>{"src/parse.c:1", "src/parse.c:2", "src/main.c:2"}));

  const SearchResult by_path = run("path", "files");
  EXPECT_EQ(paths_of(by_path.files), (std::vector<std::string>{"src/parse.c", "docs/parse.txt"}));
  for (const FileMatch& f : by_path.files) {
    EXPECT_EQ(f.match_kind, kMatchKindPath);
    EXPECT_EQ(f.first_line, 0u);
  }
  EXPECT_EQ(by_path.scanned_bytes, 0u);
  EXPECT_EQ(by_path.scanned_files, 3u);

  const SearchResult both = run("content_or_path", "snippets");
  EXPECT_EQ(places_of(both.snippets),
            (std::vector<std::string>{"src/parse.c:1", "src/parse.c:2", "src/main.c:2",
                                      "docs/parse.txt:0"}));
}

TEST(SearchDriver, LargeTreeIsRankedWholeAndDeterministically) {
  TempTree tree;
  // Enough files for the parallel walk; counts from 1 to 30 so that the cap at 20 shows.
  for (int i = 0; i < 300; ++i) {
    std::string body;
    for (int k = 0; k <= i % 30; ++k) body += "needle\n";
    tree.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".c", body);
  }
  Config config = config_for(tree, "needle");
  config.limit = 1;
  Result<SearchResult> first = search(config);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::vector<FileMatch>& files = first.value().files;
  ASSERT_EQ(files.size(), 300u);
  const RankingContext ctx = RankingContext::create("needle");
  for (size_t i = 1; i < files.size(); ++i) {
    EXPECT_LT(file_sort_key(ctx, files[i - 1]), file_sort_key(ctx, files[i])) << i;
  }
  Result<SearchResult> second = search(config);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(paths_of(second.value().files), paths_of(files));
}

// A search that keeps only the records its page can show renders the same document as the
// search that keeps everything: the same page, totals and statistics, for every target, mode
// and page position, in the small-tree walk and in the parallel walk, whether the workers
// trim after every record or at the default size.
TEST(SearchDriver, BoundedSearchRendersTheFullSearchsDocument) {
  const std::vector<std::string> dirs = {"src", "docs", "tests", "vendor/lib", "node", "a/b/c"};
  const std::vector<std::string> names = {"parse", "parser_util", "test_parse", "main",
                                          "Parse", "readme",      "x",          "parse.min"};
  const std::vector<std::string> exts = {".c", ".md", ".py", ".js", ".txt", ""};
  auto fill = [&](TempTree& tree, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string rel = dirs[i % dirs.size()] + "/" + names[(i / 3) % names.size()] +
                              std::to_string(i) + exts[(i / 5) % exts.size()];
      std::string body;
      for (int k = 0; k < 40; ++k) {
        if ((k * 7 + i) % 11 == 0) body += "def parse(x):  # parse " + std::to_string(k) + "\n";
        body += (i % 4 == 0) ? "nothing here\n" : "call(parse);\n";
      }
      if (i % 9 == 0) body = "no match at all\n";
      tree.write(rel, body);
    }
    // Names that differ only in invalid UTF-8 share one path text: their snippet records tie
    // on everything but their texts.
    for (const char* odd : {"\xfb", "\xfc", "\xfd", "\xfe"}) {
      tree.write(std::string("src/tie") + odd + ".c",
                 std::string("parse ") + odd[0] + "\nparse(" + std::to_string(odd[0] & 3) + ")\n");
    }
  };
  struct Page {
    uint64_t limit;
    uint64_t cursor;
  };
  const std::vector<Page> pages = {{1, 0}, {3, 2}, {50, 0}, {7, 95}, {7, 290}, {5, 100000}};
  const std::vector<std::pair<std::string, std::string>> kinds = {{"content", "files"},
                                                                  {"content", "count"},
                                                                  {"content", "snippets"},
                                                                  {"path", "files"},
                                                                  {"path", "count"},
                                                                  {"path_all", "count"},
                                                                  {"content_or_path", "files"},
                                                                  {"content_or_path", "count"},
                                                                  {"content_or_path", "snippets"}};
  for (int files : {100, 300}) {
    TempTree tree;
    fill(tree, files);
    for (const auto& [target, mode] : kinds) {
      // "path_all": target "path" with the empty pattern, which matches every file and
      // scores every path alike.
      Config config = target == "path_all" ? config_for(tree, "", "path", mode)
                                           : config_for(tree, "parse", target, mode);
      config.context_lines = 2;
      Result<SearchResult> full = search(config);
      ASSERT_TRUE(full.ok()) << full.error();
      // Pages whose boundaries fall inside the group of tied records.
      std::vector<Page> all_pages = pages;
      for (size_t k = 0; k < full.value().snippets.size(); ++k) {
        if (full.value().snippets[k].path.find("tie") != std::string::npos) {
          all_pages.push_back({1, k + 1});
          all_pages.push_back({2, k});
          break;
        }
      }
      for (const Page& page : all_pages) {
        config.limit = page.limit;
        config.cursor = page.cursor;
        config.cursor_text = std::to_string(page.cursor);
        const std::string expected = render_json(config, full.value());
        for (size_t trim_at : {size_t{1}, size_t{0}}) {
          // Snippet pages also as lean records rebuilt from their files at the end.
          for (bool lean : {false, true}) {
            if (lean && mode != "snippets") continue;
            KeepBound bound = KeepBound::for_page(config);
            bound.trim_at = trim_at;
            bound.lean_snippets = lean;
            Result<SearchResult> bounded = search(config, bound);
            ASSERT_TRUE(bounded.ok()) << bounded.error();
            EXPECT_EQ(render_json(config, bounded.value()), expected)
                << files << " files, " << target << "/" << mode << ", limit " << page.limit
                << ", cursor " << page.cursor << ", trim at " << trim_at << ", lean " << lean;
          }
        }
      }
    }
  }
}

// ---- Walking a listing in place of the disk ---------------------------------------------

// A listing read from the disk the way an embedding program would keep it: every directory
// and regular file, a file's reading known when it cannot hold any of `absent_texts` (or is
// binary or huge), except directories named "u*" (left unlisted: walked from the disk) and
// files named "r*" (left unknown: read); with subtree totals where they are known. Given the
// texts a path search looks for (`names`), the files whose path below `root` holds one of them
// (ASCII letters folded) or a byte outside ASCII are left unknown too, and the totals say that
// the names were checked.
class DiskListing : public TreeListing {
 public:
  DiskListing(const std::string& root, std::vector<std::string> hits,
              std::vector<std::string> names = {})
      : hits_(std::move(hits)), names_(std::move(names)), below_(root.size() + 1) {
    add(root);
  }
  uint32_t find(std::string_view path, uint64_t device, uint64_t inode) const override {
    for (size_t k = 0; k < dirs_.size(); ++k) {
      if (dirs_[k].path == path && dirs_[k].device == device && dirs_[k].inode == inode) {
        return static_cast<uint32_t>(k);
      }
    }
    return kUnlisted;
  }
  void list(uint32_t dir, const std::function<void(const ListedEntry&)>& on_entry) const override {
    ++listed;
    // Slow enough that the other threads of a parallel walk wait for directories meanwhile.
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    for (const Item& item : dirs_[dir].items) {
      ListedEntry e;
      e.name = item.name;
      e.directory = item.directory;
      e.known = item.known;
      e.dir = item.dir;
      on_entry(e);
    }
  }
  std::optional<ListedTotals> totals(uint32_t dir) const override {
    ListedTotals sum;
    for (const Item& item : dirs_[dir].items) {
      if (!kept_by_builtin_rules(item.name)) continue;
      if (!item.directory) {
        if (!item.known) return std::nullopt;
        count_listed_file(sum, *item.known);
        continue;
      }
      if (item.dir == kUnlisted) return std::nullopt;
      const std::optional<ListedTotals> below = totals(item.dir);
      if (!below) return std::nullopt;
      sum.scanned += below->scanned;
      sum.bytes += below->bytes;
      sum.binary += below->binary;
      sum.huge += below->huge;
    }
    ++totalled;
    sum.names_checked = !names_.empty();
    return sum;
  }
  mutable std::atomic<size_t> listed{0};
  mutable std::atomic<size_t> totalled{0};
  std::chrono::microseconds pause_{0};

 private:
  struct Item {
    std::string name;
    bool directory = false;
    std::optional<KnownContent> known;
    uint32_t dir = kUnlisted;
  };
  struct Dir {
    std::string path;
    uint64_t device = 0, inode = 0;
    std::vector<Item> items;
  };
  uint32_t add(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    const uint32_t id = static_cast<uint32_t>(dirs_.size());
    dirs_.push_back(
        Dir{path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}});
    std::vector<Item> items;
    DIR* d = ::opendir(path.c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = path + "/" + name;
      struct stat sub;
      ::lstat(full.c_str(), &sub);
      Item item;
      item.name = name;
      if (S_ISDIR(sub.st_mode)) {
        item.directory = true;
        if (name[0] != 'u') item.dir = add(full);
      } else if (S_ISREG(sub.st_mode)) {
        if (name[0] != 'r' && !named(full)) {
          item.known = known_of(full, static_cast<uint64_t>(sub.st_size));
        }
      } else {
        continue;
      }
      items.push_back(std::move(item));
    }
    ::closedir(d);
    dirs_[id].items = std::move(items);
    return id;
  }
  std::optional<KnownContent> known_of(const std::string& full, uint64_t size) const {
    if (size > kMaxFileSize) return KnownContent{KnownContent::Kind::kHuge, 0};
    std::ifstream in(full, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();
    if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string::npos) {
      return KnownContent{KnownContent::Kind::kBinary, bytes.size()};
    }
    for (char& c : bytes) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& hit : hits_) {
      if (bytes.find(hit) != std::string::npos) return std::nullopt;
    }
    return KnownContent{KnownContent::Kind::kNoMatch, bytes.size()};
  }
  bool named(const std::string& full) const {
    // Below the root only: the root's own path (a temporary directory's random name) is no
    // part of what a path search matches.
    std::string folded;
    for (char c : std::string_view(full).substr(below_)) {
      if (static_cast<unsigned char>(c) >= 0x80) return !names_.empty();
      folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    for (const std::string& name : names_) {
      if (folded.find(name) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> hits_;
  std::vector<std::string> names_;
  const size_t below_;  // where a path below the root begins
  std::vector<Dir> dirs_;
};

// A root whose own path holds the name looked for (as a temporary directory's random name
// may) leaves the files below it known, and their directory's totals with them.
TEST(ListedWalk, TheListingChecksNamesBelowItsRootOnly) {
  TempTree tree;
  tree.write("xf1x/a.txt", "text\n");
  tree.write("xf1x/f1.txt", "text\n");
  DiskListing listing(tree.path("xf1x"), {"parse"}, {"f1"});
  EXPECT_FALSE(listing.totals(0));  // f1.txt is named: unknown
  tree.write("xf1x/sub/b.txt", "text\n");
  DiskListing below(tree.path("xf1x"), {"parse"}, {"f1"});
  uint32_t sub = TreeListing::kUnlisted;
  below.list(0, [&sub](const ListedEntry& e) {
    if (e.name == "sub") sub = e.dir;
  });
  ASSERT_NE(sub, TreeListing::kUnlisted);
  EXPECT_TRUE(below.totals(sub));  // xf1x/sub/b.txt: nothing below the root holds "f1"
}

void check_listed_walk(int many);

// A walk over the listing gives the disk walk's document byte for byte, whatever the options:
// ignore files, built-in names, links, globs and excludes, several roots, every target and
// mode, pages; directories the listing does not know and files it does not know are walked
// and read as usual (many of them: on several threads).
TEST(ListedWalk, GivesTheDiskWalksDocument) {
  // A small tree (walked on one thread by the disk walk) and a large one (the parallel walk,
  // whose decisions differ for some ignore lines such as "/gen/").
  for (const int many : {0, 150}) {
    SCOPED_TRACE(many);
    check_listed_walk(many);
  }
}

void check_listed_walk(int many) {
  TempTree tree;
  tree.write(".gitignore", "*.log\n/gen/\n");
  tree.write("src/parse.c", "int parse(void);\nstatic int parse_all() { return parse(); }\n");
  tree.write("src/main.c", "int main() { return parse(); }\n");
  tree.write("src/notes.log", "parse\n");
  tree.write("src/.hidden.c", "parse\n");
  tree.write("src/.DS_Store", "parse\n");
  tree.write("src/node_modules/m.js", "parse\n");
  tree.write("src/usr/inner.c", "parse\nnothing\n");
  tree.write("src/usr/deep/more.c", "Parse\n");
  tree.write("src/usr/deep/none.c", "none\n");
  tree.write("gen/out.c", "parse\n");
  tree.write("docs/parse.txt", "how to parse\n");
  tree.write("docs/other.txt", "nothing here\n");
  tree.write("bin/blob.bin", std::string("parse\0bin", 9));
  tree.write_sized("bin/big.txt", kMaxFileSize + 1, "parse\n");
  tree.write("lib/ready.c", "parse();\n");
  tree.write("many/parse.txt", "parse\n");
  for (int i = 0; i < many; ++i) {
    tree.write("many/r" + std::to_string(i) + ".txt", i % 7 == 0 ? "parse it\n" : "other\n");
    // Many directories too: the threads of the parallel walk hand directories to each other.
    tree.write("nest/d" + std::to_string(i % 12) + "/e" + std::to_string(i % 5) + "/f" +
                   std::to_string(i) + ".c",
               i % 3 == 0 ? "parse\n" : "x\n");
  }
  if (many > 0) {
    // A root with no ignore file, whose directories may be counted by their totals: built-in
    // names of both kinds of entry, binary and huge files, an unlisted directory and a file
    // the listing does not know.
    tree.write("nest/d0/node_modules/m.c", "x\n");
    tree.write("nest/d1/.DS_Store/inner.c", "x\n");
    tree.write("nest/d2/build", "x\n");
    tree.write("nest/d3/e1/blob.bin", std::string("x\0y", 3));
    tree.write_sized("nest/d4/e2/big.c", kMaxFileSize + 1, "x\n");
    tree.write("nest/d5/e3/u9/z.c", "x\n");
    tree.write("nest/d6/e4/r9.c", "x\n");
    tree.write("nest/d7/e0/\u212a7.c", "x\n");  // KELVIN SIGN: "k" once folded
  }
  tree.symlink("src/parse.c", "link.c");
  tree.symlink("src", "linkdir");
  const DiskListing listing_all(tree.root(), {"parse"});

  struct Case {
    std::string pattern, target, mode;
    bool regex = false;
    std::vector<std::string> roots = {}, globs = {}, excludes = {};
    uint64_t limit = 50, cursor = 0;
    std::string scope = "path";
  };
  std::vector<Case> cases = {
      {"parse", "content", "files"},
      {"parse", "content", "snippets"},
      {"Parse", "content", "count"},
      {"pars[e]", "content", "snippets", true},
      {"parse", "path", "files"},
      {"", "path", "files"},
      {"parse", "content_or_path", "snippets"},
      {"parse", "content_or_path", "count", false, {"src", "docs"}},
      {"", "path", "files", false, {"src", "many"}},
      {"parse", "content", "files", false, {"src", "src/usr", "many"}},
      {"parse", "content", "files", false, {}, {"*.c", "many/"}, {"usr"}},
      {"parse", "content", "snippets", false, {}, {}, {}, 3, 2},
      {"absent", "content", "files"},
  };
  if (many > 0) {
    cases.push_back({"parse", "content", "count", false, {"nest"}});
    cases.push_back({"absent", "content", "snippets", false, {"nest"}});
    cases.push_back({"pars[e]", "content", "files", false, {"nest"}, {}, {}, 2, 3});
    cases.push_back({"", "path", "files", false, {"nest"}, {}, {}, 1000});
    cases.push_back({"parse", "content_or_path", "count", false, {"nest"}, {}, {}, 1000});
    // Path searches whose names the listing checked: names, paths across directories, a
    // name outside ASCII that folds to the pattern.
    cases.push_back({"f1", "path", "files", false, {"nest"}, {}, {}, 1000, 0, "basename"});
    cases.push_back({"d1/E1", "path", "count", false, {"nest"}, {}, {}, 1000});
    cases.push_back({"k7", "path", "files", false, {"nest"}, {}, {}, 1000, 0, "basename"});
    cases.push_back({"f2", "content_or_path", "snippets", false, {"nest"}, {}, {}, 1000});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.target + " " + c.mode);
    std::vector<std::string> args = {"--pattern",       c.pattern,
                                     "--target",        c.target,
                                     "--mode",          c.mode,
                                     "--limit",         std::to_string(c.limit),
                                     "--cursor",        std::to_string(c.cursor),
                                     "--context-lines", "1",
                                     "--path-scope",    c.scope};
    if (c.regex) args.push_back("--regex");
    for (const std::string& r : c.roots) args.insert(args.end(), {"--root", tree.path(r)});
    if (c.roots.empty()) args.insert(args.end(), {"--root", tree.root()});
    for (const std::string& g : c.globs) args.insert(args.end(), {"--glob", g});
    for (const std::string& e : c.excludes) args.insert(args.end(), {"--exclude", e});
    Result<Config> plain = parse_args(args);
    ASSERT_TRUE(plain.ok()) << plain.error();
    Config listed = plain.value();
    // A path search's literal is checked against the names (folded as the listing folds).
    std::vector<std::string> names;
    if (c.target != "content" && !c.regex && !c.pattern.empty()) {
      std::string folded;
      for (char ch : c.pattern) folded.push_back(static_cast<char>(std::tolower(ch)));
      names.push_back(folded);
    }
    auto listing =
        std::make_shared<DiskListing>(tree.root(), std::vector<std::string>{"parse"}, names);
    if (many > 0) listing->pause_ = std::chrono::microseconds(100);
    listed.listing = listing;
    const Result<std::string> want = run(plain.value());
    const Result<std::string> got = run(listed);
    ASSERT_TRUE(want.ok()) << want.error();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), want.value());
    EXPECT_GT(listing->listed.load(), 0u);
    // The large root without ignore files is counted by totals where the directories have them
    // (a path search where the listing checked the names).
    if (many > 0 && c.roots == std::vector<std::string>{"nest"} && !c.pattern.empty()) {
      EXPECT_GT(listing->totalled.load(), 0u);
    }
  }
  EXPECT_EQ(listing_all.listed.load(), 0u);
}

// What a listing says a file's reading gives is counted as that reading, and the file is not
// read: told that no file can match, the search counts every file as its reading would (binary
// and huge ones too) and finds paths alone. A small tree and a large one (the two entry
// decisions), one root (files tallied on each thread) and two (the shared candidate step).
TEST(ListedWalk, AnswersCountAsReadingsWithoutReading) {
  for (const int extra : {0, 200}) {
    TempTree tree;
    tree.write("a.c", "parse();\n");
    tree.write("b.c", "nothing\n");
    tree.write("bin.dat", std::string("parse\0y", 7));
    tree.write_sized("big.txt", kMaxFileSize + 1, "parse\n");
    tree.write("parse.txt", "parse\n");
    for (int i = 0; i < extra; ++i) tree.write("m/f" + std::to_string(i) + ".txt", "parse\n");
    for (const bool two_roots : {false, true}) {
      SCOPED_TRACE(std::to_string(extra) + (two_roots ? " two roots" : " one root"));
      std::vector<std::string> args = {"--pattern", "parse",    "--target", "content_or_path",
                                       "--mode",    "snippets", "--root",   tree.root()};
      if (two_roots) args.insert(args.end(), {"--root", tree.path("m")});
      Result<Config> plain = parse_args(args);
      ASSERT_TRUE(plain.ok()) << plain.error();
      Result<SearchResult> want = search(plain.value());
      ASSERT_TRUE(want.ok()) << want.error();
      ASSERT_EQ(want.value().binary, 1u);
      ASSERT_EQ(want.value().huge, 1u);
      Config told = plain.value();
      told.listing = std::make_shared<DiskListing>(tree.root(), std::vector<std::string>{});
      Result<SearchResult> got = search(told);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value().scanned_files, want.value().scanned_files);
      EXPECT_EQ(got.value().scanned_bytes, want.value().scanned_bytes);
      EXPECT_EQ(got.value().binary, want.value().binary);
      EXPECT_EQ(got.value().huge, want.value().huge);
      EXPECT_EQ(got.value().errors, want.value().errors);
      EXPECT_EQ(paths_of(got.value().files), std::vector<std::string>{"parse.txt"});
      for (const FileMatch& f : got.value().files) EXPECT_EQ(f.match_kind, kMatchKindPath);
      EXPECT_GE(paths_of(want.value().files).size(), 2u);  // read, a.c matches
    }
  }
}

}  // namespace
}  // namespace kelvane
