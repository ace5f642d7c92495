// The C API of the inverse block sort.
#include "contexts.h"
#include "framing.h"

extern "C" {

// Counts the struct plus its work buffers; 0 marks a capacity for which st4_decoder_create returns
// null.
size_t st4_decoder_memory(uint32_t capacity) {
  if (capacity == 0 || capacity > ST4_BLOCK_SIZE) return 0;
  return sizeof(st4_decoder) + st4::inverse::reservedBytes(capacity);
}

st4_decoder* st4_decoder_create(uint32_t capacity) {
  return st4::create(&st4_decoder::invert, capacity);
}

void st4_decoder_free(st4_decoder* decoder) { st4::destroy(decoder); }

int st4_decode_block(st4_decoder* decoder, const uint8_t* payload,
                     const uint8_t tail[ST4_TAIL_SIZE], uint8_t* dst, uint32_t n) {
  // The null test on decoder has to come first, since the last operand reads its capacity.
  if (!decoder || !payload || !tail || !dst || n < st4::minSortedBlock ||
      n > decoder->invert.capacity)
    return ST4_ERROR_ARGUMENT;
  // The tail read little-endian is the context word of position 0.
  const std::uint32_t ctx0 = std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 |
                             std::uint32_t{tail[2]} << 16 | std::uint32_t{tail[3]} << 24;
  // Tail bytes 1, 2, 3, 4 give ctx0 = 0x04030201, so the block's last byte is the most
  // significant.
  switch (st4::inverse::invertblock(decoder->invert, payload, n, ctx0, dst)) {
    case st4::inverse::restored:
      return ST4_OK;
    case st4::inverse::notCyclic:
      return ST4_NOT_CYCLIC;
    // Leaves the switch for the return below, which also turns a value outside the enumerators
    // into an error.
    case st4::inverse::damaged:
      break;
  }
  return ST4_ERROR_DAMAGED;
}

// A null decoder reads as 0 contexts.
uint32_t st4_decoder_contexts(const st4_decoder* decoder) {
  return decoder ? decoder->invert.contexts : 0;
}

}  // extern "C"
