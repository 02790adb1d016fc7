// The listing handed to a search process: what the catalog and its overlay say is what the
// search is told, and anything that is not a listing the server wrote is refused.
#include "listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace kelvane::mcp {
namespace {

constexpr uint32_t kUnlisted = TreeListing::kUnlisted;

CatalogEntry file(std::string name, std::optional<KnownContent> known) {
  return CatalogEntry{std::move(name), false, known, kUnlisted};
}
CatalogEntry dir(std::string name, uint32_t number) {
  return CatalogEntry{std::move(name), true, std::nullopt, number};
}
KnownContent text(uint64_t bytes) { return KnownContent{KnownContent::Kind::kNoMatch, bytes}; }

// "name" for a directory, "name=bytes" for a known file, "name?" for a file to read.
std::vector<std::string> entries_of(const MappedListing& l, uint32_t number) {
  std::vector<std::string> out;
  l.list(number, [&out](const ListedEntry& e) {
    std::string s(e.name);
    if (e.directory) {
      s += "/" + (e.dir == kUnlisted ? std::string("?") : std::to_string(e.dir));
    } else {
      s += e.known ? "=" + std::to_string(e.known->bytes) : "?";
    }
    out.push_back(s);
  });
  return out;
}

std::vector<CatalogDirectory> tree() {
  return {
      {"/t", 1, 10, {dir("a", 1), dir("skip", kUnlisted), file("top.c", text(5))}, kUnlisted},
      {"/t/a", 1, 11, {dir("b", 2), file("x.c", text(7)), file("y.c", std::nullopt)}, kUnlisted},
      {"/t/a/b", 1, 12, {file("z.c", KnownContent{KnownContent::Kind::kBinary, 9})}, kUnlisted},
  };
}

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

TEST(Listing, CatalogAndOverlaySayWhatTheSearchIsTold) {
  Fd catalog{seal_catalog(tree())};
  ASSERT_GE(catalog.fd, 16);
  {
    auto l = MappedListing::open(catalog.fd, encode_overlay({}, {}, {}));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->find("/t/a", 1, 11), 1u);
    EXPECT_EQ(l->find("/t/a", 1, 99), kUnlisted);  // another directory by that name now
    EXPECT_EQ(l->find("/t/a", 2, 11), kUnlisted);
    EXPECT_EQ(l->find("/t/c", 1, 11), kUnlisted);
    EXPECT_EQ(entries_of(*l, 0), (std::vector<std::string>{"a/1", "skip/?", "top.c=5"}));
    EXPECT_EQ(entries_of(*l, 1), (std::vector<std::string>{"b/2", "x.c=7", "y.c?"}));
  }
  {
    // Entry 4 (a/x.c) may match: it is read. Directory a/b was removed and /t/a changed: the
    // overlay lists it whole, with a new directory c (number 3 + 1).
    std::vector<CatalogDirectory> overlay = {
        {"/t/a", 1, 11, {dir("c", 4), file("x.c", text(8))}, 1},
        {"/t/a/c", 1, 13, {file("new.c", std::nullopt)}, kUnlisted},
    };
    auto l = MappedListing::open(catalog.fd, encode_overlay(overlay, {2}, {4}));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(entries_of(*l, 1), (std::vector<std::string>{"c/4", "x.c=8"}));  // replaced
    EXPECT_EQ(l->find("/t/a", 1, 11), 3u);
    EXPECT_EQ(l->find("/t/a/c", 1, 13), 4u);
    EXPECT_EQ(entries_of(*l, 4), (std::vector<std::string>{"new.c?"}));
    EXPECT_EQ(l->find("/t/a/b", 1, 12), kUnlisted);  // removed
  }
  {
    auto l = MappedListing::open(catalog.fd, encode_overlay({}, {}, {1, 4}));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(entries_of(*l, 1), (std::vector<std::string>{"b/2", "x.c?", "y.c?"}));
  }
}

// "scanned/bytes/binary/huge" of a directory's totals, "-" when it has none.
std::string totals_of(const MappedListing& l, uint32_t number) {
  const std::optional<ListedTotals> t = l.totals(number);
  if (!t) return "-";
  return std::to_string(t->scanned) + "/" + std::to_string(t->bytes) + "/" +
         std::to_string(t->binary) + "/" + std::to_string(t->huge);
}

