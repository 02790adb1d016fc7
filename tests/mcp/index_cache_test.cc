// The cache file: what is written is what is taken back, a file whose identity or times say it
// may have changed is not taken, and a cache whose records leave their bounds is refused whole
// even when its checksum holds.
#include "index_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cache_format.h"
#include "index_plan.h"

namespace kelvane::mcp {
namespace {

using namespace cache_format;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kOld = int64_t{1600000000} * kSecond;
constexpr int64_t kWritten = kOld + 100 * kSecond;

struct stat stat_of(const FileIdentity& id) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_dev = id.device;
  st.st_ino = id.inode;
  st.st_size = static_cast<off_t>(id.size);
  st.st_mtim = {id.mtime_ns / kSecond, id.mtime_ns % kSecond};
  st.st_ctim = {id.ctime_ns / kSecond, id.ctime_ns % kSecond};
  return st;
}

// What a restart takes from `cache` for the file `name` of the cached directory `dir`, as the
// scan does: the name found in a pass over the directory's names, then its identity checked.
std::optional<FileReading> take(const LoadedCache& cache, uint32_t dir, std::string_view name,
                                const struct stat& now) {
  uint32_t from = 0;
  const std::optional<uint32_t> file = cache.next_file(dir, name, from);
  return file ? cache.take_file(*file, now) : std::nullopt;
}

class IndexCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kelvane-cache-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    top_ = templ;
    cache_dir_ = top_ + "/cache";
    st_.dirs[""].children["a"] = DirChild::kDir;
    st_.dirs[""].children["top"] = DirChild::kFile;
    st_.dirs[""].children["skipped"] = DirChild::kUnlisted;
    st_.dirs["a"].children["x.txt"] = DirChild::kFile;
    st_.dirs["a"].children["blob"] = DirChild::kFile;
    st_.dirs["a"].children["unread"] = DirChild::kFile;
    text_ = QuadgramFilter::build("a needle in the text\n", scratch_);
    st_.put_file("a/x.txt", FileReading{KnownContent{KnownContent::Kind::kNoMatch, 21}, x_,
                                        st_.store.add(text_.view())});
    st_.put_file("a/blob", FileReading{KnownContent{KnownContent::Kind::kBinary, 9},
                                       FileIdentity{1, 11, 9, kOld, kOld}, FilterView{}});
    st_.put_file("top", FileReading{KnownContent{KnownContent::Kind::kHuge, 0},
                                    FileIdentity{1, 12, 6000000, kOld, kOld}, FilterView{}});
  }
  void TearDown() override { (void)std::system(("rm -rf " + top_).c_str()); }

  std::string path() const { return cache_dir_ + "/" + cache_file_name("/t"); }
  std::string bytes() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Puts `b` in place of the cache file as servers do, a new file renamed over it (written to in
  // place, a file that a cache of this process still maps would wait for its lease to go).
  void put_bytes(const std::string& b) const {
    {
      std::ofstream out(path() + ".new", std::ios::binary | std::ios::trunc);
      out << b;
    }
    ::chmod((path() + ".new").c_str(), 0600);
    ASSERT_EQ(::rename((path() + ".new").c_str(), path().c_str()), 0);
  }
  // Why the cache is refused ("" when it is taken, or there is none).
  std::string refusal(const std::string& dir = "/t") const {
    auto opened = LoadedCache::open(cache_dir_, dir);
    if (auto* why = std::get_if<std::string>(&opened)) return *why;
    return "";
  }

  std::string top_, cache_dir_;
  IndexState st_;
  QuadgramScratch scratch_;
  QuadgramFilter text_;
  const FileIdentity x_{1, 10, 21, kOld, kOld + kSecond};
};

