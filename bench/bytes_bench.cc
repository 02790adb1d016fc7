// Throughput of the byte searches, per instruction-set version, against glibc memchr and
// simple loops. Sizes: one cache-resident buffer and one larger than L2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/bytes.h"

namespace {

using kelvane::platform::ByteSearchLevel;

// The benchmarks here share this one string, and it is refilled only when the requested size
// changes. A call with another size rewrites the contents and may move them, so each benchmark
// fetches its reference once, before timing, and holds it only for that run. There is no lock, so
// the runs must stay single-threaded.
std::string& buffer(size_t size) {
  static std::string b;
  if (b.size() != size) b.assign(size, 'a');  // the sought bytes never occur
  return b;
}

template <ByteSearchLevel L>
void BM_FindByte(benchmark::State& state) {
  // The support check has to come before the function table is fetched and used. A level the
  // machine can't run ends here as a skipped row with an error, and its timing loop is not
  // entered.
  if (!kelvane::platform::byte_search_supported(L)) return state.SkipWithError("unsupported");
  const std::string& b = buffer(static_cast<size_t>(state.range(0)));
  const auto& f = kelvane::platform::byte_search_functions(L);
  // The newline is absent, so each call scans the buffer to its end. DoNotOptimize keeps the
  // compiler from dropping a search whose result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(f.find_byte(b.data(), b.data() + b.size(), '\n'));
  // Bytes are iterations times buffer size, which is exact because no search stops early: 1000
  // iterations over 65536 bytes report 65,536,000.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FindByte_Memchr(benchmark::State& state) {
  const std::string& b = buffer(static_cast<size_t>(state.range(0)));
  // Same buffer and same byte as BM_FindByte, so the two rates compare directly.
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(b.data(), '\n', b.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <ByteSearchLevel L>
void BM_FindEither(benchmark::State& state) {
  if (!kelvane::platform::byte_search_supported(L)) return state.SkipWithError("unsupported");
  const std::string& b = buffer(static_cast<size_t>(state.range(0)));
  const auto& f = kelvane::platform::byte_search_functions(L);
  for (auto _ : state) {
    // Neither byte is in the buffer, so both comparisons fail at each position and the full length
    // is read.
    benchmark::DoNotOptimize(f.find_either_byte(b.data(), b.data() + b.size(), 'z', 'Z'));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Baseline: the straightforward loop as the compiler optimises it.
void BM_FindEither_Loop(benchmark::State& state) {
  const std::string& b = buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // With no match, hit ends up as the one-past-the-end pointer. It is only handed to
    // DoNotOptimize and must not be dereferenced.
    const char* hit =
        std::find_if(b.data(), b.data() + b.size(), [](char c) { return c == 'z' || c == 'Z'; });
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <ByteSearchLevel L>
void BM_Count(benchmark::State& state) {
  if (!kelvane::platform::byte_search_supported(L)) return state.SkipWithError("unsupported");
  const std::string& b = buffer(static_cast<size_t>(state.range(0)));
  const auto& f = kelvane::platform::byte_search_functions(L);
  // Unlike the find benchmarks, this one seeks the fill byte, so each position matches and the
  // result equals the buffer size, 65536 for the smaller one.
  for (auto _ : state) benchmark::DoNotOptimize(f.count_byte(b.data(), b.data() + b.size(), 'a'));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Baseline: std::count, which the compiler vectorises for the default target (SSE2).
void BM_Count_StdCount(benchmark::State& state) {
  const std::string& b = buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(std::count(b.begin(), b.end(), 'a'));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The text begins with Arg because it is pasted after "->" in the registrations below. The sizes
// come to 65536 and 4194304 bytes.
#define SIZES Arg(64 << 10)->Arg(4 << 20)

BENCHMARK(BM_FindByte_Memchr)->SIZES;
// The levels are registered whatever the machine, so the list of rows stays the same everywhere
// and unsupported ones appear as errors.
BENCHMARK(BM_FindByte<ByteSearchLevel::kScalar>)->SIZES;
BENCHMARK(BM_FindByte<ByteSearchLevel::kSse2>)->SIZES;
BENCHMARK(BM_FindByte<ByteSearchLevel::kAvx2>)->SIZES;
BENCHMARK(BM_FindByte<ByteSearchLevel::kNeon>)->SIZES;
BENCHMARK(BM_FindEither_Loop)->SIZES;
BENCHMARK(BM_FindEither<ByteSearchLevel::kScalar>)->SIZES;
BENCHMARK(BM_FindEither<ByteSearchLevel::kSse2>)->SIZES;
BENCHMARK(BM_FindEither<ByteSearchLevel::kAvx2>)->SIZES;
BENCHMARK(BM_FindEither<ByteSearchLevel::kNeon>)->SIZES;
BENCHMARK(BM_Count_StdCount)->SIZES;
BENCHMARK(BM_Count<ByteSearchLevel::kScalar>)->SIZES;
BENCHMARK(BM_Count<ByteSearchLevel::kSse2>)->SIZES;
BENCHMARK(BM_Count<ByteSearchLevel::kAvx2>)->SIZES;
BENCHMARK(BM_Count<ByteSearchLevel::kNeon>)->SIZES;

}  // namespace

BENCHMARK_MAIN();
