// Planning over an index state built in memory (no builder thread, no watches): what a plan
// tells the search process to read, before and after changes, below which roots, and when it
// declines.
#include "index_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_state.h"
#include "listing.h"

namespace kelvane::mcp {
namespace {

class Tree {
 public:
  // `block_words`: the words of each stripe of a block of the filters (see FilterStore).
  explicit Tree(uint64_t block_words = uint64_t{1} << 16) : st(block_words) {
    st.dirs[""];
    st.inotify_fd = st.root_fd = st.mounts_fd = -1;
  }
  // A text file's reading and filter, the directories above it listed.
  void text(const std::string& rel, const std::string& body) {
    put(rel, KnownContent{KnownContent::Kind::kNoMatch, body.size()},
        st.store.add(QuadgramFilter::build(body, scratch).view()));
  }
  void binary(const std::string& rel) {
    put(rel, KnownContent{KnownContent::Kind::kBinary, 9}, FilterView{});
  }
  // "name" for a directory, "name=bytes" for a known file, "name?" for one to read, for each
  // directory the plan's listing reaches from the top, by path.
  std::string listed(const SearchPlan& plan) {
    auto l = MappedListing::open(plan.catalog->fd, plan.overlay);
    if (l == nullptr) return "refused";
    std::string out;
    std::vector<std::pair<std::string, uint32_t>> todo{{"/t", l->find("/t", 1, 1)}};
    while (!todo.empty()) {
      auto [path, number] = todo.back();
      todo.pop_back();
      out += path + ":";
      l->list(number, [&](const ListedEntry& e) {
        out += " " + std::string(e.name);
        if (e.directory) {
          todo.emplace_back(path + "/" + std::string(e.name), e.dir);
        } else {
          out += e.known ? "=" + std::to_string(e.known->bytes) : "?";
        }
      });
      out += ";";
    }
    return out;
  }
  std::optional<std::string> plan(const std::string& pattern, std::vector<std::string> roots,
                                  std::optional<NameCondition> names = std::nullopt) {
    SearchPlan plan;
    QuadgramCondition condition;
    if (pattern.empty()) {
      condition.none = false;
      condition.all_of.emplace_back();  // a path search: nothing read
    } else {
      condition = condition_for(pattern, false, true);
    }
    if (!plan_search(st, "/t", condition, roots, names, plan)) return std::nullopt;
    return listed(plan);
  }
  IndexState st;

