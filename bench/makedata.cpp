// makedata KIND BYTES [SEED]: writes BYTES of the benchmark data KIND (text,
// binary, runs, random) to stdout, made 2 MiB at a time so that any length
// streams in constant memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data.h"

int main(int argc, char** argv) {
  const char* const names[] = {"text", "binary", "runs", "random"};
  const Kind kinds[] = {Kind::text, Kind::binary, Kind::runs, Kind::random};
  if (argc < 3) {
    std::fprintf(stderr, "usage: makedata text|binary|runs|random BYTES [SEED]\n");
    return 2;
  }
  int which = -1;
  for (int k = 0; k < 4; ++k)
    if (std::strcmp(argv[1], names[k]) == 0) which = k;
  if (which < 0) {
    std::fprintf(stderr, "makedata: unknown kind %s\n", argv[1]);
    return 2;
  }
  std::size_t left = std::strtoull(argv[2], nullptr, 10);
  auto seed = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
  constexpr std::size_t chunk = 2097152;
  while (left > 0) {
    const std::size_t size = left < chunk ? left : chunk;
    const Bytes data = makeBlock(kinds[which], size, seed++);
    if (std::fwrite(data.data(), 1, size, stdout) != size) return 1;
    left -= size;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
