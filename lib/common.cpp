// Version and result names.
#include "st4.h"

extern "C" {

// The macro is expanded when the library is built, so a caller gets the version of the library it
// runs with, even if its own header differs.
unsigned st4_version_number(void) { return ST4_VERSION_NUMBER; }

const char* st4_version_string(void) { return ST4_VERSION_STRING; }

// Returns string literals, so the caller must not free them and the call needs no memory, even
// when reporting ST4_ERROR_MEMORY.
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
    case ST4_ERROR_CHECKSUM:
      return "checksum mismatch";
    case ST4_ERROR_TRUNCATED:
      return "stream cut short";
    case ST4_ERROR_FORMAT:
      return "not a transformed stream";
    case ST4_ERROR_TRAILING:
      return "trailing garbage";
    // Codes without a case above end here, so the result is never null.
    default:
      return "unknown error";
  }
}

}  // extern "C"
