// The inverse block by block: st4_decode_block of one or more builds of
// libst4.so, loaded side by side, against libdivsufsort's inverse_bw_transform
// on the same 2 MiB blocks, the timings of all of them interleaved so that
// the machine's load falls on each alike.
//
//   inverse_blocks [--reps=N] LIB.so [LIB.so ...] -- FILE [FILE ...]
//
// Prints per block and per file the medians in MB/s (10^6 bytes), the ratio
// of each build to inverse_bw_transform and to the first build, the share of
// distinct contexts, and per file the slowest block against the median one.
#include <dlfcn.h>
#include <divsufsort.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "st4.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Bounds both the memory and the time spent on a file: its first 8 MiB at most.
constexpr std::size_t maxBlocks = 4;

// The calls taken from one build.
struct Build {
  std::string path;
  // The pointer types come from st4.h, while dlsym looks up names only, so each library loaded
  // must agree with this header.
  decltype(&st4_encoder_create) encoderCreate;
  decltype(&st4_encode_block) encode;
  decltype(&st4_decoder_create) decoderCreate;
  decltype(&st4_decode_block) decode;
  decltype(&st4_decoder_contexts) contexts;
  decltype(&st4_decoder_memory) memory;
  // Made by this build's own decoderCreate and passed only to its own calls; contexts reads from
  // it after a decode.
  st4_decoder* decoder;
};

template <typename F>
void take(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) {
    std::fprintf(stderr, "inverse_blocks: %s: %s\n", name, dlerror());
    std::exit(1);
  }
}

Build load(const std::string& path) {
  // RTLD_LOCAL keeps the equal names of several builds apart, and RTLD_NOW binds symbols here
  // instead of during a timed call. The handle is never closed, as the pointers taken from it
  // serve until exit.
  void* const lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "inverse_blocks: %s\n", dlerror());
    std::exit(1);
  }
  Build b{path, {}, {}, {}, {}, {}, {}, nullptr};
  take(lib, "st4_encoder_create", b.encoderCreate);
  take(lib, "st4_encode_block", b.encode);
  take(lib, "st4_decoder_create", b.decoderCreate);
  take(lib, "st4_decode_block", b.decode);
  take(lib, "st4_decoder_contexts", b.contexts);
  take(lib, "st4_decoder_memory", b.memory);
  b.decoder = b.decoderCreate(ST4_BLOCK_SIZE);
  if (!b.decoder) std::exit(2);
  return b;
}

