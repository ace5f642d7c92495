// Version and result names.
#include "st4.h"

extern "C" {

unsigned st4_version_number(void) { return ST4_VERSION_NUMBER; }

const char* st4_version_string(void) { return ST4_VERSION_STRING; }

// The texts are string literals, so the pointer stays valid for the whole run and must not be
// freed; a code outside the list gets the default text, never null.
const char* st4_strerror(int code) {
  switch (code) {
    case ST4_OK:
      return "success";
    case ST4_NOT_CYCLIC:
      return "contexts not cyclic";
    case ST4_DONE:
      return "done";
    case ST4_ERROR_DAMAGED:
      return "damaged stream";
    case ST4_ERROR_ARGUMENT:
      return "invalid argument";
    case ST4_ERROR_MEMORY:
      return "out of memory";
    case ST4_ERROR_DST_SIZE:
      return "destination buffer too small";
    case ST4_ERROR_IO:
      return "input/output failure";
    default:
      return "unknown error";
  }
}

}  // extern "C"
