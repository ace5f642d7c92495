/* Round-trips a file through the block API of libst4: every block of up to
   ST4_BLOCK_SIZE bytes goes through st4_encode_block and st4_decode_block and
   must come back unchanged. Framed as torvane frames them, the blocks make
   the file's stream, which -o writes to a file and which is compared with
   TORVANE_STREAM when that is given (a file that torvane wrote from INPUT).

   usage: roundtrip [-o STREAM] INPUT [TORVANE_STREAM]
   Exit status: 0 every block came back (and the streams agree), 1 a block
   or the stream differs, 2 a usage, file or memory failure. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <st4.h>

/* Where the stream goes: a file to write, a file to compare it with. */
struct sink {
  FILE* out;
  FILE* expected;
  int differs;
};

/* Appends n bytes to the stream; -1 when the output file fails. */
static int emit(struct sink* s, const uint8_t* bytes, size_t n) {
  uint8_t chunk[4096];
  if (s->out && fwrite(bytes, 1, n, s->out) != n) return -1;
  while (s->expected && !s->differs && n > 0) {
    const size_t part = n < sizeof chunk ? n : sizeof chunk;
    if (fread(chunk, 1, part, s->expected) != part ||
        memcmp(chunk, bytes, part) != 0)
      s->differs = 1;
    bytes += part;
    n -= part;
  }
  return 0;
}

/* The header byte: the smallest k with 2^k >= the first block's length. */
static uint8_t header_byte(size_t first) {
  uint8_t k = 0;
  while (((size_t)1 << k) < first) k++;
  return k;
}

static int fail(const char* name, const char* what) {
  fprintf(stderr, "roundtrip: %s: %s\n", name, what);
  return 2;
}

int main(int argc, char** argv) {
  const char *in_name, *out_name = NULL, *expected_name = NULL;
  struct sink sink = {NULL, NULL, 0};
  uint8_t *block, *payload, *back, tail[ST4_TAIL_SIZE];
  st4_encoder* encoder;
  st4_decoder* decoder;
  FILE* in;
  unsigned long long blocks = 0, bytes = 0, stream_bytes = 0;
  int mismatch = 0, argi = 1;
  size_t n;

  if (argi + 1 < argc && strcmp(argv[argi], "-o") == 0) {
    out_name = argv[argi + 1];
    argi += 2;
  }
  if (argi >= argc || argc > argi + 2) {
    fputs("usage: roundtrip [-o STREAM] INPUT [TORVANE_STREAM]\n", stderr);
    return 2;
  }
  in_name = argv[argi];
  if (argi + 1 < argc) expected_name = argv[argi + 1];

  if (!(in = fopen(in_name, "rb"))) return fail(in_name, strerror(errno));
  if (expected_name && !(sink.expected = fopen(expected_name, "rb")))
    return fail(expected_name, strerror(errno));
  if (out_name && !(sink.out = fopen(out_name, "wb")))
    return fail(out_name, strerror(errno));

  /* One encoder and one decoder serve every block: all their memory is
     taken here, at the largest block size. */
  block = malloc(ST4_BLOCK_SIZE);
  payload = malloc(ST4_BLOCK_SIZE);
  back = malloc(ST4_BLOCK_SIZE);
  encoder = st4_encoder_create(ST4_BLOCK_SIZE);
  decoder = st4_decoder_create(ST4_BLOCK_SIZE);
  if (!block || !payload || !back || !encoder || !decoder)
    return fail(in_name, "out of memory");

  /* Only the end of the input makes a block short, and a short block is
     the last of the stream. */
  while ((n = fread(block, 1, ST4_BLOCK_SIZE, in)) > 0) {
    int failed = 0;
    if (blocks == 0) {
      const uint8_t k = header_byte(n);
      failed |= emit(&sink, &k, 1);
      stream_bytes += 1;
    }
    if (n < ST4_MIN_BLOCK) {
      failed |= emit(&sink, block, n);
      stream_bytes += n;
    } else {
      const uint32_t n32 = (uint32_t)n;
      int status = st4_encode_block(encoder, block, payload, n32, tail);
      if (status == ST4_OK)
        status = st4_decode_block(decoder, payload, tail, back, n32);
      if (status != ST4_OK || memcmp(back, block, n) != 0) {
        fprintf(stderr, "roundtrip: %s: block %llu does not come back: %s\n",
                in_name, blocks,
                status != ST4_OK ? st4_strerror(status) : "other bytes");
        mismatch = 1;
      }
      failed |= emit(&sink, tail, ST4_TAIL_SIZE);
      failed |= emit(&sink, payload, n);
      stream_bytes += ST4_TAIL_SIZE + n;
    }
    if (failed) return fail(out_name, strerror(errno));
    blocks++;
    bytes += n;
    if (n < ST4_BLOCK_SIZE) break;
  }
  if (ferror(in)) return fail(in_name, "read error");
  if (sink.out && fclose(sink.out) != 0) return fail(out_name, strerror(errno));
  if (sink.expected && !sink.differs && fgetc(sink.expected) != EOF)
    sink.differs = 1;
  if (sink.differs) {
    fprintf(stderr, "roundtrip: %s: not the stream of %s\n", expected_name,
            in_name);
    mismatch = 1;
  }

  printf("%s: %llu bytes in %llu block%s, a stream of %llu bytes, %s\n",
         in_name, bytes, blocks, blocks == 1 ? "" : "s", stream_bytes,
         mismatch ? "MISMATCH" : "every block restored");
  st4_encoder_free(encoder);
  st4_decoder_free(decoder);
  free(block);
  free(payload);
  free(back);
  fclose(in);
  if (sink.expected) fclose(sink.expected);
  return mismatch;
}
