// Inverse transform against libdivsufsort's inverse BWT on the same blocks:
// the real files of the corpus, then the generated kinds. Each side inverts
// its own transform of the blocks, made once per input and checked to restore
// them before anything is timed.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "samples.h"
#include "st4.h"

#ifdef HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace {

using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;
using Decoder = std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)>;
using Tail = std::array<std::uint8_t, ST4_TAIL_SIZE>;

// The payloads and tails of a sample's blocks, or why there are none.
struct Encoded {
  Bytes payload;
  std::vector<Tail> tails;
  double contextsPerByte = 0;
  std::string error;
};

const Encoded& encoded(const Sample& s) {
  static std::map<const Sample*, Encoded> cache;
  auto [it, fresh] = cache.try_emplace(&s);
  Encoded& e = it->second;
  if (!fresh) return e;
  const Encoder encoder(st4_encoder_create(ST4_BLOCK_SIZE), st4_encoder_free);
  const Decoder decoder(st4_decoder_create(ST4_BLOCK_SIZE), st4_decoder_free);
  if (!encoder || !decoder) {
    e.error = "out of memory";
    return e;
  }
  e.payload.resize(s.data.size());
  Bytes out(ST4_BLOCK_SIZE);
  std::size_t at = 0, contexts = 0;
  for (const std::uint32_t n : s.sizes) {
    Tail& tail = e.tails.emplace_back();
    if (st4_encode_block(encoder.get(), s.data.data() + at, e.payload.data() + at, n,
                         tail.data()) != ST4_OK ||
        st4_decode_block(decoder.get(), e.payload.data() + at, tail.data(), out.data(), n) !=
            ST4_OK ||
        !std::equal(out.begin(), out.begin() + n, s.data.begin() + static_cast<std::ptrdiff_t>(at))) {
      e.error = "st4_decode_block does not give the block back";
      return e;
    }
    contexts += st4_decoder_contexts(decoder.get());
    at += n;
  }
  e.contextsPerByte = static_cast<double>(contexts) / static_cast<double>(s.data.size());
  return e;
}

void inverse(benchmark::State& state, const SampleOf& sampleOf) {
  const Sample& s = sampleOf();
  const Encoded& e = encoded(s);
  const Decoder decoder(st4_decoder_create(ST4_BLOCK_SIZE), st4_decoder_free);
  if (!e.error.empty() || !decoder) {
    state.SkipWithError(decoder ? e.error.c_str() : "out of memory");
    return;
  }
  Bytes out(ST4_BLOCK_SIZE);
  const auto invertAll = [&] {
    std::size_t at = 0;
    for (std::size_t b = 0; b < s.sizes.size(); ++b) {
      const std::uint32_t n = s.sizes[b];
      if (st4_decode_block(decoder.get(), e.payload.data() + at, e.tails[b].data(), out.data(),
                           n) != ST4_OK)
        return false;
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      at += n;
    }
    return true;
  };
  for (auto _ : state) {
    if (!invertAll()) {
      state.SkipWithError("st4_decode_block failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.data.size()));
  // Distinct contexts per byte: near 1 the walk follows pieces of one-row
  // contexts, near 0 it hands out rows of shared contexts.
  state.counters["contexts_per_byte"] = e.contextsPerByte;
}

#ifdef HAVE_DIVSUFSORT
struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Work = std::unique_ptr<saidx_t[], Free>;

// libdivsufsort's work array, on huge pages where the system grants them, as
// st4_decoder_create places the decoder's: both inverses walk at random over
// megabytes, where 4 KiB pages would add a TLB miss to most steps and make the
// comparison one of page sizes.
Work hugeWork() {
  constexpr std::size_t bytes = ST4_BLOCK_SIZE * sizeof(saidx_t);
  void* p = nullptr;
  if (posix_memalign(&p, std::size_t{2} << 20, bytes) != 0) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return Work(static_cast<saidx_t*>(p));
}

// libdivsufsort's BWT of a sample's blocks with their primary indexes.
struct Bwt {
  Bytes bwt;
  std::vector<saidx_t> primary;
  std::string error;
};

const Bwt& transformed(const Sample& s) {
  static std::map<const Sample*, Bwt> cache;
  auto [it, fresh] = cache.try_emplace(&s);
  Bwt& t = it->second;
  if (!fresh) return t;
  t.bwt.resize(s.data.size());
  Bytes out(ST4_BLOCK_SIZE);
  std::vector<saidx_t> work(ST4_BLOCK_SIZE);
  std::size_t at = 0;
  for (const std::uint32_t n : s.sizes) {
    const auto length = static_cast<saidx_t>(n);
    const saidx_t primary = divbwt(s.data.data() + at, t.bwt.data() + at, work.data(), length);
    if (primary < 0 ||
        inverse_bw_transform(t.bwt.data() + at, out.data(), work.data(), length, primary) != 0 ||
        !std::equal(out.begin(), out.begin() + n, s.data.begin() + static_cast<std::ptrdiff_t>(at))) {
      t.error = "libdivsufsort does not give the block back";
      return t;
    }
    t.primary.push_back(primary);
    at += n;
  }
  return t;
}
#endif

void inverseBwtBaseline(benchmark::State& state, const SampleOf& sampleOf) {
#ifdef HAVE_DIVSUFSORT
  const Sample& s = sampleOf();
  const Bwt& t = transformed(s);
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  const Work work = hugeWork();
  if (!work) {
    state.SkipWithError("out of memory");
    return;
  }
  Bytes out(ST4_BLOCK_SIZE);
  const auto invertAll = [&] {
    std::size_t at = 0;
    for (std::size_t b = 0; b < s.sizes.size(); ++b) {
      const auto n = static_cast<saidx_t>(s.sizes[b]);
      if (inverse_bw_transform(t.bwt.data() + at, out.data(), work.get(), n, t.primary[b]) != 0)
        return false;
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      at += s.sizes[b];
    }
    return true;
  };
  for (auto _ : state) {
    if (!invertAll()) {
      state.SkipWithError("inverse_bw_transform failed");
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
  registerTables(dir, corpus, blocks, {{"mellick", inverse}, {"inverse_bw_transform", inverseBwtBaseline}});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
