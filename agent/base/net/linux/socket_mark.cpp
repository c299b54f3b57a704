/*
 * Keeps one process-wide mark in an atomic and puts it on sockets through SO_MARK; while it is
 * zero, as at first, sockets stay untouched.
 */
#include "base/net/socket_mark.hpp"

#include <sys/socket.h>

#include <atomic>

namespace base::net {

namespace {

std::atomic<std::uint32_t> own_mark{0};

}  // namespace

void set_own_socket_mark(std::uint32_t mark) { own_mark.store(mark); }

std::uint32_t own_socket_mark() { return own_mark.load(); }

bool mark_own_socket(int fd) {
  const std::uint32_t mark = own_mark.load();
  if (mark == 0) return true;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0;
}

}  // namespace base::net
