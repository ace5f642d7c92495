// The checked form's checksum beside what it was chosen over, on 2 MiB
// blocks: XXH3-64 as the library compiles it in (st4::checksum), XXH3-64 of
// the shared libxxhash where it is installed, CRC32C with SSE4.2's crc32
// instruction, and CRC32C in portable code (slicing by 8). "hot" hashes one
// block over and over, from the cache; "cold" walks 256 MiB of blocks, from
// memory, as a worker meets a block that another thread gathered.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "data.h"
#include "framing.h"

#if defined(HAVE_LIBXXHASH)
// Declared by hand, with C linkage so that the name matches the library's symbol; the linker does
// not check the parameter types.
extern "C" std::uint64_t XXH3_64bits_withSeed(const void* data, std::size_t n, std::uint64_t seed);
#endif

namespace {

constexpr std::size_t block = st4::blockSize;
constexpr std::size_t coldBytes = std::size_t{256} << 20;

#if defined(__x86_64__)
// The target attribute allows the crc32 instructions in this function alone, so it must run only
// after the CPU check made at registration.
__attribute__((target("sse4.2"))) std::uint64_t crc32cInstruction(const std::uint8_t* p,
                                                                  std::size_t n) {
  std::uint64_t crc = 0xFFFFFFFF;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  // Takes the last 0 to 7 bytes one at a time.
  for (; n > 0; --n) crc = _mm_crc32_u8(static_cast<std::uint32_t>(crc), *p++);
  return crc ^ 0xFFFFFFFF;
}
#endif

// table[t][i] is what byte i leaves in the CRC once t zero bytes have followed it, so eight
// lookups can stand for eight bytewise steps.
struct Slices {
  std::uint32_t table[8][256];
  Slices() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // The low bit goes first: i = 128 shifts down to 1 in seven steps, and the eighth makes it
      // 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = c & 1 ? c >> 1 ^ 0x82F63B78u : c >> 1;
      table[0][i] = c;
    }
    for (int t = 1; t < 8; ++t)
      for (int i = 0; i < 256; ++i)
        table[t][i] = table[t - 1][i] >> 8 ^ table[0][table[t - 1][i] & 0xFF];
  }
};

std::uint64_t crc32cPortable(const std::uint8_t* p, std::size_t n) {
  static const Slices s;
  std::uint32_t crc = 0xFFFFFFFF;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The running CRC overlaps the first four bytes of the word, which a little-endian load puts
    // in the low half.
    w ^= crc;
    // The first byte still has seven behind it and so uses table[7]; the last has none and uses
    // table[0].
    crc = s.table[7][w & 0xFF] ^ s.table[6][w >> 8 & 0xFF] ^ s.table[5][w >> 16 & 0xFF] ^
          s.table[4][w >> 24 & 0xFF] ^ s.table[3][w >> 32 & 0xFF] ^ s.table[2][w >> 40 & 0xFF] ^
          s.table[1][w >> 48 & 0xFF] ^ s.table[0][w >> 56];
  }
  for (; n > 0; --n) crc = crc >> 8 ^ s.table[0][(crc ^ *p++) & 0xFF];
  return crc ^ 0xFFFFFFFF;
}

const Bytes& data() {
  // Built once, on the first call; hot and cold both call it ahead of their timed loops, so the
  // building is not measured.
  static const Bytes bytes = [] {
    Bytes all;
    for (std::uint32_t b = 0; all.size() < coldBytes; ++b) {
      const Bytes one = makeBlock(Kind::binary, block, b);
      all.insert(all.end(), one.begin(), one.end());
    }
    return all;
  }();
  return bytes;
}

template <typename Hash>
void hot(benchmark::State& state, Hash hash) {
  const std::uint8_t* const p = data().data();
  for (auto _ : state) benchmark::DoNotOptimize(hash(p, block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

template <typename Hash>
void cold(benchmark::State& state, Hash hash) {
  const Bytes& all = data();
  std::size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash(all.data() + at, block));
    // Steps through 128 blocks of 2 MiB, then wraps to the first, so a block comes round again
    // only after the other 127.
    at = (at + block) % all.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void registerBoth(const char* name, std::uint64_t (*hash)(const std::uint8_t*, std::size_t)) {
  benchmark::RegisterBenchmark((std::string(name) + "/hot").c_str(),
                               [hash](benchmark::State& s) { hot(s, hash); });
  benchmark::RegisterBenchmark((std::string(name) + "/cold").c_str(),
                               [hash](benchmark::State& s) { cold(s, hash); });
}

// Initialising this constant registers the benchmarks before main runs them.
const bool registered = [] {
  registerBoth("xxh3_compiled_in",
               [](const std::uint8_t* p, std::size_t n) { return st4::checksum(p, n, 1); });
#if defined(HAVE_LIBXXHASH)
  registerBoth("xxh3_libxxhash_so", [](const std::uint8_t* p, std::size_t n) {
    return XXH3_64bits_withSeed(p, n, 1);
  });
#endif
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2")) registerBoth("crc32c_instruction", crc32cInstruction);
#endif
  registerBoth("crc32c_portable", crc32cPortable);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
