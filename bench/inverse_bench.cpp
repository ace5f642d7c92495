// Inverse core against libdivsufsort's inverse BWT on the same deterministic
// blocks; each side inverts its own transform of the block, made in setup.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "blocksort.h"
#include "invert.h"
#include "support.h"

#ifdef HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace {

const std::pair<Kind, const char*> kinds[] = {
    {Kind::text, "text"}, {Kind::binary, "binary"}, {Kind::runs, "runs"}, {Kind::random, "random"}};

const Bytes& data(Kind kind) {
  static std::map<Kind, Bytes> cache;
  auto [it, fresh] = cache.try_emplace(kind);
  if (fresh) it->second = makeBlock(kind, torvane::blockSize, 1);
  return it->second;
}

void inverse(benchmark::State& state, Kind kind) {
  const Bytes& input = data(kind);
  const auto n = static_cast<std::uint32_t>(input.size());
  // The tail, read little-endian, is the context of position 0.
  const std::uint32_t ctx0 = std::uint32_t{input[n - 1]} << 24 | std::uint32_t{input[n - 2]} << 16 |
                             std::uint32_t{input[n - 3]} << 8 | input[n - 4];
  Bytes payload = input;
  if (!torvane::reserveSortBuffers(n) || !mellick::reserveBlockBuffers(n)) {
    state.SkipWithError("out of memory");
    return;
  }
  torvane::transformblock(payload.data(), n, nullptr);
  Bytes out(n);
  mellick::invertblock(payload.data(), n, ctx0, out.data(), nullptr);
  if (out != input) {
    state.SkipWithError("the inverse does not give the block back");
    return;
  }
  for (auto _ : state) {
    mellick::invertblock(payload.data(), n, ctx0, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void inverseBwtBaseline(benchmark::State& state, Kind kind) {
#ifdef HAVE_DIVSUFSORT
  const Bytes& input = data(kind);
  const auto n = static_cast<saidx_t>(input.size());
  Bytes bwt(input.size()), out(input.size());
  std::vector<saidx_t> work(input.size());
  const saidx_t primary = divbwt(input.data(), bwt.data(), work.data(), n);
  if (primary < 0 || inverse_bw_transform(bwt.data(), out.data(), work.data(), n, primary) != 0 ||
      out != input) {
    state.SkipWithError("libdivsufsort does not give the block back");
    return;
  }
  for (auto _ : state) {
    inverse_bw_transform(bwt.data(), out.data(), work.data(), n, primary);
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
    benchmark::RegisterBenchmark(("mellick/" + k).c_str(), inverse, kind)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("inverse_bw_transform/" + k).c_str(), inverseBwtBaseline, kind)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
