/*
 * libst4: the order-4 sort transform (ST4) of byte blocks and streams.
 *
 * ST4 sorts every byte of a block by the four bytes before it, taken
 * cyclically within the block, nearest byte most significant, compared
 * unsigned; bytes with equal contexts keep their order. The result (the
 * payload) is a permutation of the block. The inverse needs the payload and
 * the block's last four bytes (the tail), which the forward hands back.
 *
 * Two levels:
 *   - blocks: st4_encode_block / st4_decode_block, with a reusable context
 *     (st4_encoder, st4_decoder) that holds all work memory;
 *   - whole streams in memory: st4_encode / st4_decode, the exact stream that
 *     the torvane and mellick programs write and read, block-parallel.
 *
 * Stream format: one header byte k (2^k >= the first block's length), then
 * one record per block of at most ST4_BLOCK_SIZE bytes, in input order. A
 * block of ST4_MIN_BLOCK or more bytes is written as its tail followed by its
 * payload; a final block of 1 to 4 bytes is written raw. An empty input gives
 * an empty stream. The stream carries no checksum.
 *
 * Threads: the library keeps no global state and needs no init call. A
 * context may be used by one thread at a time (any thread); different
 * contexts may be used at once. The stream functions are reentrant.
 *
 * Errors: functions return ST4_OK (0), the non-fatal ST4_NOT_CYCLIC (1), or a
 * negative ST4_ERROR_* code; st4_strerror names each. Nothing in the library
 * prints, aborts or exits, and no input bytes can make it read or write
 * outside the buffers it is given.
 */
#ifndef ST4_H
#define ST4_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define ST4_API __attribute__((visibility("default")))
#else
#define ST4_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ST4_VERSION_MAJOR 1
#define ST4_VERSION_MINOR 1
#define ST4_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH */
#define ST4_VERSION_NUMBER \
  (ST4_VERSION_MAJOR * 10000 + ST4_VERSION_MINOR * 100 + ST4_VERSION_PATCH)
#define ST4_VERSION_STRING "1.1.0"

/* The longest block, in bytes (2 MiB). */
#define ST4_BLOCK_SIZE 2097152
/* Bytes of the tail that a sorted block needs for its inverse. */
#define ST4_TAIL_SIZE 4
/* The shortest block that is sorted; a stream's shorter final block is raw. */
#define ST4_MIN_BLOCK 5

/* Results. */
#define ST4_OK 0
/* The block was written, but its contexts do not come back to its tail: the
   payload or tail was damaged. */
#define ST4_NOT_CYCLIC 1
/* No forward transform gives this payload, tail or stream; what was written
   is not to be trusted (see each function for what stays valid). */
#define ST4_ERROR_DAMAGED (-1)
/* A null pointer, a length of 0, a block shorter than ST4_MIN_BLOCK or
   longer than the context's capacity, or a negative thread count. */
#define ST4_ERROR_ARGUMENT (-2)
/* Memory ran out. */
#define ST4_ERROR_MEMORY (-3)
/* The destination buffer is too small; use the bound functions. */
#define ST4_ERROR_DST_SIZE (-4)

/* The version of the library loaded at run time, as ST4_VERSION_NUMBER and
   ST4_VERSION_STRING give it for the header compiled against. */
ST4_API unsigned st4_version_number(void);
ST4_API const char* st4_version_string(void);

/* A short static English text for a result code, e.g. "damaged stream";
   "unknown error" for a code the library does not return. */
ST4_API const char* st4_strerror(int code);

/* ---- Forward transform of one block ---- */

typedef struct st4_encoder st4_encoder;

/* Work memory, in bytes, of an encoder for blocks of up to capacity bytes
   (about 4 bytes a byte plus 256 KiB): what creating one maps, in whole
   pages, and takes from the heap; 0 if capacity is 0 or above
   ST4_BLOCK_SIZE. */
ST4_API size_t st4_encoder_memory(uint32_t capacity);

/* An encoder for blocks of 1 to capacity bytes (1 <= capacity <=
   ST4_BLOCK_SIZE), or NULL when capacity is out of range or memory runs out.
   It allocates nothing after this call. Free it with st4_encoder_free. */
ST4_API st4_encoder* st4_encoder_create(uint32_t capacity);

/* Frees an encoder; NULL is ignored. */
ST4_API void st4_encoder_free(st4_encoder* encoder);

/* Transforms the block src[0..n-1] into its payload dst[0..n-1] and copies
   its last four bytes, as they stand in src, to tail[0..3].
   ST4_MIN_BLOCK <= n <= the encoder's capacity. dst may be src (in place);
   otherwise the two must not overlap, and src is left unchanged. tail must
   not overlap dst. Returns ST4_OK, or ST4_ERROR_ARGUMENT (a null pointer or
   n out of range; nothing is written). */
