// What a block coder after each transform starts from: the order-0 entropy,
// in bits per byte, of each 2 MiB block of a file as it is, after
// move-to-front of its ST4 payload, and after move-to-front of libdivsufsort's
// BWT of the same block.
//
//   entropy FILE...
//
// Prints one tab-separated line per block and one per file (block "all", the
// blocks' entropies weighted by their lengths), under a header line. The tail
// of a sorted block (4 bytes) and the BWT's primary index are left out: they
// cost the same few bytes a block either way.
#include <divsufsort.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "st4.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;

// Bits that an order-0 model of the block's own byte counts spends on it.
double bits(const std::uint8_t* p, std::size_t n) {
  std::array<std::size_t, 256> count{};
  for (std::size_t i = 0; i < n; ++i) ++count[p[i]];
  double total = 0;
  for (const std::size_t c : count)
    if (c) total += static_cast<double>(c) * std::log2(static_cast<double>(n) / static_cast<double>(c));
  return total;
}

// Move-to-front in place, the list starting as 0..255.
void moveToFront(std::uint8_t* p, std::size_t n) {
  std::array<std::uint8_t, 256> list;
  std::iota(list.begin(), list.end(), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = p[i];
    std::uint8_t at = 0;
    while (list[at] != c) ++at;
    for (std::uint8_t k = at; k > 0; --k) list[k] = list[k - 1];
    list[0] = c;
    p[i] = at;
  }
}

struct Bits {
  double input = 0, st4 = 0, bwt = 0;
};

void print(const char* file, const char* block, std::size_t n, const Bits& b) {
  const double d = static_cast<double>(n);
  std::printf("%s\t%s\t%zu\t%.4f\t%.4f\t%.4f\n", file, block, n, b.input / d, b.st4 / d, b.bwt / d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: entropy FILE...\n");
    return 5;
  }
  const Encoder encoder(st4_encoder_create(ST4_BLOCK_SIZE), st4_encoder_free);
  Bytes block(ST4_BLOCK_SIZE), st4(ST4_BLOCK_SIZE), bwt(ST4_BLOCK_SIZE);
  std::vector<saidx_t> work(ST4_BLOCK_SIZE);
  if (!encoder) {
    std::fprintf(stderr, "entropy: out of memory\n");
    return 1;
  }
  std::printf("file\tblock\tbytes\tinput\tst4_mtf\tbwt_mtf\n");
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "entropy: %s: cannot open\n", argv[a]);
      return 3;
    }
    Bits file;
    std::size_t total = 0;
    for (int k = 0;; ++k) {
      in.read(reinterpret_cast<char*>(block.data()), ST4_BLOCK_SIZE);
      const auto n = static_cast<std::uint32_t>(in.gcount());
      if (n < ST4_MIN_BLOCK) break;
      std::uint8_t tail[ST4_TAIL_SIZE];
      if (st4_encode_block(encoder.get(), block.data(), st4.data(), n, tail) != ST4_OK ||
          divbwt(block.data(), bwt.data(), work.data(), static_cast<saidx_t>(n)) < 0) {
        std::fprintf(stderr, "entropy: %s: a transform failed on block %d\n", argv[a], k);
        return 1;
      }
      moveToFront(st4.data(), n);
      moveToFront(bwt.data(), n);
      const Bits b{bits(block.data(), n), bits(st4.data(), n), bits(bwt.data(), n)};
      print(argv[a], std::to_string(k).c_str(), n, b);
      file.input += b.input;
      file.st4 += b.st4;
      file.bwt += b.bwt;
      total += n;
    }
    if (total) print(argv[a], "all", total, file);
  }
  return 0;
}
