/*
 * libst4: the order-4 sort transform (ST4) of byte blocks and streams.
 *
 * ST4 sorts every byte of a block by the four bytes before it, taken
 * cyclically within the block, nearest byte most significant, compared
 * unsigned; bytes with equal contexts keep their order. The result (the
 * payload) is a permutation of the block. The inverse needs the payload and
 * the block's last four bytes (the tail), which the forward hands back.
 *
 * Three levels:
 *   - blocks: st4_encode_block / st4_decode_block, with a reusable context
 *     (st4_encoder, st4_decoder) that holds all work memory;
 *   - streams in pieces: st4_stream_code on an st4_stream, which takes the
 *     input in any pieces and hands back the output as it is ready, in the
 *     manner of zlib's inflate or liblzma's lzma_code, block-parallel;
 *   - whole streams in memory: st4_encode / st4_decode, on that same engine.
 * Every level writes and reads the exact stream of the torvane and mellick
 * programs, which are drivers over the stream level.
 *
 * Stream format, in two forms. The plain form, the default: one header byte
 * k (2^k >= the first block's length, 0 <= k <= 21), then one record per
 * block of at most ST4_BLOCK_SIZE bytes, in input order. A block of
 * ST4_MIN_BLOCK or more bytes is written as its tail followed by its payload;
 * a final block of 1 to 4 bytes is written raw. An empty input gives an empty
 * stream. The plain form carries no checksum and no magic.
 *
 * The checked form, written only when asked (ST4_PARAMETER_CHECKED,
 * ST4_FLAG_CHECKED), numbers little-endian:
 *   4  magic 0x89 'S' 'T' '4'
 *   1  version, 1
 *   1  flags, 0
 *   then for block i = 0, 1, ... of n bytes each:
 *   4  n, from 1 to ST4_BLOCK_SIZE; a block shorter than ST4_BLOCK_SIZE is
 *      the last
 *   .  its record as in the plain form: the tail and payload, 4 + n bytes,
 *      for n >= ST4_MIN_BLOCK; otherwise the n bytes raw
 *   8  XXH3-64 of the block's n input bytes, with seed i
 *   then the end record:
 *   4  0
 *   8  the number of blocks
 *   8  the number of input bytes
 *   8  the chain of the block checksums: c = 0, then for each block's
 *      checksum h in order, c = XXH3-64 of h's 8 bytes with seed c
 * An empty input gives the magic, version, flags and end record (34 bytes).
 * Decoders read both forms without being told: the first byte is a header
 * byte (0 to 21) or the magic's. Checked streams one after another are one
 * input, which restores to their inputs one after another.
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
#define ST4_VERSION_MINOR 4
#define ST4_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH */
#define ST4_VERSION_NUMBER \
  (ST4_VERSION_MAJOR * 10000 + ST4_VERSION_MINOR * 100 + ST4_VERSION_PATCH)
#define ST4_VERSION_STRING "1.4.0"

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
/* st4_stream_code: what the call's mode asked for is complete. */
#define ST4_DONE 2
/* No forward transform gives this payload, tail or stream; what was written
   is not to be trusted (see each function for what stays valid). */
#define ST4_ERROR_DAMAGED (-1)
/* A null pointer, a block shorter than ST4_MIN_BLOCK or longer than the
   context's capacity, a negative thread count, an unknown parameter or a
   value out of its range, or a stream call out of turn. */
#define ST4_ERROR_ARGUMENT (-2)
/* Memory ran out. */
#define ST4_ERROR_MEMORY (-3)
/* The destination buffer is too small; use the bound functions. */
#define ST4_ERROR_DST_SIZE (-4)
/* st4_stream_code_at: a read or write callback failed. */
#define ST4_ERROR_IO (-5)
/* A checked stream: a block came back other than its checksum says. */
#define ST4_ERROR_CHECKSUM (-6)
/* A checked stream ends before its end record, or inside a record. */
#define ST4_ERROR_TRUNCATED (-7)
/* The first byte begins neither form: no header byte and not the magic.
   Only for a decode stream that asks (ST4_PARAMETER_TELL_FORMAT); otherwise
   that is ST4_ERROR_DAMAGED, as before 1.4.0. */
