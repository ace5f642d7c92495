// The C API's opaque contexts: a core's work memory in malloc'd storage, so
// that creating one fails with a null rather than an exception.
#pragma once

#include <new>

#include "blocksort.h"
#include "invert.h"
#include "st4.h"

struct st4_encoder {
  st4::forward::SortContext sort;
};

struct st4_decoder {
  st4::inverse::InvertContext invert;
};

namespace st4 {

template <typename Context, typename Core, typename Capacity>
Context* create(Core Context::*core, Capacity capacity) {
  if (capacity == 0 || capacity > ST4_BLOCK_SIZE) return nullptr;
  void* const memory = std::malloc(sizeof(Context));
  if (!memory) return nullptr;
  Context* const context = new (memory) Context{};
  if (!reserve(context->*core, capacity)) {
    context->~Context();
    std::free(memory);
    return nullptr;
  }
  return context;
}

template <typename Context>
void destroy(Context* context) {
  if (!context) return;
  context->~Context();
  std::free(context);
}

}  // namespace st4
