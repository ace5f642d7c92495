// The C API of the forward block sort.
#include <cstring>

#include "contexts.h"
#include "framing.h"

extern "C" {

size_t st4_encoder_memory(uint32_t capacity) {
  if (capacity == 0 || capacity > ST4_BLOCK_SIZE) return 0;
  return sizeof(st4_encoder) + st4::forward::reservedBytes(capacity);
}

st4_encoder* st4_encoder_create(uint32_t capacity) {
  return st4::create(&st4_encoder::sort, std::size_t{capacity});
}

void st4_encoder_free(st4_encoder* encoder) { st4::destroy(encoder); }

int st4_encode_block(st4_encoder* encoder, const uint8_t* src, uint8_t* dst, uint32_t n,
                     uint8_t tail[ST4_TAIL_SIZE]) {
  if (!encoder || !src || !dst || !tail || n < st4::minSortedBlock || n > encoder->sort.capacity)
    return ST4_ERROR_ARGUMENT;
  // The tail is taken before the sort, which may overwrite the block.
  std::memcpy(tail, src + n - st4::tailLength, st4::tailLength);
  st4::forward::transformblock(encoder->sort, src, dst, n);
  return ST4_OK;
}

}  // extern "C"