#define ST4_ERROR_FORMAT (-8)
/* Bytes after a checked stream's end record that begin no checked stream. */
#define ST4_ERROR_TRAILING (-9)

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
   (about 4 bytes a byte plus 256 KiB; 8 bytes a byte below 8 KiB): what
   creating one maps, in whole pages, and takes from the heap; 0 if capacity
   is 0 or above ST4_BLOCK_SIZE. */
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
   (about 10 bytes a byte): what creating one maps, in whole pages, and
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

/* ---- Threads ----
   Every stream function takes a thread count. 1 runs in the caller's thread
   only (but see ST4_PARAMETER_OVERLAP for st4_stream_code_at). N > 1 has up
   to N worker threads transform blocks (never more than ST4_MAX_THREADS;
   st4_encode and st4_decode never more than the input has blocks) while the
   caller's thread takes the input and hands back the output. 0 picks N from
   the CPUs this process may run on, lowered until the workers' memory (contexts,
   blocks in flight, stacks) fits a quarter of the memory it may use: the
   physical memory, the cgroup's limit, RLIMIT_AS and RLIMIT_DATA. The output
   never depends on the count. Workers that cannot be started, or whose
   memory cannot be had, leave their blocks to those that could, and with
   none the caller's thread does them: N threads succeed wherever 1 does.
   Workers run with every signal blocked and allocate nothing. */
#define ST4_MAX_THREADS 64

/* ---- Streams in pieces ----
   An st4_stream encodes or decodes one stream at a time; st4_stream_reset
   readies it for the next, keeping what it has built. Each st4_stream_code call
   takes what it can of in->src[in->pos..in->size-1] and writes what output
   is ready to out->dst[out->pos..out->size-1], advancing both pos fields.
   Any way of cutting the input into pieces, one byte at a time included,
   gives the same output. The stream holds at most 2N blocks of 2 MiB in
   flight and one context for each of its N workers, however long the input.

   mode:
     ST4_RUN    take the input and hand back what is ready; waits for the
                workers only when every block in flight is in use;
     ST4_FLUSH  as ST4_RUN, then wait for each whole block given so far and
                hand back its output; a block not yet whole stays (blocks
                are cut at 2 MiB whatever the pieces);
     ST4_END    the input ends with this piece: take it all and hand back
                the rest of the stream. Once given, every later call must
                give ST4_END and no new input.
   Result:
     ST4_OK        call again: with more input, or more room in out;
     ST4_DONE      ST4_FLUSH: every whole block given is out; ST4_END: the
                   whole stream is out;
     ST4_NOT_CYCLIC  in place of ST4_DONE at the end of a decoded stream in
                   which one or more blocks were not cyclic (each was
                   written, as st4_decode_block writes it);
     ST4_ERROR_DAMAGED  decoding: the stream is no stream torvane writes;
                   every block before the damage was handed back in full
                   first, and nothing of the damaged block or after it;
     ST4_ERROR_CHECKSUM, ST4_ERROR_TRUNCATED, ST4_ERROR_FORMAT,
     ST4_ERROR_TRAILING  decoding, likewise: a checked block that does not
                   match its checksum (the block's callback has its number),
                   a checked stream cut short, a first byte of neither form
                   (if asked for: ST4_PARAMETER_TELL_FORMAT), or bytes after
                   an end record that begin no checked stream;
     ST4_ERROR_MEMORY   the stream's first block found no memory for its
                   buffers or its context (it is reported, with
                   st4_block_info.result ST4_ERROR_MEMORY, when it could
                   have a buffer);
     ST4_ERROR_ARGUMENT a null pointer, pos past size, or a call out of turn.
   A call refused with ST4_ERROR_ARGUMENT changes nothing; any other negative
   result is final: every later call returns it again. A call
   returns at the end of each block's output, so a caller that writes out
   after every call has written every earlier block when the next block's
   callback runs. The loop, reading input in pieces of any size:

     st4_in_buffer in = {piece, 0, 0};
     st4_out_buffer out = {buffer, sizeof buffer, 0};
     int end = 0, result;
     do {
       if (in.pos == in.size && !end) {
         in.size = fread(piece, 1, sizeof piece, file);
         in.pos = 0;
         end = in.size < sizeof piece;
       }
       out.pos = 0;
       result = st4_stream_code(stream, &out, &in, end ? ST4_END : ST4_RUN);
       fwrite(buffer, 1, out.pos, stdout);
     } while (result == ST4_OK);

   A caller whose input arrives slowly (a pipe, a socket) calls with
   ST4_FLUSH, and no new input, while none is ready, so that the blocks its
   workers have done go out without waiting for more input. */