 private:
  void put(const std::string& rel, KnownContent known, FilterView filter) {
    std::string dir = parent_of(rel);
    st.dirs[dir].children[name_of(rel)] = DirChild::kFile;
    st.dirs[dir].device = st.dirs[dir].inode = 1;
    while (!dir.empty()) {
      st.dirs[parent_of(dir)].children[name_of(dir)] = DirChild::kDir;
      dir = parent_of(dir);
    }
    st.dirs[""].device = st.dirs[""].inode = 1;
    st.put_file(rel, FileReading{known, FileIdentity{1, ++inode, 0, 0, 0}, filter});
  }
  QuadgramScratch scratch;
  uint64_t inode = 100;
};

void fill_small(Tree& t) {
  t.text("top.txt", "a needle at the top\n");
  t.text("a/x.txt", "needle here\n");
  t.text("a/y.txt", "nothing else\n");
  t.binary("a/blob");
}

TEST(IndexPlan, ReadsOnlyFilesThatMayMatchBelowTheRoots) {
  Tree t;
  fill_small(t);
  write_catalog(t.st, "/t");
  ASSERT_NE(t.st.catalog, nullptr);
  struct Case {
    std::string pattern;
    std::vector<std::string> roots;
    std::string listed;
  };
  const Case cases[] = {
      {"needle", {"/t"}, "/t: a top.txt?;/t/a: blob=9 x.txt? y.txt=13;"},
      {"nothing", {"/t"}, "/t: a top.txt=20;/t/a: blob=9 x.txt=12 y.txt?;"},
      {"absent_text", {"/t"}, "/t: a top.txt=20;/t/a: blob=9 x.txt=12 y.txt=13;"},
      // Below /t/a only: the file at the top is not looked at by the search, whatever it holds.
      {"needle", {"/t/a"}, "/t: a top.txt=20;/t/a: blob=9 x.txt? y.txt=13;"},
      {"needle", {"/t/a", "/t/a"}, "/t: a top.txt=20;/t/a: blob=9 x.txt? y.txt=13;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.plan(c.pattern, c.roots), c.listed) << c.pattern << " below " << c.roots[0];
  }
}

TEST(IndexPlan, ChangedDirectoriesAreHandedOverWhole) {
  Tree t;
  fill_small(t);
  write_catalog(t.st, "/t");
  // y.txt now holds the text; a new directory below a; x.txt gone.
  t.text("a/y.txt", "a needle now\n");
  t.text("a/new/n.txt", "needle new\n");
  t.st.dirty.insert("a/new");
  t.st.files.erase("a/x.txt");
  t.st.dirs["a"].children.erase("x.txt");
  EXPECT_EQ(t.plan("needle", {"/t"}), "/t: a top.txt?;/t/a: blob=9 new y.txt?;/t/a/new: n.txt?;");
  EXPECT_EQ(t.plan("else", {"/t"}),
            "/t: a top.txt=20;/t/a: blob=9 new y.txt=13;/t/a/new: n.txt=11;");
  // Written again, the catalog holds the changes and the overlay is empty.
  write_catalog(t.st, "/t");
  EXPECT_TRUE(t.st.dirty.empty());
  EXPECT_EQ(t.plan("needle", {"/t"}), "/t: a top.txt?;/t/a: blob=9 new y.txt?;/t/a/new: n.txt?;");
}

TEST(IndexPlan, PathSearchesLookAtFilesWhoseNamesMayMatch) {
  Tree t;
  fill_small(t);
  write_catalog(t.st, "/t");
  EXPECT_EQ(t.plan("", {"/t"}, NameCondition{name_signature("x.t"), true, false}),
            "/t: a top.txt=20;/t/a: blob=9 x.txt? y.txt=13;");
  // The path holds "a/" but no name does.
  EXPECT_EQ(t.plan("", {"/t"}, NameCondition{name_signature("a/y"), false, false}),
            "/t: a top.txt=20;/t/a: blob=9 x.txt=12 y.txt?;");
  EXPECT_EQ(t.plan("", {"/t"}, NameCondition{name_signature("a/y"), true, false}),
            "/t: a top.txt=20;/t/a: blob=9 x.txt=12 y.txt=13;");
}

// Paths order a directory's files among its subdirectories' ("b.c" < "b/x" < "b0"), and a
// sibling's before it ("a-b/f" < "a/q"): the catalog still gives each file its own reading.
TEST(IndexPlan, TheCatalogFindsEachFileAmongItsSubdirectories) {
  Tree t;
  const char* paths[] = {"b.c",   "b-1",   "b0",    "c",   "b/x",
                         "b/y/z", "b/y.c", "a-b/f", "a/q", "a/q0/r"};
  std::string body;
  for (const char* rel : paths) t.text(rel, body += "x");  // each a length of its own
  // Listed, but without a reading: to be read.
  t.st.dirs["b"].children["unread"] = DirChild::kFile;
  write_catalog(t.st, "/t");
  EXPECT_EQ(t.plan("absent_text", {"/t"}),
            "/t: a a-b b b-1=2 b.c=1 b0=3 c=4;/t/b: unread? x=5 y y.c=7;/t/b/y: z=6;"
            "/t/a-b: f=8;/t/a: q=9 q0;/t/a/q0: r=10;");
}

// A catalog given up partway (a call changed the state meanwhile) leaves the state describing
// the one in use, also when filters moved first out of blocks that changes left mostly unused:
// plans are those of a tree where no catalog was given up, before and after one is written.
TEST(IndexPlan, ACatalogGivenUpLeavesTheOneInUseWhole) {
  auto fill = [](Tree& t) {
    auto body = [](int k) { return (k % 2 ? "needle " : "other ") + std::to_string(k) + "\n"; };
    for (int k = 0; k < 150; ++k) t.text("d" + std::to_string(k) + "/f.txt", body(k));
    write_catalog(t.st, "/t");
    // Two files of every three read again: their old filters leave the blocks mostly unused.
    for (int k = 0; k < 150; ++k) {
      if (k % 3 != 0) t.text("d" + std::to_string(k) + "/f.txt", body(k) + "again\n");
    }
  };
  const char* patterns[] = {"needle", "other", "again"};
  // Blocks of 8 KiB, each holding the filters of several files.
  Tree same(64);
  fill(same);
  std::vector<std::optional<std::string>> expected;
  for (const char* p : patterns) expected.push_back(same.plan(p, {"/t"}));
  ASSERT_NE(expected[0], std::nullopt);
  // 151 directories: the draft asks after 64 and 128 of them, and at the end.
  for (int give_up_at = 1; give_up_at <= 3; ++give_up_at) {
    Tree t(64);
    fill(t);
    const size_t memory = t.st.store.memory_bytes();
    const std::shared_ptr<const OwnedFd> in_use = t.st.catalog;
    int looks = 0;
    EXPECT_EQ(draft_catalog(t.st, "/t", [&] { return ++looks < give_up_at; }), nullptr);
    EXPECT_EQ(looks, give_up_at);
    EXPECT_LT(t.st.store.memory_bytes(), memory) << "no filter moved";
    EXPECT_EQ(t.st.catalog, in_use);
    EXPECT_FALSE(t.st.dirty.empty());
    for (size_t k = 0; k < std::size(patterns); ++k) {
      EXPECT_EQ(t.plan(patterns[k], {"/t"}), expected[k]) << patterns[k] << " " << give_up_at;
    }
    // Drafted whole, the state describes the catalog in use until the draft is taken in.
    looks = 0;
    DraftPtr draft = draft_catalog(t.st, "/t", [&] { return ++looks != 0; });
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(looks, 3);
    seal_draft(*draft);
    EXPECT_EQ(t.plan(patterns[0], {"/t"}), expected[0]);
    take_catalog(t.st, std::move(draft));
    EXPECT_NE(t.st.catalog, in_use);
    EXPECT_TRUE(t.st.dirty.empty());
    for (size_t k = 0; k < std::size(patterns); ++k) {
      EXPECT_EQ(t.plan(patterns[k], {"/t"}), expected[k]) << patterns[k] << " " << give_up_at;
    }
  }
}

TEST(IndexPlan, DeclinesWhenNearlyEveryFileWouldBeRead) {
  Tree t;
  // More than seven eighths of the files (and a few more) would be read.
  for (int i = 0; i < 200; ++i) t.text("d/f" + std::to_string(i) + ".txt", "needle\n");
  for (int i = 0; i < 4; ++i) t.text("d/g" + std::to_string(i) + ".txt", "other\n");
  write_catalog(t.st, "/t");
  EXPECT_EQ(t.plan("needle", {"/t"}), std::nullopt);
  EXPECT_NE(t.plan("other", {"/t"}), std::nullopt);
}

}  // namespace
}  // namespace kelvane::mcp
