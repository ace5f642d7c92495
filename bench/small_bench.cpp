// Small blocks against 2 MiB blocks of the same bytes: st4_encode_block and
// st4_decode_block on 1,200-byte blocks, with a context made for them and
// with one made for 2 MiB, beside the whole 2 MiB block; then st4_encode and
// st4_decode of 1,200-byte inputs. The small entries take the consecutive
// 1,200-byte slices of the 2 MiB block in turn, one a call, so that every
// entry of an input sees the same bytes and bytes_per_second compares the
// cost per byte directly. Last, the two shapes of the forward sort side by
// side at lengths around the one where it changes from one to the other.
// bench/small_ratios.py prints the ratios.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blocksort.h"
#include "samples.h"
#include "st4.h"

namespace {

constexpr std::uint32_t smallBlock = 1200;

// Corpus files of four kinds: prose, a tar of source, an executable, and
// compressed data (a context of its own at nearly every position).
const char* const files[] = {"kjv.txt", "cxx-headers.tar", "cc1plus", "gxx-data.tar.xz"};

using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;
using Decoder = std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)>;
using Tail = std::array<std::uint8_t, ST4_TAIL_SIZE>;

// One input: its 2 MiB block, and for the block and each of its small slices
// the payload and tail and, for the slices, the whole-buffer stream.
struct Input {
  std::string name;
  Bytes block, payload, slicePayloads;
  Tail tail{};
  std::vector<Tail> sliceTails;
  std::vector<Bytes> streams;
  std::size_t slices = 0;
  std::string error;
};

bool encodeOne(std::uint32_t capacity, const std::uint8_t* src, std::uint8_t* dst,
               std::uint32_t n, Tail& tail) {
  const Encoder e(st4_encoder_create(capacity), st4_encoder_free);
  const Decoder d(st4_decoder_create(capacity), st4_decoder_free);
  Bytes back(n);
  return e && d && st4_encode_block(e.get(), src, dst, n, tail.data()) == ST4_OK &&
         st4_decode_block(d.get(), dst, tail.data(), back.data(), n) == ST4_OK &&
         std::equal(back.begin(), back.end(), src);
}

// Everything the timed loops read, made and checked to round-trip first.
Input prepare(std::string name, Bytes block) {
  Input in;
  in.name = std::move(name);
  in.block = std::move(block);
  in.payload.resize(ST4_BLOCK_SIZE);
  if (!encodeOne(ST4_BLOCK_SIZE, in.block.data(), in.payload.data(), ST4_BLOCK_SIZE, in.tail)) {
    in.error = "the 2 MiB block does not round-trip";
    return in;
  }
  in.slices = ST4_BLOCK_SIZE / smallBlock;
  in.slicePayloads.resize(in.slices * smallBlock);
  in.sliceTails.resize(in.slices);
  for (std::size_t k = 0; k < in.slices; ++k) {
    const std::uint8_t* const src = in.block.data() + k * smallBlock;
    if (!encodeOne(smallBlock, src, in.slicePayloads.data() + k * smallBlock, smallBlock,
                   in.sliceTails[k])) {
      in.error = "a small slice does not round-trip";
      return in;
    }
    Bytes stream(st4_encode_bound(smallBlock));
    std::size_t size = 0;
    if (st4_encode(src, smallBlock, stream.data(), stream.size(), &size, 1) != ST4_OK) {
      in.error = "st4_encode failed";
      return in;
    }
    stream.resize(size);
    in.streams.push_back(std::move(stream));
  }
  return in;
}

// The first 2 MiB block of each of the files that the corpus has, then the
// makeBlock kinds text and runs: runs is where the byte sort gains least on
// the pair sort, which counts a run in one step.
std::vector<Input> inputs(const std::string& dir) {
  std::vector<Input> all;
  for (const Sample& s : loadCorpus(dir))
    for (const char* f : files)
      if (s.name == f && s.sizes.front() == ST4_BLOCK_SIZE)
        all.push_back(prepare(s.name, prefix(s.data, ST4_BLOCK_SIZE)));
  all.push_back(prepare("kind-text", makeBlock(Kind::text, ST4_BLOCK_SIZE, 1)));
  all.push_back(prepare("kind-runs", makeBlock(Kind::runs, ST4_BLOCK_SIZE, 1)));
  return all;
}

bool usable(benchmark::State& state, const Input& in) {
  if (!in.error.empty()) state.SkipWithError(in.error.c_str());
  return in.error.empty();
}