#define ST4_RUN 0
#define ST4_FLUSH 1
#define ST4_END 2

typedef struct st4_stream st4_stream;

typedef struct st4_in_buffer {
  const uint8_t* src;
  size_t size;
  size_t pos;
} st4_in_buffer;

typedef struct st4_out_buffer {
  uint8_t* dst;
  size_t size;
  size_t pos;
} st4_out_buffer;

/* What a stream reports of each block, in block order. */
typedef struct st4_block_info {
  uint64_t index;    /* the block's number in the stream, from 0 */
  uint32_t size;     /* its length: input bytes of the forward transform */
  int sorted;        /* 1: a tail and payload; 0: a final block of 1 to 4
                        bytes, written as it is */
  int result;        /* ST4_OK; decoding, also ST4_NOT_CYCLIC (plain form
                        only), ST4_ERROR_DAMAGED, or ST4_ERROR_CHECKSUM;
                        ST4_ERROR_MEMORY when the first block found no
                        context */
  uint32_t contexts; /* decoding a sorted block: its distinct contexts (as
                        st4_decoder_contexts); otherwise 0 */
} st4_block_info;
/* Blocks are numbered from 0 across the whole input, over every checked
   stream of it. */

/* Called in the caller's thread, inside st4_stream_code, once for each block
   before any of its output goes to out, and for a block that fails before
   the failure is returned. opaque is the pointer given with it. */
typedef void (*st4_block_callback)(const st4_block_info* block, void* opaque);

/* A stream that writes the stream of the input it is given (encode) or
   restores the input of the stream it is given (decode), with threads as
   above; NULL for a negative count or when memory runs out. Buffers and
   workers are set up when the first block is known; until then the stream
   holds a few kilobytes. Free it with st4_stream_free. */
ST4_API st4_stream* st4_encode_stream_create(int threads);
ST4_API st4_stream* st4_decode_stream_create(int threads);

/* Stops and joins the workers and frees the stream; NULL is ignored. A
   stream may be freed at any point, ended or not. Called from the stream's
   own block callback, it frees the stream when the call that ran the
   callback returns: that call hands back nothing more and returns
   ST4_ERROR_ARGUMENT, and the stream is gone after it. */
ST4_API void st4_stream_free(st4_stream* stream);

/* Sets the block callback (NULL: none), for the blocks reported after it.
   ST4_OK, or ST4_ERROR_ARGUMENT for a NULL stream.

   What a callback may call: on its own stream, st4_stream_free and
   st4_stream_set_callback; every other call on its own stream
   (st4_stream_code, st4_stream_code_at, st4_stream_reset,
   st4_stream_set_parameter) is refused with ST4_ERROR_ARGUMENT and changes
   nothing. Anything on other streams and contexts is allowed. */
ST4_API int st4_stream_set_callback(st4_stream* stream, st4_block_callback callback,
                                    void* opaque);