ST4_API int st4_encode_block(st4_encoder* encoder, const uint8_t* src, uint8_t* dst,
                             uint32_t n, uint8_t tail[ST4_TAIL_SIZE]);

/* ---- Inverse transform of one block ---- */

typedef struct st4_decoder st4_decoder;

/* Work memory, in bytes, of a decoder for blocks of up to capacity bytes
   (about 20 bytes a byte): what creating one maps, in whole pages, and
   takes from the heap; 0 if capacity is 0 or above ST4_BLOCK_SIZE. */
ST4_API size_t st4_decoder_memory(uint32_t capacity);

/* A decoder for blocks of 1 to capacity bytes (1 <= capacity <=
   ST4_BLOCK_SIZE), or NULL when capacity is out of range or memory runs out.
   It allocates nothing after this call. Free it with st4_decoder_free. */
ST4_API st4_decoder* st4_decoder_create(uint32_t capacity);

/* Frees a decoder; NULL is ignored. */
ST4_API void st4_decoder_free(st4_decoder* decoder);

/* Restores into dst[0..n-1] the block whose payload is payload[0..n-1] and
   whose tail is tail[0..3]. ST4_MIN_BLOCK <= n <= the decoder's capacity.
   dst must not overlap payload or tail. Whatever the bytes, it reads only
   payload[0..n-1] and tail[0..3] and writes only dst[0..n-1].
   Returns:
     ST4_OK              dst holds the block;
     ST4_NOT_CYCLIC      dst holds n bytes, but regenerating them did not come
                         back to the tail: the input was damaged;
     ST4_ERROR_DAMAGED   no forward transform gives this payload and tail; dst
                         holds nothing to trust;
     ST4_ERROR_ARGUMENT  a null pointer or n out of range; nothing written. */
ST4_API int st4_decode_block(st4_decoder* decoder, const uint8_t* payload,
                             const uint8_t tail[ST4_TAIL_SIZE], uint8_t* dst, uint32_t n);

/* The number of distinct contexts of the block of the last st4_decode_block
   call that got past its argument checks; 0 before any. */
ST4_API uint32_t st4_decoder_contexts(const st4_decoder* decoder);

/* ---- Whole streams in memory ----
   threads: 1 runs in the caller's thread only; N > 1 uses up to N threads
   (never more than there are blocks); 0 picks a count from the CPUs this
   process may run on and the memory it may use. The output never depends on
   the thread count. If threads cannot be started, fewer are used. */

/* The largest stream that st4_encode writes for src_size input bytes; 0
   when that length does not fit in a size_t, and st4_encode refuses such an
   input with ST4_ERROR_ARGUMENT. */
ST4_API size_t st4_encode_bound(size_t src_size);

/* Writes the stream of src[0..src_size-1] to dst[0..dst_capacity-1] and its
   length to *dst_size. src may be NULL when src_size is 0. dst must not
   overlap src. Returns ST4_OK, ST4_ERROR_ARGUMENT, ST4_ERROR_MEMORY, or
   ST4_ERROR_DST_SIZE when dst_capacity < st4_encode_bound(src_size)
   (nothing written). */
ST4_API int st4_encode(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity,
                       size_t* dst_size, int threads);

/* The largest input that st4_decode restores from a stream of src_size
   bytes (src_size - 1, or 0). */
ST4_API size_t st4_decode_bound(size_t src_size);

/* Restores the stream src[0..src_size-1] into dst[0..dst_capacity-1] and
   writes the length restored to *dst_size. An empty stream restores to
   nothing. dst must not overlap src.
   Returns:
     ST4_OK              dst holds the input of the stream;
     ST4_NOT_CYCLIC      every block was written, but one or more came back
                         not cyclic (see st4_decode_block);
     ST4_ERROR_DAMAGED   the stream is no stream torvane writes; *dst_size is
                         the length of the whole blocks restored before the
                         first damaged one, which stand at the start of dst;
     ST4_ERROR_DST_SIZE  dst_capacity is below what the stream restores to
                         (st4_decode_bound always suffices); nothing written;
     ST4_ERROR_ARGUMENT, ST4_ERROR_MEMORY.
   A damaged stream can also restore to another input with ST4_OK: a stream
   cut at or just past a block boundary, or a flipped payload byte, can each
   be the valid stream of a different input. Keep streams inside a container
   with a checksum. */
ST4_API int st4_decode(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity,
                       size_t* dst_size, int threads);

#ifdef __cplusplus
}
#endif

#endif /* ST4_H */