void encodeBlock(benchmark::State& state, const Input& in, std::uint32_t n,
                 std::uint32_t capacity) {
  if (!usable(state, in)) return;
  const Encoder encoder(st4_encoder_create(capacity), st4_encoder_free);
  if (!encoder) return state.SkipWithError("out of memory");
  Bytes out(n);
  Tail tail;
  const std::size_t slices = ST4_BLOCK_SIZE / n;
  std::size_t k = 0;
  for (auto _ : state) {
    if (st4_encode_block(encoder.get(), in.block.data() + k * n, out.data(), n, tail.data()) !=
        ST4_OK)
      return state.SkipWithError("st4_encode_block failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++k == slices) k = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void decodeBlock(benchmark::State& state, const Input& in, std::uint32_t n,
                 std::uint32_t capacity) {
  if (!usable(state, in)) return;
  const Decoder decoder(st4_decoder_create(capacity), st4_decoder_free);
  if (!decoder) return state.SkipWithError("out of memory");
  Bytes out(n);
  const bool whole = n == ST4_BLOCK_SIZE;
  const std::size_t slices = whole ? 1 : in.slices;
  std::size_t k = 0;
  for (auto _ : state) {
    const std::uint8_t* const payload = whole ? in.payload.data() : in.slicePayloads.data() + k * n;
    const Tail& tail = whole ? in.tail : in.sliceTails[k];
    if (st4_decode_block(decoder.get(), payload, tail.data(), out.data(), n) != ST4_OK)
      return state.SkipWithError("st4_decode_block failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++k == slices) k = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void encodeWhole(benchmark::State& state, const Input& in) {
  if (!usable(state, in)) return;
  Bytes out(st4_encode_bound(smallBlock));
  std::size_t k = 0, size = 0;
  for (auto _ : state) {
    if (st4_encode(in.block.data() + k * smallBlock, smallBlock, out.data(), out.size(), &size,
                   1) != ST4_OK)
      return state.SkipWithError("st4_encode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++k == in.slices) k = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * smallBlock));
}

void decodeWhole(benchmark::State& state, const Input& in) {
  if (!usable(state, in)) return;
  Bytes out(smallBlock);
  std::size_t k = 0, size = 0;
  for (auto _ : state) {
    const Bytes& stream = in.streams[k];
    if (st4_decode(stream.data(), stream.size(), out.data(), out.size(), &size, 1) != ST4_OK)
      return state.SkipWithError("st4_decode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++k == in.slices) k = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * smallBlock));
}

// One stream, reset before each 1,200-byte input: what a caller that codes
// many small inputs pays once the stream's set-up is behind it.
void codeReset(benchmark::State& state, const Input& in, bool encode) {
  if (!usable(state, in)) return;
  st4_stream* const stream = encode ? st4_encode_stream_create(1) : st4_decode_stream_create(1);
  if (!stream) return state.SkipWithError("out of memory");
  Bytes out(st4_encode_bound(smallBlock));
  std::size_t k = 0;
  for (auto _ : state) {
    st4_stream_reset(stream);
    const Bytes& stream_in = in.streams[k];
    st4_in_buffer src = encode ? st4_in_buffer{in.block.data() + k * smallBlock, smallBlock, 0}
                               : st4_in_buffer{stream_in.data(), stream_in.size(), 0};
    st4_out_buffer dst = {out.data(), out.size(), 0};
    int result;
    do result = st4_stream_code(stream, &dst, &src, ST4_END);
    while (result == ST4_OK);
    if (result != ST4_DONE) {
      st4_stream_free(stream);
      return state.SkipWithError("st4_stream_code failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++k == in.slices) k = 0;
  }
  st4_stream_free(stream);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * smallBlock));
}

using Shape = void (*)(st4::forward::SortContext&, const std::uint8_t*, std::uint8_t*,
                       std::size_t);

// One shape of the forward sort alone on the consecutive n-byte slices of
// the block.
void sortShape(benchmark::State& state, const Input& in, Shape shape, std::uint32_t n) {
  if (!usable(state, in)) return;
  st4::forward::SortContext c;
  const bool pairs = shape == &st4::forward::sortByPairs;
  if (!st4::forward::reserve(c, pairs ? std::max<std::size_t>(n, st4::forward::minPairSort) : n))
    return state.SkipWithError("out of memory");
  Bytes out(n);
  const std::size_t slices = ST4_BLOCK_SIZE / n;
  std::size_t k = 0;
  for (auto _ : state) {
    shape(c, in.block.data() + k * n, out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (++k == slices) k = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Input> all = inputs(corpusDir(argc, argv));
  const std::string small = std::to_string(smallBlock);
  // NAME/INPUT/n:N/capacity:C; the whole-buffer calls make their own contexts.
  const std::pair<std::uint32_t, std::uint32_t> shapes[] = {
      {smallBlock, smallBlock}, {smallBlock, ST4_BLOCK_SIZE}, {ST4_BLOCK_SIZE, ST4_BLOCK_SIZE}};
  for (const Input& in : all) {
    for (const auto& [n, capacity] : shapes) {
      const std::string shape = "/n:" + std::to_string(n) + "/capacity:" + std::to_string(capacity);
      const benchmark::TimeUnit unit = n == smallBlock ? benchmark::kMicrosecond
                                                       : benchmark::kMillisecond;
      benchmark::RegisterBenchmark(("encode_block/" + in.name + shape).c_str(), encodeBlock, in, n,
                                   capacity)
          ->Unit(unit);
      benchmark::RegisterBenchmark(("decode_block/" + in.name + shape).c_str(), decodeBlock, in, n,
                                   capacity)
          ->Unit(unit);
    }
    benchmark::RegisterBenchmark(("encode/" + in.name + "/n:" + small).c_str(), encodeWhole, in)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("decode/" + in.name + "/n:" + small).c_str(), decodeWhole, in)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("reset_encode/" + in.name + "/n:" + small).c_str(), codeReset,
                                 in, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("reset_decode/" + in.name + "/n:" + small).c_str(), codeReset,
                                 in, false)
        ->Unit(benchmark::kMicrosecond);
  }
  const std::pair<const char*, Shape> sorts[] = {{"bytes", st4::forward::sortByBytes},
                                                 {"pairs", st4::forward::sortByPairs}};
  for (const Input& in : all)
    for (const std::uint32_t n : {1200u, 4096u, 6144u, 8192u, 10240u, 12288u, 16384u})
      for (const auto& [name, shape] : sorts)
        benchmark::RegisterBenchmark(
            ("shape/" + in.name + "/" + name + "/n:" + std::to_string(n)).c_str(), sortShape, in,
            shape, n)
            ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