/* ---- Parameters ----
   Set with st4_stream_set_parameter before the stream's first
   st4_stream_code or st4_stream_code_at call, or again after
   st4_stream_reset; later, or for an unknown parameter or a value out of
   range, it returns ST4_ERROR_ARGUMENT and changes nothing.

   parameter                  range         default
   ST4_PARAMETER_THREADS      0 to INT_MAX  the creation argument
     The thread count, as the creation argument means it (see Threads):
     1 the caller's thread only, N > 1 up to N workers (at most
     ST4_MAX_THREADS), 0 a count picked for this machine.
   ST4_PARAMETER_CHECKED      0 or 1        0
     Encode streams only: 1 writes the checked form (see the stream
     format above), 0 the plain form. Decode streams read both forms and
     refuse the parameter.
   ST4_PARAMETER_TELL_FORMAT  0 or 1        0
     Decode streams only: 1 fails an input whose first byte begins neither
     form with ST4_ERROR_FORMAT, 0 with ST4_ERROR_DAMAGED, which callers
     before 1.4.0 were told to expect for it.
   ST4_PARAMETER_OVERLAP      0 or 1        0
     st4_stream_code_at with a thread count of 1 and a block of input or
     more: 1 has one worker thread read and transform the blocks while the
     caller's thread writes each behind it, two blocks in flight, so that
     the writes overlap the transform; read is called from the worker,
     write and the block callback from the caller's thread alone, and the
     output and results are the same. Where the worker cannot be started, the caller's thread does all,
     as with 0. With more threads, whose workers read and write their own
     blocks, and for st4_stream_code, it changes nothing. */
#define ST4_PARAMETER_THREADS 1
#define ST4_PARAMETER_CHECKED 2
#define ST4_PARAMETER_TELL_FORMAT 3
#define ST4_PARAMETER_OVERLAP 4

ST4_API int st4_stream_set_parameter(st4_stream* stream, int parameter, long long value);

/* Readies the stream to code a new, independent stream from its next call,
   with its parameters and callback, and with the workers, contexts and
   buffers it has built, which later streams use while they fit. It may be
   called at any point: after ST4_DONE, after any result (a final error is
   cleared), or in the middle of an input, whose blocks are dropped (the
   call waits for those with workers). ST4_OK, or ST4_ERROR_ARGUMENT for a
   NULL stream or a call from the stream's callback. */
ST4_API int st4_stream_reset(st4_stream* stream);

/* The sizes for the best speed: of the input pieces a caller gives
   st4_stream_code (a whole block: each call then fills a block and sends it
   to the workers), and of the room in out (a block's whole output with the
   framing around it, in either form, and the end record after it: the most
   one call hands back, so one call empties it). Any other sizes give the
   same output. */
ST4_API size_t st4_stream_in_size(void);
ST4_API size_t st4_stream_out_size(void);

/* ---- fork() ----
   A child made by fork() while a stream had workers has no workers of its
   own: in the child, st4_stream_free frees such a stream at once, without
   waiting, and st4_stream_reset drops what it held and readies it for a new
   stream with new workers; every other call on it returns
   ST4_ERROR_ARGUMENT. Streams made in the child, and streams that had no
   workers, work as anywhere. */

/* Codes a piece as described above. in->src may be NULL when in->size is 0;
   out->dst may be NULL when out->size is 0. Neither buffer may overlap the
   other. */
ST4_API int st4_stream_code(st4_stream* stream, st4_out_buffer* out, st4_in_buffer* in,
                            int mode);

/* ---- Whole streams at known offsets ----
   For an input whose length is known and which can be read at any offset,
   and an output that can be written at any offset, such as two regular
   files: every block is read, transformed and written by the thread that
   transforms it, straight into and out of the stream's own buffers, so that
   neither the input nor the output passes through one thread. The blocks,
   their callbacks, the output and the result are those that st4_stream_code
   gives for the same input ended with ST4_END.

   read and write are called from the worker threads, several at once, each
   on a range of its own, and from the caller's thread; they return 0, or a
   nonzero code of the caller's (an errno value, say) for a failure, which
   the run hands back in error. A read must fill all n bytes: one that finds
   the input shorter than size is a failure. The first block's output is
   written by the caller's thread after that block's callback has returned,
   and no other output before, so a caller may create its output there;
   a later block's output may be written before its callback runs. What
   comes between the blocks of a checked stream is read by the caller's
   thread, a few bytes at a time, and its end record written by it last. */