TEST_F(IndexCache, TakesBackWhatWasWrittenWhileTheFileIsUnchanged) {
  ASSERT_EQ(write_cache_file(cache_dir_, cache_file_name("/t"), encode_cache(st_, "/t", kWritten)),
            "");
  struct stat mode;
  ASSERT_EQ(::stat(cache_dir_.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  auto opened = LoadedCache::open(cache_dir_, "/t");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoadedCache>>(opened));
  const LoadedCache& cache = *std::get<std::unique_ptr<LoadedCache>>(opened);
  EXPECT_EQ(cache.written_ns(), kWritten);
  const std::optional<uint32_t> a = cache.directory("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(cache.directory("b"));
  std::optional<FileReading> x = take(cache, *a, "x.txt", stat_of(x_));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->known.kind, KnownContent::Kind::kNoMatch);
  EXPECT_EQ(x->known.bytes, 21u);
  EXPECT_EQ(x->identity, x_);
  for (const char* pattern : {"needle", "the text", "absent_words", "qqqq"}) {
    const QuadgramCondition c = condition_for(pattern, false, true);
    EXPECT_EQ(c.may_match(x->filter), c.may_match(text_)) << pattern;
  }
  // Word for word, in every stripe.
  ASSERT_EQ(x->filter.count, text_.view().count);
  for (uint32_t i = 0; i < x->filter.count; ++i) {
    EXPECT_EQ(*x->filter.word_at(i), *text_.view().word_at(i)) << "word " << i;
  }
  std::optional<FileReading> blob =
      take(cache, *a, "blob", stat_of(FileIdentity{1, 11, 9, kOld, kOld}));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->known.kind, KnownContent::Kind::kBinary);
  EXPECT_FALSE(take(cache, *a, "unread", stat_of(x_)));  // never read: not kept
  EXPECT_FALSE(take(cache, *a, "missing", stat_of(x_)));

  // Anything that moved, and a change within the margin before the write, means reading.
  const std::pair<const char*, std::function<void(struct stat&)>> changed[] = {
      {"change time", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }},
      {"modification time", [](struct stat& s) { s.st_mtim.tv_sec -= 100; }},
      {"size", [](struct stat& s) { s.st_size += 1; }},
      {"inode", [](struct stat& s) { s.st_ino += 1; }},
      {"device", [](struct stat& s) { s.st_dev += 1; }},
      {"second name", [](struct stat& s) { s.st_nlink = 2; }},
      {"not a file", [](struct stat& s) { s.st_mode = S_IFLNK | 0777; }},
  };
  for (const auto& [what, change] : changed) {
    struct stat s = stat_of(x_);
    change(s);
    EXPECT_FALSE(take(cache, *a, "x.txt", s)) << what;
  }
  FileIdentity racy = x_;
  racy.ctime_ns = kWritten - kRacyMarginNs / 2;
  st_.files["a/x.txt"].identity = racy;
  put_bytes(encode_cache(st_, "/t", kWritten));
  auto again = LoadedCache::open(cache_dir_, "/t");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoadedCache>>(again));
  EXPECT_FALSE(take(*std::get<std::unique_ptr<LoadedCache>>(again), *a, "x.txt", stat_of(racy)));
}

TEST_F(IndexCache, AWriterStreamsTheBytesEncodeGives) {
  // Text files of several sizes: every stripe of filters takes a part from each.
  std::vector<QuadgramFilter> kept;
  for (int k = 0; k < 6; ++k) {
    std::string text;
    for (int w = 0; w < (40 << k); ++w) text += "word" + std::to_string(w * 7 + k) + " ";
    kept.push_back(QuadgramFilter::build(text, scratch_));
    const std::string name = "t" + std::to_string(k) + ".txt";
    st_.dirs["a"].children[name] = DirChild::kFile;
    st_.put_file("a/" + name, FileReading{KnownContent{KnownContent::Kind::kNoMatch, text.size()},
                                          FileIdentity{1, 30 + static_cast<uint64_t>(k),
                                                       text.size(), kOld, kOld},
                                          st_.store.add(kept.back().view())});
  }
  // Enough directories for the writer to pause (and let others at the state) on its way.
  for (int k = 0; k < 150; ++k) {
    const std::string rel = "many/d" + std::to_string(k);
    st_.dirs[rel].children["f.c"] = DirChild::kFile;
    st_.dirs["many"].children["d" + std::to_string(k)] = DirChild::kDir;
    st_.put_file(rel + "/f.c",
                 FileReading{KnownContent{KnownContent::Kind::kNoMatch, 8},
                             FileIdentity{1, 100 + static_cast<uint64_t>(k), 8, kOld, kOld},
                             st_.store.add(kept.front().view())});
  }
  st_.dirs[""].children["many"] = DirChild::kDir;
  const std::string whole = encode_cache(st_, "/t", kWritten);
  for (const size_t buffer : {size_t{1}, size_t{24}, size_t{1} << 16}) {
    std::string why;
    std::unique_ptr<CacheWriter> writer =
        CacheWriter::begin(cache_dir_, cache_file_name("/t"), why);
    ASSERT_TRUE(writer) << why;
    int pauses = 0;
    ASSERT_EQ(writer->encode(st_, "/t", kWritten, buffer, [&pauses] { return ++pauses > 0; }), "");
    EXPECT_GE(pauses, 4);
    ASSERT_EQ(writer->commit(), "");
    EXPECT_TRUE(bytes() == whole) << "buffers of " << buffer << " bytes";
  }
  // Abandoned at a pause (the state changed meanwhile): nothing of it is left.
  {
    std::string why;
    std::unique_ptr<CacheWriter> writer =
        CacheWriter::begin(cache_dir_, cache_file_name("/t"), why);
    ASSERT_TRUE(writer) << why;
    int pauses = 0;
    EXPECT_EQ(writer->encode(st_, "/t", kWritten + kSecond, size_t{1} << 16,
                             [&pauses] { return ++pauses < 2; }),
              kEncodingAbandoned);
  }
  EXPECT_EQ(refusal(), "");
  // One writer at a time: the second is passed over (no failure); one never committed leaves no
  // file behind and the cache as it was.
  std::string why = "unset";
  std::unique_ptr<CacheWriter> first = CacheWriter::begin(cache_dir_, cache_file_name("/t"), why);
  ASSERT_TRUE(first);
  EXPECT_FALSE(CacheWriter::begin(cache_dir_, cache_file_name("/t"), why));
  EXPECT_EQ(why, "");
  ASSERT_EQ(first->encode(st_, "/t", kWritten + kSecond), "");
  first.reset();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cache_dir_)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{cache_file_name("/t"), cache_file_name("/t") + ".lock"}));
  EXPECT_TRUE(bytes() == whole);
}

