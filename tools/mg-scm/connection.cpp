/*
 * Moves bytes between a client's socket and its Connection: replies queue in `out` and leave as
 * the socket takes them, arriving bytes feed the decoder, and a failure or the peer's end just
 * sets `ended`, leaving the dropping to the caller.
 */
#include "connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>

namespace mg_scm {

namespace wire = manager::platform::scm_wire;

void flush(Connection& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) c.ended = true;
      return;
    }
    // After a short send the unsent tail stays in front for the next try.
    c.out.erase(0, static_cast<std::size_t>(n));
  }
}

void send(Connection& c, const wire::Message& message) {
  c.out += wire::encode(message);
  flush(c);
}

void read_from(Connection& c) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      c.decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) c.ended = true;
    return;
  }
}

}  // namespace mg_scm
