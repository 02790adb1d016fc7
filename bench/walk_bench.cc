// The walk's per-entry costs over the relative paths of /usr/include: the compiled override
// globs (built-in list plus source-tree ignore patterns) against the entry decision with the
// same patterns; and whole walks of /usr/include, sequential and parallel, with target "path"
// and an empty pattern.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "candidate_step.h"
#include "disk_walk.h"
#include "ignore_rules.h"
#include "platform/glob.h"
#include "walker.h"

namespace {

// The path listing and both walks start from this one root, so the figures depend on what is
// installed there and compare only between runs on the same tree.
const char* const kRoot = "/usr/include";

// The list is built on the first call and kept for the life of the process. Both per-entry
// benchmarks fetch it before their timed loop, so listing the tree is not measured and both see
// the same paths in the same order.
const std::vector<std::string>& rel_paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code passed, a root that cannot be opened gives the end iterator instead of
    // throwing, and the list stays empty.
    for (auto it = std::filesystem::recursive_directory_iterator(kRoot, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A failed step ends the listing and keeps the paths gathered so far.
      if (ec) break;
      // An entry /usr/include/sys/stat.h is stored as "sys/stat.h".
      out.push_back(std::filesystem::relative(it->path(), kRoot).string());
    }
    return out;
  }();
  return paths;
}

// Patterns in the style of a large C project's ignore file.
const std::vector<std::string> kPatterns = {".*",
                                            "*.a",
                                            "*.asn1.[ch]",
                                            "*.bin",
                                            "*.c.[012]*.*",
                                            "*.dtb",
                                            "*.elf",
                                            "*.gz",
                                            "*.ko",
                                            "*.mod.c",
                                            "*.o",
                                            "*.o.*",
                                            "*.patch",
                                            "*.so",
                                            "*.so.dbg",
                                            "*.tar",
                                            "*.xz",
                                            "Module.symvers",
                                            "modules.order",
                                            "/vmlinux",
                                            "/System.map",
                                            "/include/config",
                                            "/include/config/**",
                                            "/arch/*/include/generated",
                                            "/arch/*/include/generated/**",
                                            "patches-*",
                                            "cscope.*",
                                            "tags",
                                            "TAGS",
                                            "/#*#",
                                            "sphinx_*",
                                            "sphinx_*/**",
                                            "GPATH"};

void BM_OverrideDecide(benchmark::State& state) {
  const auto& paths = rel_paths();
  // Compiled once outside the timed loop, so that only matching is measured. The result holds
  // either the globs or an error, and std::get throws on the error. The reference below points
  // into this object, which must outlive the loop.
  auto built =
      kelvane::platform::OverrideGlobs::build(kelvane::build_override_list({}, {}, kPatterns));
  const auto& globs = std::get<kelvane::platform::OverrideGlobs>(built);
  for (auto _ : state) {
    size_t kept = 0;
    // Each kept path adds 1. The false means that every entry, directories included, is decided as
    // a file.
    for (const std::string& p : paths) kept += globs.keeps(p, false);
    // Using the count keeps the compiler from dropping the loop as dead work.
    benchmark::DoNotOptimize(kept);
  }
  // One item is one path: 100 iterations over 5000 paths count as 500000 items, which makes the
  // rate comparable with the other per-entry benchmark.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_OverrideDecide);

void BM_EntryDecision(benchmark::State& state) {
  const auto& paths = rel_paths();
  const std::vector<std::string> none;
  for (auto _ : state) {
    size_t kept = 0;
    for (const std::string& p : paths) {
      // The call answers whether to ignore, so it is negated to count kept paths as the glob
      // benchmark does. The relative path serves as both path arguments, and the two other pattern
      // lists are empty.
      kept += !kelvane::should_ignore_path_with_common_rel(p, p, false, none, none, kPatterns);
    }
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_EntryDecision);

void walk(benchmark::State& state, bool parallel) {
  kelvane::Config config;
  config.target = "path";
  config.roots = {kRoot};
  // Made once and shared by all iterations. The settings take a pointer to its value, so it must
  // outlive every walk.
  auto matcher = kelvane::PathMatcher::create("", false, true);
  for (auto _ : state) {
    // Fresh for each iteration, so that one walk's files do not add to the next one's; making them
    // and the settings is part of the measured time.
    auto counters = std::make_shared<kelvane::SearchCounters>();
    auto collections = std::make_shared<kelvane::SearchCollections>();
    auto s = kelvane::make_search_settings(config, kRoot, nullptr, &matcher.value(), false,
                                           counters, collections, nullptr);
    if (parallel) {
      kelvane::walk_parallel_tree(config, kRoot, s);
    } else {
      kelvane::walk_small_tree(config, kRoot, s);
    }
    benchmark::DoNotOptimize(collections->files.size());
  }
}
// BENCHMARK registers a function that takes only the state, so these wrappers fix the flag.
void BM_SmallTreeWalk(benchmark::State& state) { walk(state, false); }
void BM_ParallelWalk(benchmark::State& state) { walk(state, true); }
BENCHMARK(BM_SmallTreeWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelWalk)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