// One input with both transforms of it: payload and tail feed every build, bwt and primary feed
// inverse_bw_transform.
struct Block {
  Bytes data, payload, bwt;
  std::uint8_t tail[ST4_TAIL_SIZE];
  saidx_t primary;
  double contextsPerByte;
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sorts its own copy, so the caller's order stays. Needs at least one value: nine give v[4], four
// give the mean of v[1] and v[2].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Does not return, so callers go on without an else.
void fail(const char* what, const std::string& where) {
  std::fprintf(stderr, "inverse_blocks: %s: %s\n", where.c_str(), what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 9;
  std::vector<Build> builds;
  std::vector<std::string> files;
  bool inFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // After "--" everything is a file, even a name that looks like an option; before it, whatever
    // is not --reps= is loaded at once as a library.
    if (inFiles) files.push_back(a);
    else if (a == "--") inFiles = true;
    else if (a.rfind("--reps=", 0) == 0) reps = std::atoi(a.c_str() + 7);
    else builds.push_back(load(a));
  }
  // atoi gives 0 for text that is no number, so that ends here too.
  if (builds.empty() || files.empty() || reps < 1) {
    std::fprintf(stderr, "usage: inverse_blocks [--reps=N] LIB.so... -- FILE...\n");
    return 5;
  }
  constexpr std::size_t workBytes = ST4_BLOCK_SIZE * sizeof(saidx_t);
  void* work = nullptr;
  // Scratch for both divbwt and inverse_bw_transform, aligned to 2 MiB so that huge pages can back
  // it; madvise is only a hint, and its result is not needed.
  if (posix_memalign(&work, std::size_t{2} << 20, workBytes) != 0) return 2;
  madvise(work, workBytes, MADV_HUGEPAGE);
  auto* const w = static_cast<saidx_t*>(work);
  // The first build alone encodes, so all builds invert the same payload and must share its
  // format.
  st4_encoder* const encoder = builds[0].encoderCreate(ST4_BLOCK_SIZE);
  if (!encoder) return 2;
  Bytes out(ST4_BLOCK_SIZE);

  for (const Build& b : builds) {
    const std::size_t bytes = b.memory(ST4_BLOCK_SIZE);
    std::printf("# %s: st4_decoder_memory(2 MiB) = %zu bytes (%.2f a byte)\n", b.path.c_str(),
                bytes, static_cast<double>(bytes) / ST4_BLOCK_SIZE);
  }
  std::printf("file\tblock\tctx/byte\tibwt\tibwt_best");
  for (std::size_t k = 0; k < builds.size(); ++k) std::printf("\tst4_%zu\tx_ibwt\tx_best", k);
  for (std::size_t k = 1; k < builds.size(); ++k) std::printf("\t%zu/0", k);
  std::printf("\n");

  // Methods 0 to builds.size() - 1 are the builds, and the last index is inverse_bw_transform.
  const std::size_t methods = builds.size() + 1;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<Block> blocks;
    for (std::size_t b = 0; b < maxBlocks; ++b) {
      Block k{};
      k.data.resize(ST4_BLOCK_SIZE);
      in.read(reinterpret_cast<char*>(k.data.data()), ST4_BLOCK_SIZE);
      // Only whole blocks count. A file that cannot be opened also reads nothing here and ends in
      // the empty check below.
      if (in.gcount() != static_cast<std::streamsize>(ST4_BLOCK_SIZE)) break;
      k.payload.resize(ST4_BLOCK_SIZE);
      k.bwt.resize(ST4_BLOCK_SIZE);
      if (builds[0].encode(encoder, k.data.data(), k.payload.data(), ST4_BLOCK_SIZE, k.tail) !=
          ST4_OK)
        fail("st4_encode_block failed", file);
      // Every build must restore the block before any timing, which is why the timed calls leave
      // their results unchecked.
      for (const Build& bd : builds) {
        if (bd.decode(bd.decoder, k.payload.data(), k.tail, out.data(), ST4_BLOCK_SIZE) != ST4_OK ||
            out != k.data)
          fail("st4_decode_block does not give the block back", bd.path);
        // Each build overwrites this, so the last one's count is printed.
        k.contextsPerByte = static_cast<double>(bd.contexts(bd.decoder)) / ST4_BLOCK_SIZE;
      }
      k.primary = divbwt(k.data.data(), k.bwt.data(), w, ST4_BLOCK_SIZE);
      if (k.primary < 0 ||
          inverse_bw_transform(k.bwt.data(), out.data(), w, ST4_BLOCK_SIZE, k.primary) != 0 ||
          out != k.data)
        fail("libdivsufsort does not give the block back", file);
      blocks.push_back(std::move(k));
    }
    if (blocks.empty()) fail("shorter than a block", file);
    // times[block][method][rep]
    std::vector<std::vector<std::vector<double>>> times(
        blocks.size(), std::vector<std::vector<double>>(methods));
    // Repetitions are the outer loop, so the runs of one block are spread over the whole
    // measurement.
    for (int r = 0; r < reps; ++r) {
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t m0 = 0; m0 < methods; ++m0) {
          // Rotates who goes first: with three methods the order is 0 1 2, then 1 2 0, then 2 0 1,
          // so no method keeps the same predecessor's place in the round.
          const std::size_t m = (m0 + static_cast<std::size_t>(r)) % methods;
          const Block& k = blocks[b];
          const auto start = std::chrono::steady_clock::now();
          if (m == builds.size()) {
            inverse_bw_transform(k.bwt.data(), out.data(), w, ST4_BLOCK_SIZE, k.primary);
          } else {
            builds[m].decode(builds[m].decoder, k.payload.data(), k.tail, out.data(),
                             ST4_BLOCK_SIZE);
          }
          times[b][m].push_back(seconds(std::chrono::steady_clock::now() - start));
        }
      }
    }
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    const std::string name = file.substr(file.find_last_of('/') + 1);
    std::vector<double> fileTime(methods, 0.0);
    double fileBest = 0;
    // best: inverse_bw_transform's fastest run, against which the medians of
    // the builds are also set, as its runs vary far more than theirs.
    auto row = [&](const std::string& label, double ctx, std::size_t count,
                   const std::vector<double>& t, double best) {
      // One block is 2.097152 MB, and four are 8.388608.
      const double mb = ST4_BLOCK_SIZE / 1e6 * static_cast<double>(count);
      std::printf("%s\t%s\t%.3f\t%.1f\t%.1f", name.c_str(), label.c_str(), ctx,
                  mb / t[builds.size()], mb / best);
      // Baseline time over build time, so above 1 the build is faster: 10 ms against 5 ms prints
      // 2.00.
      for (std::size_t k = 0; k < builds.size(); ++k)
        std::printf("\t%.1f\t%.2f\t%.2f", mb / t[k], t[builds.size()] / t[k], best / t[k]);
      for (std::size_t k = 1; k < builds.size(); ++k) std::printf("\t%.2f", t[0] / t[k]);
      std::printf("\n");
    };
    double ctxAll = 0;
    std::vector<std::vector<double>> blockTimes(builds.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      std::vector<double> t(methods);
      for (std::size_t m = 0; m < methods; ++m) {
        t[m] = median(times[b][m]);
        // The file's time is the sum of its block medians, not the median of whole passes.
        fileTime[m] += t[m];
      }
      for (std::size_t k = 0; k < builds.size(); ++k) blockTimes[k].push_back(t[k]);
      const std::vector<double>& ibwt = times[b][builds.size()];
      const double best = *std::min_element(ibwt.begin(), ibwt.end());
      // Likewise a sum, of fastest runs that may come from different repetitions.
      fileBest += best;
      ctxAll += blocks[b].contextsPerByte;
      row(std::to_string(b), blocks[b].contextsPerByte, 1, t, best);
    }
    // A plain mean is enough for the contexts, as all blocks have the same length.
    row("all", ctxAll / static_cast<double>(blocks.size()), blocks.size(), fileTime, fileBest);
    for (std::size_t k = 0; k < builds.size(); ++k) {
      // Block medians of 4, 4, 5 and 8 ms give 8 / 4.5 = 1.78; a single block gives 1.00.
      const double slowest = *std::max_element(blockTimes[k].begin(), blockTimes[k].end());
      std::printf("# %s st4_%zu: slowest block / median block %.2f\n", name.c_str(), k,
                  slowest / median(blockTimes[k]));
    }
    // Shows each file's rows as soon as they are done, even through a pipe.
    std::fflush(stdout);
  }
  return 0;
}