// A subtree's totals count what the walk would count for its files without reading them, and
// a directory has none once anything below it is to be read or has changed.
TEST(Listing, SubtreeTotalsHoldUntilSomethingBelowChanges) {
  const KnownContent binary{KnownContent::Kind::kBinary, 9};
  const KnownContent huge{KnownContent::Kind::kHuge, 0};
  // 0 /t: s (1), u (2), top.c; 1 /t/s: x.c, big, and the built-in names (a file named "build",
  // a directory named ".DS_Store" and one named "node_modules", whose entries are unknown);
  // 2 /t/u: w (3), x (4), an unlisted directory; 3 /t/u/w: bin; 4 /t/u/x: a.c, b.c.
  Fd catalog{seal_catalog({
      {"/t", 1, 10, {dir("s", 1), dir("u", 2), file("top.c", text(5))}, kUnlisted},
      {"/t/s",
       1,
       11,
       {file("x.c", text(7)), file("big", huge), file("build", std::nullopt),
        dir(".DS_Store", kUnlisted), dir("node_modules", kUnlisted)},
       kUnlisted},
      {"/t/u", 1, 12, {dir("w", 3), dir("x", 4), dir("other-fs", kUnlisted)}, kUnlisted},
      {"/t/u/w", 1, 13, {file("bin", binary)}, kUnlisted},
      {"/t/u/x", 1, 14, {file("a.c", text(3)), file("b.c", text(4))}, kUnlisted},
  })};
  {
    auto l = MappedListing::open(catalog.fd, encode_overlay({}, {}, {}));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(totals_of(*l, 1), "1/7/0/1");
    EXPECT_EQ(totals_of(*l, 2), "-");  // an unlisted directory below
    EXPECT_EQ(totals_of(*l, 3), "1/9/1/0");
    EXPECT_EQ(totals_of(*l, 4), "2/7/0/0");
    EXPECT_EQ(totals_of(*l, 0), "-");
    EXPECT_FALSE(l->totals(4)->names_checked);
    // An overlay made for a path search's names says so with every total.
    auto named = MappedListing::open(catalog.fd, encode_overlay({}, {}, {}, true));
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(named->totals(4)->names_checked);
  }
  {
    // b.c (entry 13) may match: /t/u/x and its ancestors have no totals, the others keep theirs.
    auto l = MappedListing::open(catalog.fd, encode_overlay({}, {}, {13}));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(totals_of(*l, 4), "-");
    EXPECT_EQ(totals_of(*l, 3), "1/9/1/0");
    EXPECT_EQ(totals_of(*l, 1), "1/7/0/1");
  }
  {
    // /t/u/w replaced, /t/s removed.
    auto l = MappedListing::open(
        catalog.fd, encode_overlay({{"/t/u/w", 1, 13, {file("bin", text(1))}, 3}}, {1}, {}));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(totals_of(*l, 3), "-");
    EXPECT_EQ(totals_of(*l, 1), "-");
    EXPECT_EQ(totals_of(*l, 4), "2/7/0/0");
    EXPECT_EQ(totals_of(*l, 5), "-");  // the overlay's own directory
  }
}

TEST(Listing, RefusesWhatTheServerDidNotWrite) {
  Fd catalog{seal_catalog(tree())};
  const std::string good = encode_overlay({{"/t/n", 1, 20, {dir("m", 3)}, kUnlisted}}, {}, {});
  ASSERT_NE(MappedListing::open(catalog.fd, good), nullptr);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(MappedListing::open(catalog.fd, good.substr(0, cut)), nullptr) << cut;
  }
  EXPECT_EQ(MappedListing::open(catalog.fd, good + "x"), nullptr);
  EXPECT_EQ(MappedListing::open(catalog.fd, encode_overlay({}, {7}, {})), nullptr);
  EXPECT_EQ(MappedListing::open(catalog.fd, encode_overlay({}, {}, {99})), nullptr);
  EXPECT_EQ(MappedListing::open(
                catalog.fd, encode_overlay({{"/t/n", 1, 20, {dir("m", 9)}, kUnlisted}}, {}, {})),
            nullptr);
  // A memory file that is not sealed could change under the search: refused.
  Fd open_file{::memfd_create("not-sealed", MFD_CLOEXEC)};
  std::string bytes(4096, '\0');
  ASSERT_EQ(::write(open_file.fd, bytes.data(), bytes.size()), 4096);
  EXPECT_EQ(MappedListing::open(open_file.fd, encode_overlay({}, {}, {})), nullptr);
}

}  // namespace
}  // namespace kelvane::mcp
