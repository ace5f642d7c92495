// make_corpus DIR: writes the seed corpus of the fuzz targets into
// DIR/forward, DIR/roundtrip and DIR/inverse, replacing seeds of the same
// name. Seeds are the known example blocks and small blocks of every kind in
// tests/support.h; the inverse seeds are streams framed as torvane frames
// them, with capacities small enough for several blocks, and damaged copies.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "blocksort.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// The stream torvane would write if its block capacity were 2^k.
Bytes frame(const Bytes& input, unsigned k) {
  const std::size_t capacity = std::size_t{1} << k;
  Bytes stream{static_cast<std::uint8_t>(k)};
  if (!torvane::reserveSortBuffers(capacity)) std::abort();
  for (std::size_t at = 0; at < input.size(); at += capacity) {
    Bytes block(input.begin() + static_cast<std::ptrdiff_t>(at),
                input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + capacity)));
    if (block.size() >= torvane::minSortedBlock) {
      stream.insert(stream.end(), block.end() - torvane::tailLength, block.end());
      torvane::transformblock(block.data(), block.size(), nullptr);
    }
    stream.insert(stream.end(), block.begin(), block.end());
  }
  return stream;
}

Bytes flipped(Bytes stream, std::size_t at) {
  stream.at(at) ^= 0x10;
  return stream;
}

Bytes prefixed(std::uint8_t first, const Bytes& rest) {
  Bytes input{first};
  input.insert(input.end(), rest.begin(), rest.end());
  return input;
}

void put(const fs::path& dir, const std::string& name, const Bytes& data) {
  fs::create_directories(dir);
  writeFile((dir / name).string(), data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  const Bytes abracadabra = bytes("abracadabra");
  const Bytes text = makeBlock(Kind::text, 2000, 1);
  const Bytes binary = makeBlock(Kind::binary, 2000, 2);
  const Bytes runs = makeBlock(Kind::runs, 2000, 3);
  const Bytes random = makeBlock(Kind::random, 300, 4);

  const fs::path forward = root / "forward";
  put(forward, "abracadabra", abracadabra);
  put(forward, "contexts-wrap-around", {1, 2, 3, 4, 5});
  put(forward, "unsigned-context-bytes", {0x80, 0x00, 0x41, 0x42, 0x43});
  put(forward, "equal-bytes", Bytes(64, 'a'));
  put(forward, "two-symbols", bytes("abbaabababbbaaabbabaabbb"));
  put(forward, "text", text);
  put(forward, "binary", binary);
  put(forward, "runs", runs);
  put(forward, "random", random);

  // The first byte is the number of blocks less one.
  const fs::path roundtrip = root / "roundtrip";
  put(roundtrip, "abracadabra", prefixed(0, abracadabra));
  put(roundtrip, "text-3-blocks", prefixed(2, text));
  put(roundtrip, "binary-4-blocks", prefixed(3, binary));
  put(roundtrip, "runs-2-blocks", prefixed(1, runs));
  put(roundtrip, "random", prefixed(0, random));
  put(roundtrip, "short-last-block", prefixed(3, makeBlock(Kind::text, 25, 5)));

  const fs::path inverse = root / "inverse";
  const Bytes textStream = frame(text, 8);
  put(inverse, "abracadabra", frame(abracadabra, 4));
  put(inverse, "text-8-blocks", textStream);
  put(inverse, "binary-4-blocks", frame(binary, 9));
  put(inverse, "runs-16-blocks", frame(runs, 7));
  put(inverse, "random", frame(random, 9));
  put(inverse, "equal-bytes", frame(Bytes(40, 0), 5));
  put(inverse, "short-final-block", frame(makeBlock(Kind::text, 11, 6), 3));
  put(inverse, "header-only", {21});
  put(inverse, "one-byte-capacity", frame(bytes("x"), 0));
  put(inverse, "one-byte-blocks", {0, 'a', 'a', 'a', 'a', 'a', 'b', 'b', 'b', 'b', 'b'});
  put(inverse, "truncated-payload", Bytes(textStream.begin(), textStream.end() - 10));
  put(inverse, "flipped-payload-byte", flipped(textStream, 1 + 4 + 100));
  put(inverse, "flipped-tail-byte", flipped(textStream, 1 + 1));
  put(inverse, "header-too-small", prefixed(7, Bytes(textStream.begin() + 1, textStream.end())));
  put(inverse, "header-too-large", prefixed(31, Bytes(textStream.begin() + 1, textStream.end())));
  return 0;
}
