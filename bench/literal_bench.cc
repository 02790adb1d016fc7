// Literal search over a large source-like buffer (the C headers under /usr/include,
// concatenated up to 32 MiB): the pair-filtered find, the rare-byte loop it replaces, and
// glibc memmem, for rare and common needles in both case modes, plus the count-only searcher.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "literal.h"

namespace {

// The text is built on the first call and kept for the life of the process. Callers fetch it
// before their timing loop, so reading the disk is not measured.
const std::string& corpus() {
  static const std::string text = [] {
    std::string out;
    // 32u << 20 is 33,554,432 bytes. The limit is tested before a file is added and files are
    // appended whole, so the text can pass it by part of the last file.
    constexpr size_t kLimit = 32u << 20;
    std::error_code ec;
    // Directory order is unspecified and the paths are not sorted, so which headers make the cut
    // may differ between machines. Compare match counts within one setup only.
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
         it != std::filesystem::recursive_directory_iterator() && out.size() < kLimit;
         it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->path().extension() != ".h") continue;
      std::ifstream in(it->path(), std::ios::binary);
      // Stream-buffer iterators copy raw bytes without skipping whitespace. No separator is put
      // between files, so a match can straddle two of them.
      out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return text;
}

// Needles: absent with rare letters, rare but present, and very common.
const char* const kNeedles[] = {"kelvane_zq_absent", "XkbGetKeyboard", "return", "int"};

// Folds ASCII letters only, whatever the locale: 'X' (0x58) becomes 'x' (0x78), while underscores
// and bytes above 0x7F stay as they are.
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c += 0x20;
  }
  return s;
}

// Counts non-overlapping matches with the matcher's find (or the rare-byte loop).
template <bool kRareByteLoop>
void BM_Literal(benchmark::State& state) {
  const std::string& text = corpus();
  const bool sensitive = state.range(1) != 0;
  std::string needle = kNeedles[state.range(0)];
  // An insensitive matcher is given a needle that is already lower case, so "XkbGetKeyboard" goes
  // in as "xkbgetkeyboard".
  if (!sensitive) needle = lowered(needle);
  const kelvane::LiteralMatcher m = kelvane::LiteralMatcher::create(needle, sensitive);
  uint64_t count = 0;
  for (auto _ : state) {
    // Reset on each pass, so the "matches" counter shows the hits of one pass over the text and
    // not a total that grows with the iteration count.
    count = 0;
    size_t pos = 0;
    // The template flag picks the search at compile time. Resuming after the whole needle keeps
    // matches from overlapping: a hit for "return" at 100 continues at 106. An empty needle would
    // never advance, so kNeedles must not hold one.
    while (auto hit = kRareByteLoop ? m.find_by_rare_byte(text, pos) : m.find(text, pos)) {
      ++count;
      pos = *hit + needle.size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetLabel(needle + (sensitive ? " (sensitive)" : " (insensitive)"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// memmem compares bytes exactly, so this baseline has no insensitive variant and its rows compare
// with the sensitive ones of BM_Literal.
void BM_Memmem(benchmark::State& state) {
  const std::string& text = corpus();
  const std::string needle = kNeedles[state.range(0)];
  uint64_t count = 0;
  for (auto _ : state) {
    count = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    // A hit lies wholly inside the text, so p never passes end and the subtraction can't go
    // negative.
    while (const void* hit =
               memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size())) {
      ++count;
      p = static_cast<const char*>(hit) + needle.size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetLabel(needle);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_CountOnly(benchmark::State& state) {
  const std::string& text = corpus();
  const bool sensitive = state.range(1) != 0;
  std::string needle = kNeedles[state.range(0)];
  if (!sensitive) needle = lowered(needle);
  // The matcher and the candidate are set up once, outside the loop, so only the search itself is
  // timed.
  const kelvane::LiteralMatcher m = kelvane::LiteralMatcher::create(needle, sensitive);
  kelvane::CandidateFile candidate;
  candidate.rel_path = "corpus.h";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvane::search_file_count_only(candidate, text, m));
  }
  state.SetLabel(needle + (sensitive ? " (sensitive)" : " (insensitive)"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void needle_args(benchmark::internal::Benchmark* b) {
  // The first number indexes kNeedles without a bounds check, so the 4 must follow that array's
  // length. With both case modes this gives eight runs.
  for (int n = 0; n < 4; ++n) {
    for (int sensitive : {1, 0}) b->Args({n, sensitive});
  }
}

// DenseRange includes both ends, so 0 to 3 covers the four needles. Only one argument is passed,
// and BM_Memmem reads only that one.
BENCHMARK(BM_Memmem)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Literal<false>)->Apply(needle_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Literal<true>)->Apply(needle_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountOnly)->Apply(needle_args)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
