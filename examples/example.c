/* Transforms a buffer into an ST4 stream with st4_encode, restores it with
   st4_decode, checks that the round trip gives the buffer back and prints
   the sizes and the stream. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <st4.h>

int main(void) {
  static const uint8_t text[] = "abracadabra";
  const size_t size = sizeof text - 1; /* without the final NUL */
  const size_t capacity = st4_encode_bound(size);
  uint8_t* stream = malloc(capacity);
  uint8_t* back = malloc(st4_decode_bound(capacity));
  size_t stream_size = 0, back_size = 0, i;
  int status;

  if (!stream || !back) {
    fputs("out of memory\n", stderr);
    return 1;
  }
  /* threads 0: as many as this machine and the input allow */
  status = st4_encode(text, size, stream, capacity, &stream_size, 0);
  if (status != ST4_OK) {
    fprintf(stderr, "st4_encode: %s\n", st4_strerror(status));
    return 1;
  }
  status = st4_decode(stream, stream_size, back,
                      st4_decode_bound(stream_size), &back_size, 0);
  if (status != ST4_OK) {
    fprintf(stderr, "st4_decode: %s\n", st4_strerror(status));
    return 1;
  }
  if (back_size != size || memcmp(back, text, size) != 0) {
    fputs("the round trip gave other bytes\n", stderr);
    return 1;
  }
  printf("%zu bytes in, a stream of %zu bytes:\n", size, stream_size);
  for (i = 0; i < stream_size; i++) printf(" %02x", stream[i]);
  printf("\nrestored %zu bytes, the same\n", back_size);
  free(stream);
  free(back);
  return 0;
}
