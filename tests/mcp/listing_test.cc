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

ListingEntry file(std::string name, std::optional<KnownContent> known) {
  return ListingEntry{std::move(name), false, known, kUnlisted};
}
ListingEntry dir(std::string name, uint32_t number) {
  return ListingEntry{std::move(name), true, std::nullopt, number};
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

std::vector<ListingDirectory> tree() {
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
  Fd catalog{write_catalog(tree())};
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
    std::vector<ListingDirectory> overlay = {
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

TEST(Listing, RefusesWhatTheServerDidNotWrite) {
  Fd catalog{write_catalog(tree())};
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