TEST_F(IndexCache, AStateAdoptsTheFiltersOfTheCacheWrittenFromIt) {
  ASSERT_EQ(write_cache_file(cache_dir_, cache_file_name("/t"), encode_cache(st_, "/t", kWritten)),
            "");
  auto opened = LoadedCache::open(cache_dir_, "/t");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LoadedCache>>(opened));
  std::shared_ptr<const LoadedCache> cache =
      std::move(std::get<std::unique_ptr<LoadedCache>>(opened));
  // A file the cache does not have: nothing changes.
  st_.put_file("a/late.txt",
               FileReading{KnownContent{KnownContent::Kind::kNoMatch, 5},
                           FileIdentity{1, 20, 5, kOld, kOld}, st_.store.add(text_.view())});
  const FilterView own = st_.files["a/x.txt"].filter;
  EXPECT_FALSE(adopt_cached_filters(st_, cache));
  EXPECT_EQ(st_.files["a/x.txt"].filter.words, own.words);
  st_.erase_file(st_.files.find("a/late.txt"));
  write_catalog(st_, "/t");
  const std::shared_ptr<const OwnedFd> catalog = st_.catalog;
  // Looked up with a pause that a call turns into a change: given up, nothing changes.
  EXPECT_EQ(find_cached_filters(st_, *cache, [] { return false; }), std::nullopt);
  EXPECT_EQ(st_.files["a/x.txt"].filter.words, own.words);
  ASSERT_TRUE(adopt_cached_filters(st_, cache));
  const FilterView mapped = st_.files["a/x.txt"].filter;
  EXPECT_NE(mapped.words, own.words);
  EXPECT_EQ(st_.store.kept_bytes(), 0u);  // no copy of its own is kept
  // The catalog's entries follow the filters, the catalog stays: a search prepared with it still
  // gets its plan.
  reorder_filters(st_);
  EXPECT_EQ(st_.catalog, catalog);
  ASSERT_EQ(st_.by_address.size(), 1u);
  EXPECT_EQ(st_.by_address[0].filter.words, mapped.words);
  EXPECT_EQ(st_.listed[st_.files["a/x.txt"].catalog_id].filter.words, mapped.words);
  for (const char* pattern : {"needle", "the text", "absent_words", "qqqq"}) {
    const QuadgramCondition c = condition_for(pattern, false, true);
    EXPECT_EQ(c.may_match(mapped), c.may_match(text_)) << pattern;
  }
}

// Edits the record of type T at `at` in `b` and seals the checksum again.
template <typename T>
void edit(std::string& b, uint64_t at, const std::function<void(T&)>& change) {
  T r = record_at<T>(b.data(), at);
  change(r);
  std::memcpy(b.data() + at, &r, sizeof r);
  CacheHeader h = record_at<CacheHeader>(b.data(), 0);
  h.checksum = 0;
  std::memcpy(b.data(), &h, sizeof h);
  h.checksum = cache_checksum(b.data(), b.size());
  std::memcpy(b.data(), &h, sizeof h);
}

