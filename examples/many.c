/* Transforms many files with one stream: each FILE is written to FILE.st4,
   the stream torvane writes for it. The stream is set up once, with its
   thread count as a parameter, and reset between files, so that its
   workers, contexts and buffers serve every file: a file of a few bytes
   then costs what its block costs, not a stream's set-up. Pieces and room
   have the sizes that st4.h advises.

   usage: many [-T N] FILE...
     -T N  threads (default 1; 0: automatic); the output is the same for
           every N
   Exit status: 0 success, 1 a library error, 2 a usage or input/output
   error. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <st4.h>

static int fail(const char* name, const char* what) {
  fprintf(stderr, "many: %s: %s\n", name, what);
  return 2;
}

/* Codes the file at path into path.st4 on stream, reset for it. */
static int code_file(st4_stream* stream, const char* path, uint8_t* piece, uint8_t* room) {
  const size_t piece_size = st4_stream_in_size(), room_size = st4_stream_out_size();
  char* name = malloc(strlen(path) + sizeof ".st4");
  FILE *in, *out;
  int end = 0, result, status = 0;
  st4_in_buffer src = {piece, 0, 0};

  if (!name) return fail(path, strerror(ENOMEM));
  strcpy(name, path);
  strcat(name, ".st4");
  in = fopen(path, "rb");
  if (!in) {
    status = fail(path, strerror(errno));
    free(name);
    return status;
  }
  out = fopen(name, "wb");
  if (!out) {
    status = fail(name, strerror(errno));
    fclose(in);
    free(name);
    return status;
  }
  /* A new stream from here, on what the stream before built. */
  st4_stream_reset(stream);
  do {
    st4_out_buffer dst = {room, room_size, 0};
    if (src.pos == src.size && !end) {
      src.size = fread(piece, 1, piece_size, in);
      src.pos = 0;
      if (ferror(in)) {
        status = fail(path, strerror(errno));
        break;
      }
      end = src.size < piece_size;
    }
    result = st4_stream_code(stream, &dst, &src, end ? ST4_END : ST4_RUN);
    if (dst.pos > 0 && fwrite(room, 1, dst.pos, out) != dst.pos) {
      status = fail(name, strerror(errno));
      break;
    }
  } while (result == ST4_OK);
  if (status == 0 && result != ST4_DONE) {
    fprintf(stderr, "many: %s: %s\n", path, st4_strerror(result));
    status = 1;
  }
  fclose(in);
  if (fclose(out) != 0 && status == 0) status = fail(name, strerror(errno));
  if (status != 0) remove(name);
  free(name);
  return status;
}

int main(int argc, char** argv) {
  long threads = 1;
  int first = 1, i, status = 0;
  st4_stream* stream;
  uint8_t *piece, *room;

  if (argc > 2 && strcmp(argv[1], "-T") == 0) {
    char* rest;
    errno = 0;
    threads = strtol(argv[2], &rest, 10);
    if (errno != 0 || rest == argv[2] || *rest != '\0' || threads < 0 || threads > INT_MAX)
      threads = -1;
    first = 3;
  }
  if (first >= argc || threads < 0) {
    fputs("usage: many [-T N] FILE...\n", stderr);
    return 2;
  }
  stream = st4_encode_stream_create(1);
  piece = malloc(st4_stream_in_size());
  room = malloc(st4_stream_out_size());
  if (!stream || !piece || !room) {
    fprintf(stderr, "many: %s\n", st4_strerror(ST4_ERROR_MEMORY));
    return 1;
  }
  /* Parameters go before the first call; the count is checked above. */
  st4_stream_set_parameter(stream, ST4_PARAMETER_THREADS, threads);
  for (i = first; i < argc && status == 0; i++) status = code_file(stream, argv[i], piece, room);
  st4_stream_free(stream);
  free(piece);
  free(room);
  return status;
}
