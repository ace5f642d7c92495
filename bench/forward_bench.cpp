// Forward transform against libdivsufsort's BWT on the same blocks: the real
// files of the corpus, then the generated kinds. Run with
// --benchmark_repetitions and median aggregates; bench/ratios.py turns the
// medians into side-by-side ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "samples.h"
#include "st4.h"

#ifdef HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace {

constexpr std::size_t streamBlocks = 32;  // 64 MiB: the linearity check

using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;

// In place, as torvane sorts, so each block is copied in first with the clock
// stopped: on runs the copy would be a tenth of the time.
void forward(benchmark::State& state, const SampleOf& sampleOf) {
  const Sample& s = sampleOf();
  const Encoder encoder(st4_encoder_create(ST4_BLOCK_SIZE), st4_encoder_free);
  if (!encoder) {
    state.SkipWithError("out of memory");
    return;
  }
  Bytes block(ST4_BLOCK_SIZE);
  std::uint8_t tail[ST4_TAIL_SIZE];
  const auto sortAll = [&] {
    std::size_t at = 0;
    for (const std::uint32_t n : s.sizes) {
      state.PauseTiming();
      std::memcpy(block.data(), s.data.data() + at, n);
      state.ResumeTiming();
      if (st4_encode_block(encoder.get(), block.data(), block.data(), n, tail) != ST4_OK)
        return false;
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      at += n;
    }
    return true;
  };
  for (auto _ : state) {
    if (!sortAll()) {
      state.SkipWithError("st4_encode_block failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.data.size()));
}

void divbwtBaseline(benchmark::State& state, const SampleOf& sampleOf) {
#ifdef HAVE_DIVSUFSORT
  const Sample& s = sampleOf();
  Bytes out(ST4_BLOCK_SIZE);
  std::vector<saidx_t> work(ST4_BLOCK_SIZE);
  const auto sortAll = [&] {
    std::size_t at = 0;
    for (const std::uint32_t n : s.sizes) {
      if (divbwt(s.data.data() + at, out.data(), work.data(), static_cast<saidx_t>(n)) < 0)
        return false;
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      at += n;
    }
    return true;
  };
  for (auto _ : state) {
    if (!sortAll()) {
      state.SkipWithError("divbwt failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.data.size()));
#else
  (void)sampleOf;
  state.SkipWithError("built without libdivsufsort (Debian: libdivsufsort-dev)");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = corpusDir(argc, argv);
  const std::vector<Sample> corpus = loadCorpus(dir);
  const std::vector<Sample> blocks = splitBlocks(corpus);
  registerTables(dir, corpus, blocks, {{"torvane", forward}, {"divbwt", divbwtBaseline}});
  for (const auto& [kind, name] : kinds) {
    const SampleOf of = [k = kind, n = name]() -> const Sample& { return made(k, n, streamBlocks); };
    benchmark::RegisterBenchmark((std::string("torvane64MiB/kind/") + name).c_str(), forward, of)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