TEST_F(IndexCache, RefusesACacheWithAnythingOutOfPlace) {
  const std::string good = encode_cache(st_, "/t", kWritten);
  ASSERT_EQ(write_cache_file(cache_dir_, cache_file_name("/t"), good), "");
  EXPECT_EQ(refusal(), "");
  ASSERT_EQ(write_cache_file(cache_dir_, cache_file_name("/u"), good), "");
  EXPECT_EQ(refusal("/u"), "it is the cache of another directory");
  const CacheHeader h = record_at<CacheHeader>(good.data(), 0);
  using Edit = std::function<void(std::string&)>;
  const std::pair<Edit, const char*> cases[] = {
      {[](std::string& b) { b[b.size() / 2] ^= 1; }, "checksum is wrong"},
      {[](std::string& b) { b.resize(b.size() - 8); }, "truncated"},
      {[](std::string& b) { b.resize(40); }, "truncated"},
      {[](std::string& b) { edit<CacheHeader>(b, 0, [](CacheHeader& r) { r.magic[0] = 'X'; }); },
       "not a cache of this program"},
      {[](std::string& b) { edit<CacheHeader>(b, 0, [](CacheHeader& r) { r.version += 1; }); },
       "another format version"},
      {[](std::string& b) { edit<CacheHeader>(b, 0, [](CacheHeader& r) { r.children_at += 8; }); },
       "(sections)"},
      {[](std::string& b) { edit<CacheHeader>(b, 0, [](CacheHeader& r) { r.dirs = ~0ull; }); },
       "(counts)"},
      {[&h](std::string& b) {
         edit<CachedDir>(b, h.dirs_at, [&h](CachedDir& r) { r.first_child = h.children; });
       },
       "(children)"},
      {[&h](std::string& b) {
         edit<CachedDir>(b, h.dirs_at, [](CachedDir& r) { r.path_length = 1u << 30; });
       },
       "(a path)"},
      {[&h](std::string& b) {
         edit<CachedChild>(b, h.children_at, [&h](CachedChild& r) {
           r.name_at = h.names_bytes;
           r.name_length = 1;
         });
       },
       "(a name)"},
      {[&h](std::string& b) {
         edit<CachedChild>(b, h.children_at, [&h](CachedChild& r) {
           r.file = static_cast<uint32_t>(h.files);
           r.kind = 0;
         });
       },
       "(a file's number)"},
      {[&h](std::string& b) {
         edit<CachedChild>(b, h.children_at, [](CachedChild& r) { r.kind = 9; });
       },
       "(a kind of entry)"},
      {[&h](std::string& b) {
         for (uint64_t k = 0; k < h.files; ++k) {
           edit<CachedFile>(b, h.files_at + k * sizeof(CachedFile), [&h](CachedFile& r) {
             if (r.filter_count != 0) r.filter_at = h.stripe_words;
           });
         }
       },
       "(a filter)"},
      {[&h](std::string& b) { edit<CachedFile>(b, h.files_at, [](CachedFile& r) { r.kind = 7; }); },
       "(a reading)"},
      {[](std::string& b) {
         edit<CacheHeader>(b, 0, [](CacheHeader& r) { r.written_ns = INT64_MIN; });
       },
       "(the time of writing)"},
      // The indexed directory's name running past the names (into the padding after them,
      // where it read "/t" still).
      {[](std::string& b) {
         b = encode_cache(IndexState{}, "/t", kWritten);
         edit<CacheHeader>(b, 0, [](CacheHeader& r) { r.names_bytes = 1; });
       },
       "(the directory)"},
  };
  for (const auto& [change, why] : cases) {
    std::string b = good;
    change(b);
    put_bytes(b);
    EXPECT_NE(refusal().find(why), std::string::npos) << why << ": " << refusal();
  }
  // Around the file: a link in its place, modes that let others write.
  put_bytes(good);
  ASSERT_EQ(::chmod(path().c_str(), 0622), 0);
  EXPECT_EQ(refusal(), "it is not this user's alone (owner or mode)");
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  ASSERT_EQ(::rename(path().c_str(), (top_ + "/elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((top_ + "/elsewhere").c_str(), path().c_str()), 0);
  EXPECT_EQ(refusal(), "it is a symbolic link");
  ASSERT_EQ(::unlink(path().c_str()), 0);
  EXPECT_EQ(refusal(), "");  // none yet
  ASSERT_EQ(::chmod(cache_dir_.c_str(), 0777), 0);
  EXPECT_EQ(refusal(), "its directory is not this user's alone");
  EXPECT_NE(write_cache_file(cache_dir_, cache_file_name("/t"), good), "");
}

}  // namespace
}  // namespace kelvane::mcp
