// Forward core against libdivsufsort's BWT on the same deterministic blocks.
// Run with --benchmark_repetitions and median aggregates; bench/ratios.py
// turns the medians into side-by-side ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "blocksort.h"
#include "support.h"

#ifdef HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace {

constexpr std::size_t streamBlocks = 32;  // 64 MiB: the linearity check

const std::pair<Kind, const char*> kinds[] = {
    {Kind::text, "text"}, {Kind::binary, "binary"}, {Kind::runs, "runs"}, {Kind::random, "random"}};

// One data set per kind and length, made on first use so that a filtered run
// does not pay for the others.
const Bytes& data(Kind kind, std::size_t size) {
  static std::map<std::pair<Kind, std::size_t>, Bytes> cache;
  auto [it, fresh] = cache.try_emplace({kind, size});
  if (fresh) it->second = makeBlock(kind, size, 1);
  return it->second;
}

// Sorting is in place, so each block is copied in first, with the clock
// stopped: on runs the copy would be a tenth of the time.
void forward(benchmark::State& state, Kind kind, std::size_t blocks) {
  const Bytes& input = data(kind, blocks * torvane::blockSize);
  if (!torvane::reserveSortBuffers(torvane::blockSize)) {
    state.SkipWithError("out of memory");
    return;
  }
  Bytes block(torvane::blockSize);
  for (auto _ : state) {
    for (std::size_t b = 0; b < blocks; ++b) {
      state.PauseTiming();
      std::memcpy(block.data(), input.data() + b * torvane::blockSize, torvane::blockSize);
      state.ResumeTiming();
      torvane::transformblock(block.data(), torvane::blockSize, nullptr);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void divbwtBaseline(benchmark::State& state, Kind kind) {
#ifdef HAVE_DIVSUFSORT
  const Bytes& input = data(kind, torvane::blockSize);
  const auto n = static_cast<saidx_t>(input.size());
  Bytes out(input.size());
  std::vector<saidx_t> work(input.size());
  for (auto _ : state) {
    if (divbwt(input.data(), out.data(), work.data(), n) < 0) {
      state.SkipWithError("divbwt failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
#else
  (void)kind;
  state.SkipWithError("built without libdivsufsort (Debian: libdivsufsort-dev)");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [kind, name] : kinds) {
    const std::string k = name;
    benchmark::RegisterBenchmark(("torvane/" + k).c_str(), forward, kind, std::size_t{1})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("divbwt/" + k).c_str(), divbwtBaseline, kind)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("torvane64MiB/" + k).c_str(), forward, kind, streamBlocks)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
