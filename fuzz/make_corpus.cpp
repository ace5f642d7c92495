// make_corpus DIR: writes the seed corpus of the fuzz targets into
// DIR/forward, DIR/roundtrip, DIR/inverse, DIR/stream, DIR/checked and (seeds
// of the checked form) DIR/pieces, replacing seeds of the same name. Seeds are
// the known example blocks and small blocks of every kind in support/data.h;
// the inverse seeds are streams framed as torvane frames them, with
// capacities small enough for several blocks, and damaged copies; the stream
// seeds are streams st4_encode writes, in both forms, and damaged copies.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "st4.h"
#include "data.h"

namespace {

namespace fs = std::filesystem;

// The stream torvane would write if its block capacity were 2^k.
Bytes frame(const Bytes& input, unsigned k) {
  const std::size_t capacity = std::size_t{1} << k;
  Bytes stream{static_cast<std::uint8_t>(k)};
  const std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)> encoder(
      st4_encoder_create(static_cast<std::uint32_t>(capacity)), st4_encoder_free);
  if (!encoder) std::abort();
  for (std::size_t at = 0; at < input.size(); at += capacity) {
    // The block is a copy because the encoder overwrites it in place; the last one takes whatever
    // is left, so 2000 bytes at k = 8 give seven blocks of 256 and one of 208.
    Bytes block(input.begin() + static_cast<std::ptrdiff_t>(at),
                input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + capacity)));
    // A block below ST4_MIN_BLOCK gets no tail and goes out raw, so with k = 0 the input "x"
    // becomes just the bytes 0 and 'x'.
    if (block.size() >= ST4_MIN_BLOCK) {
      std::uint8_t tail[ST4_TAIL_SIZE];
      if (st4_encode_block(encoder.get(), block.data(), block.data(),
                           static_cast<std::uint32_t>(block.size()), tail) != ST4_OK)
        std::abort();
      stream.insert(stream.end(), tail, tail + ST4_TAIL_SIZE);
    }
    stream.insert(stream.end(), block.begin(), block.end());
  }
  return stream;
}

// The stream of input as torvane writes it, or torvane -C.
Bytes encode(const Bytes& input, unsigned flags = 0) {
  Bytes stream(st4_encode2_bound(input.size(), flags));
  std::size_t written = 0;
  if (st4_encode2(input.data(), input.size(), stream.data(), stream.size(), &written, 1, flags) !=
      ST4_OK)
    std::abort();
  stream.resize(written);
  return stream;
}

Bytes encodeChecked(const Bytes& input) { return encode(input, ST4_FLAG_CHECKED); }

// Takes the first stream by value and returns the longer copy. The second keeps its own header
// byte, which lands in the middle of the result.
Bytes appended(Bytes stream, const Bytes& more) {
  stream.insert(stream.end(), more.begin(), more.end());
  return stream;
}

// Inverts one bit of a copy, so the same good stream can serve for several damaged seeds. An
// offset past the end throws rather than writing outside the stream.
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
  // Longer than the blocks the forward core sorts byte by byte, so that the
  // replays reach its pair sort as well.
  const Bytes longText = makeBlock(Kind::text, 9000, 7);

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
  put(forward, "text-pair-sort", longText);

  // The first byte is the number of blocks less one.
  const fs::path roundtrip = root / "roundtrip";
  put(roundtrip, "abracadabra", prefixed(0, abracadabra));
  put(roundtrip, "text-3-blocks", prefixed(2, text));
  put(roundtrip, "binary-4-blocks", prefixed(3, binary));
  put(roundtrip, "runs-2-blocks", prefixed(1, runs));
  put(roundtrip, "random", prefixed(0, random));
  put(roundtrip, "text-pair-sort", prefixed(0, longText));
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

  // Every stream this short is of one block; longer ones take the same paths.
  const fs::path stream = root / "stream";
  const Bytes textBody = encode(text);
  const Bytes body(textBody.begin() + 1, textBody.end());
  put(stream, "empty", {});
  put(stream, "abracadabra", encode(abracadabra));
  put(stream, "five-bytes", encode({1, 2, 3, 4, 5}));
  put(stream, "raw-block", encode(bytes("abc")));
  put(stream, "raw-one-byte", encode(bytes("x")));
  put(stream, "text", textBody);
  put(stream, "binary", encode(binary));
  put(stream, "runs", encode(runs));
  put(stream, "random", encode(random));
  put(stream, "header-only", {21});
  put(stream, "header-too-large", prefixed(22, body));
  put(stream, "header-one-too-large", prefixed(static_cast<std::uint8_t>(textBody[0] + 1), body));
  put(stream, "header-too-small", prefixed(7, body));
  put(stream, "truncated-payload", Bytes(textBody.begin(), textBody.end() - 10));
  put(stream, "flipped-payload-byte", flipped(textBody, 1 + 4 + 100));
  put(stream, "flipped-tail-byte", flipped(textBody, 1 + 1));
  put(stream, "record-shorter-than-five", {1, 'a', 'b', 'c', 'd', 'x', 'y'});
  put(stream, "block-after-short-block",
      appended(encode(bytes("sixteen bytes...")), encode(bytes("more bytes"))));
  put(stream, "not-cyclic", {3, 'a', 'a', 'b', 'b', 'b', 'a', 'b', 'b', 'a', 'b'});
  put(stream, "payload-of-no-block", {3, 'a', 'a', 'a', 'a', 'b', 'a', 'a', 'a', 'a', 'b', 'b'});
  const Bytes checkedText = encodeChecked(text);
  put(stream, "checked-empty", encodeChecked({}));
  put(stream, "checked-abracadabra", encodeChecked(abracadabra));
  put(stream, "checked-raw-block", encodeChecked(bytes("abc")));
  put(stream, "checked-text", checkedText);
  put(stream, "checked-twice", appended(checkedText, encodeChecked(abracadabra)));
  put(stream, "checked-truncated", Bytes(checkedText.begin(), checkedText.end() - 10));
  put(stream, "checked-flipped-payload-byte", flipped(checkedText, 6 + 8 + 100));
  put(stream, "checked-flipped-checksum", flipped(checkedText, checkedText.size() - 30));
  put(stream, "checked-trailing-garbage", appended(checkedText, bytes("x")));
  put(stream, "checked-plain-after", appended(checkedText, encode(abracadabra)));

  // The first byte is a cut (bit 0) and the threads (bit 1), the next two the
  // place, the fourth the new value.
  const fs::path checked = root / "checked";
  put(checked, "abracadabra-change", appended({0, 0, 20, 'x'}, abracadabra));
  put(checked, "abracadabra-cut", appended({1, 0, 20, 0}, abracadabra));
  put(checked, "empty-change-end-record", appended({0, 0, 30, 1}, {}));
  put(checked, "text-change-length", appended({2, 0, 7, 0}, text));
  put(checked, "raw-block-cut", appended({1, 0, 9, 0}, bytes("ab")));
  put(checked, "magic-change", appended({0, 0, 0, 0x15}, runs));

  // Encoding in the checked form (bit 2), in pieces.
  const fs::path pieces = root / "pieces";
  put(pieces, "checked-abracadabra", appended({0x05, 0x12, 0x34}, abracadabra));
  put(pieces, "checked-text-threads", appended({0x07, 0x56, 0x78}, text));
  put(pieces, "checked-empty", {0x05, 0x00, 0x01});
  return 0;
}
