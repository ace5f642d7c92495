/* Streams standard input to standard output through libst4's streams in
   pieces: -e writes the ST4 stream of the input, as torvane does, and -d
   restores the input of a stream, as mellick does. It never holds more than
   one piece of input and one buffer of output of its own, and neither size
   divides the 2 MiB block: the stream cuts blocks at fixed lengths whatever
   the pieces, so any sizes give the same output.

   usage: stream -e|-d [-T N] [-v]
     -T N  threads, as st4_encode_stream_create takes them (default 1;
           0: automatic); the output is the same for every N
     -v    print what the stream reports of each block on standard error
   Exit status: 0 success, 1 a library error (a damaged stream, a block not
   cyclic, memory), 2 a usage or input/output error. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <st4.h>

static uint8_t piece[65521];  /* input, read with fread */
static uint8_t buffer[40000]; /* output, written with fwrite */

/* The block callback: it runs inside st4_stream_code, in this thread, once
   for each block before any of its output is handed back. Since the loop
   below writes out after every call, every earlier block is written by
   then. */
static void show(const st4_block_info* block, void* opaque) {
  (void)opaque;
  fprintf(stderr, "block %llu: %lu bytes, %s, %s, %lu contexts\n",
          (unsigned long long)block->index, (unsigned long)block->size,
          block->sorted ? "sorted" : "raw", st4_strerror(block->result),
          (unsigned long)block->contexts);
}

static int usage(void) {
  fputs("usage: stream -e|-d [-T N] [-v]\n", stderr);
  return 2;
}

static int io_error(const char* what) {
  fprintf(stderr, "stream: %s: %s\n", what, strerror(errno));
  return 2;
}

int main(int argc, char** argv) {
  int encode = -1, verbose = 0, threads = 1, end = 0, result, i;
  st4_stream* stream;

  for (i = 1; i < argc; i++) {
    if ((strcmp(argv[i], "-e") == 0 || strcmp(argv[i], "-d") == 0) && encode < 0) {
      encode = argv[i][1] == 'e';
    } else if (strcmp(argv[i], "-v") == 0) {
      verbose = 1;
    } else if (strcmp(argv[i], "-T") == 0 && i + 1 < argc) {
      char* rest;
      long n;
      errno = 0;
      n = strtol(argv[++i], &rest, 10);
      if (errno != 0 || rest == argv[i] || *rest != '\0' || n < 0 || n > INT_MAX)
        return usage();
      threads = (int)n;
    } else {
      return usage();
    }
  }
  if (encode < 0) return usage();

  /* The count is checked above, so NULL means that memory ran out. */
  stream = encode ? st4_encode_stream_create(threads) : st4_decode_stream_create(threads);
  if (!stream) {
    fprintf(stderr, "stream: %s\n", st4_strerror(ST4_ERROR_MEMORY));
    return 1;
  }
  if (verbose) st4_stream_set_callback(stream, show, NULL);

  /* The loop of st4.h. Each call takes what it can of the piece and hands
     back what output is ready; the input ends with the first short read,
     from then on every call gives ST4_END. fread blocks until a piece is
     read, so there is never a wait for input during which the blocks the
     workers have done could go out with ST4_FLUSH. */
  {
    st4_in_buffer in = {piece, 0, 0};
    st4_out_buffer out = {buffer, sizeof buffer, 0};
    do {
      if (in.pos == in.size && !end) {
        in.size = fread(piece, 1, sizeof piece, stdin);
        in.pos = 0;
        if (ferror(stdin)) {
          st4_stream_free(stream);
          return io_error("standard input");
        }
        end = in.size < sizeof piece;
      }
      out.pos = 0;
      result = st4_stream_code(stream, &out, &in, end ? ST4_END : ST4_RUN);
      /* A negative result hands back no output, so this writes only good
         blocks: those before a damaged one are all out. */
      if (out.pos > 0 && fwrite(buffer, 1, out.pos, stdout) != out.pos) {
        st4_stream_free(stream);
        return io_error("standard output");
      }
    } while (result == ST4_OK);
  }
  st4_stream_free(stream);

  if (fflush(stdout) != 0) return io_error("standard output");
  /* ST4_DONE: the whole stream is out. ST4_NOT_CYCLIC: every block was
     written, but one or more were damaged. Negative: an error. */
  if (result != ST4_DONE) {
    fprintf(stderr, "stream: %s\n", st4_strerror(result));
    return 1;
  }
  return 0;
}
