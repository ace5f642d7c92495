// sortfile FILE [RUNS]: the forward transform alone over FILE's blocks, in
// memory, one thread, as torvane -T1 sorts them: for each run, the seconds
// the sorts took, one line each. Each block is copied into place with the
// clock stopped, as in forward_bench, so that what is timed is the sort that
// a run of torvane cannot do without, in a buffer as torvane's (on huge
// pages where the system grants them).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "buffer.h"
#include "st4.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sortfile FILE [RUNS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<char> data(in ? static_cast<std::size_t>(in.tellg()) : 0);
  if (!in || !in.seekg(0) || !in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    std::fprintf(stderr, "sortfile: cannot read %s\n", argv[1]);
    return 1;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)> encoder(
      st4_encoder_create(ST4_BLOCK_SIZE), st4_encoder_free);
  const st4::Buffer<std::uint8_t> block = st4::allocateLarge<std::uint8_t>(ST4_BLOCK_SIZE);
  std::uint8_t tail[ST4_TAIL_SIZE];
  if (!encoder || !block) return 1;
  for (int r = 0; r < runs; ++r) {
    std::chrono::steady_clock::duration sorting{};
    for (std::size_t at = 0; at < data.size(); at += ST4_BLOCK_SIZE) {
      const std::size_t n = std::min<std::size_t>(ST4_BLOCK_SIZE, data.size() - at);
      std::memcpy(block.get(), data.data() + at, n);
      const auto start = std::chrono::steady_clock::now();
      // A block too short to sort goes out raw, and costs nothing.
      if (n >= ST4_MIN_BLOCK &&
          st4_encode_block(encoder.get(), block.get(), block.get(), static_cast<std::uint32_t>(n), tail) != ST4_OK)
        return 1;
      sorting += std::chrono::steady_clock::now() - start;
    }
    std::printf("%.6f\n", std::chrono::duration<double>(sorting).count());
  }
  return 0;
}
