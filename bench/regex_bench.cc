// Regex content search over a kernel-like corpus: our searcher (literal prefilter or relaxed
// whole-buffer program, then exact per-line counting) against RE2 scanning the same files with
// the pattern compiled directly.
//
// Corpus: the C sources of /work/corpus/linux-6.1 when present, else those under /usr/include,
// in path order, up to KELVANE_BENCH_CORPUS_MB megabytes (default 48). Files above 5 MiB are
// left out, as the tool never reads them.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models.h"
#include "regex_search.h"

namespace {

namespace fs = std::filesystem;

// Files stay separate because both benchmarks search them one at a time. The byte total must equal
// the sum of their sizes, since throughput is computed from it.
struct Corpus {
  std::vector<std::string> files;
  size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    size_t limit_mb = 48;
    // The value is read as a decimal number of megabytes, and text that doesn't start with a
    // number makes std::stoul throw. The default of 48 becomes 50,331,648 bytes after the shift.
    if (const char* env = std::getenv("KELVANE_BENCH_CORPUS_MB")) limit_mb = std::stoul(env);
    const size_t limit = limit_mb << 20;
    fs::path root = "/work/corpus/linux-6.1";
    if (!fs::exists(root)) root = "/usr/include";
    std::vector<fs::path> paths;
    for (auto it =
             fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      std::error_code ec;
      if (!it->is_regular_file(ec)) continue;
      const std::string ext = it->path().extension().string();
      // Headers count only under the fallback root, where C sources are scarce. In the kernel tree
      // just the .c files are taken.
      if (ext == ".c" || (root == "/usr/include" && ext == ".h")) paths.push_back(it->path());
    }
    // Directory iteration order is unspecified. Sorting before the size cut makes the same tree
    // and limit select the same files on each run.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
      // The total is checked before a file is read, so the last one may carry it past the limit.
      // Files over kMaxFileSize are passed over without adding to it.
      if (out.bytes >= limit) break;
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      // An empty file sets the failbit on ss, which is harmless here: str() still returns an empty
      // string and the file is kept with zero bytes.
      ss << in.rdbuf();
      std::string data = ss.str();
      if (data.size() > kelvane::kMaxFileSize) continue;
      out.bytes += data.size();
      out.files.push_back(std::move(data));
    }
    return out;
  }();
  return c;
}

const char* const kPatterns[] = {"PM_RESUME",     "[A-Z]+_SUSPEND", "\\w+_resume",
                                 "(?i)pm_resume", "\\bstatic\\b",   "[A-Z]{4,}\\d"};

void BM_Ours(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  state.SetLabel(pattern);
  // Compilation happens before the timing loop, so its cost is not in the result. The corpus is
  // loaded only once the pattern is known to compile.
  auto matcher = kelvane::RegexLineMatcher::create(pattern, true);
  if (!matcher.ok()) {
    state.SkipWithError(matcher.error().c_str());
    return;
  }
  const Corpus& c = corpus();
  kelvane::CandidateFile candidate;
  candidate.rel_path = "f";
  uint64_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const std::string& f : c.files) {
      auto o = kelvane::search_regex_file_count_only(candidate, f, matcher.value());
      // An outcome that holds no Matched adds nothing to the sum.
      if (const auto* m = std::get_if<kelvane::Matched>(&o)) matches += m->file.count;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_Re2Scan(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  state.SetLabel(pattern);
  RE2::Options options;
  // Raises RE2's memory budget to 64 MiB (67,108,864 bytes). Logging is turned off because a
  // compile error is reported through SkipWithError below.
  options.set_max_mem(int64_t{64} << 20);
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) {
    state.SkipWithError(re.error().c_str());
    return;
  }
  const Corpus& c = corpus();
  uint64_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const std::string& f : c.files) {
      re2::StringPiece text(f), m;
      size_t pos = 0;
      // pos may equal the file size, which lets a pattern that accepts the empty string match once
      // at the very end. Group 0 alone is requested, as only the match's bounds are needed.
      while (pos <= f.size() && re.Match(text, pos, f.size(), RE2::UNANCHORED, &m, 1)) {
        ++matches;
        const size_t end = static_cast<size_t>(m.data() - f.data()) + m.size();
        // A non-empty match from 10 to 14 resumes at 14. An empty one at 10 resumes at 11, as
        // otherwise the same match would be found forever.
        pos = m.empty() ? end + 1 : end;
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// Both ranges are inclusive and cover the six entries of kPatterns, which is indexed unchecked, so
// a change to that array means changing both lines.
BENCHMARK(BM_Ours)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Re2Scan)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
