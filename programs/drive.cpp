#include "drive.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace st4 {
namespace {

// Whether a read of fd would not wait; an end or an error counts as ready.
bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

long readSome(int fd, std::uint8_t* buffer, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, n);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

}  // namespace

bool Pieces::allocate() {
  in.reset(static_cast<std::uint8_t*>(std::malloc(inSize)));
  out.reset(static_cast<std::uint8_t*>(std::malloc(outSize)));
  return in && out;
}

Ending pump(st4_stream* stream, const Input& input, Output& output, Pieces& pieces) {
  st4_in_buffer in = {pieces.in.get(), 0, 0};
  bool end = false;
  // One call, and its output written.
  auto step = [&](int mode, Ending& e) {
    st4_out_buffer out = {pieces.out.get(), Pieces::outSize, 0};
    e.result = st4_stream_code(stream, &out, &in, mode);
    if (out.pos > 0) {
      e.error = output.write(out.dst, out.pos);
      if (e.error) e.name = output.name();
    }
    return e.error == 0 && e.result >= 0;
  };
  Ending e;
  for (;;) {
    if (in.pos == in.size && !end) {
      // While the input has nothing ready, the blocks the workers have done
      // go out rather than wait for it.
      while (!readable(input.fd)) {
        if (!step(ST4_FLUSH, e)) return e;
        if (e.result == ST4_DONE) break;
      }
      const long n = readSome(input.fd, pieces.in.get(), Pieces::inSize);
      if (n < 0) {
        const int error = errno;
        // The whole blocks read before the failure still go out.
        do {
          if (!step(ST4_FLUSH, e)) return e;
        } while (e.result != ST4_DONE);
        return {e.result, error, input.name};
      }
      in = {pieces.in.get(), static_cast<std::size_t>(n), 0};
      end = n == 0;
    }
    if (!step(end ? ST4_END : ST4_RUN, e) || (end && e.result != ST4_OK)) return e;
  }
}

}  // namespace st4