typedef struct st4_io {
  uint64_t size; /* the input's length */
  /* Reads n bytes at offset at of the input into dst. */
  int (*read)(void* opaque, uint8_t* dst, size_t n, uint64_t at);
  /* Writes src[0..n-1] at offset at of the output. */
  int (*write)(void* opaque, const uint8_t* src, size_t n, uint64_t at);
  void* opaque;
  /* Set by the run: the length of the output handed back in full (after a
     decoding failure and after a failed read, what st4_stream_code hands
     back; bytes past it may have been written by later blocks); and,
     with ST4_ERROR_IO, the failure's code and whether it was a write's (1)
     or a read's (0). The failure is that of the first block in stream order
     whose read or write failed; every block before it was handed back. */
  uint64_t written;
  int error;
  int writing;
} st4_io;

/* Codes the whole input of io on a stream that st4_stream_code has not been
   given: the block callback runs in the caller's thread, in block order, for
   the blocks st4_stream_code would report; when it returns, nothing is read,
   written or reported any more, and the stream takes no further call but
   st4_stream_reset and st4_stream_free. The same memory as st4_stream_code: at most 2N blocks in
   flight and N contexts; with one thread, all in the caller's thread.
   Returns ST4_DONE, ST4_NOT_CYCLIC, ST4_ERROR_MEMORY and the decoding
   failures as st4_stream_code at its end; ST4_ERROR_IO; or ST4_ERROR_ARGUMENT for a
   null pointer or callback, or a stream used since its creation or last
   reset. */
ST4_API int st4_stream_code_at(st4_stream* stream, st4_io* io);

/* ---- Whole streams in memory ----
   On the engine of st4_stream_code, with threads as above. */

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

/* Flags of st4_encode2. */
#define ST4_FLAG_CHECKED 1u /* write the checked form */

/* As st4_encode_bound and st4_encode, in the form the flags ask for: 0, the
   plain form (the same bytes as st4_encode), or ST4_FLAG_CHECKED. Unknown
   flags: st4_encode2_bound returns 0 and st4_encode2 ST4_ERROR_ARGUMENT.
   The checked stream of an empty input is 34 bytes long. */
ST4_API size_t st4_encode2_bound(size_t src_size, unsigned flags);
ST4_API int st4_encode2(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity,
                        size_t* dst_size, int threads, unsigned flags);

/* The largest input that st4_decode restores from a stream of src_size
   bytes (src_size - 1, or 0). */
ST4_API size_t st4_decode_bound(size_t src_size);

/* Restores the stream src[0..src_size-1], of either form, into
   dst[0..dst_capacity-1] and writes the length restored to *dst_size. An
   empty stream restores to nothing. dst must not overlap src.
   Returns:
     ST4_OK              dst holds the input of the stream;
     ST4_NOT_CYCLIC      every block was written, but one or more came back
                         not cyclic (see st4_decode_block);
     ST4_ERROR_DAMAGED   the stream is no stream torvane writes (also for a
                         first byte that begins neither form); *dst_size
                         is the length of the whole blocks restored before
                         the first damaged one, which stand at the start of
                         dst;
     ST4_ERROR_CHECKSUM, ST4_ERROR_TRUNCATED, ST4_ERROR_TRAILING  a checked
                         stream's failures, as st4_stream_code's, with
                         *dst_size as for ST4_ERROR_DAMAGED;
     ST4_ERROR_DST_SIZE  dst_capacity is below what the stream restores to
                         (st4_decode_bound always suffices); nothing written;
     ST4_ERROR_ARGUMENT, ST4_ERROR_MEMORY.
   A damaged plain stream can also restore to another input with ST4_OK: a
   stream cut at or just past a block boundary, or a flipped payload byte,
   can each be the valid stream of a different input. The checked form tells
   these apart: every cut of a checked stream but the one at its start, and
   every change of one of its bytes, fails (but for a changed block that
   matches its 64-bit checksum, once in 2^64). */
ST4_API int st4_decode(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity,
                       size_t* dst_size, int threads);

#ifdef __cplusplus
}
#endif

#endif /* ST4_H */
