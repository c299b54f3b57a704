#pragma once
// A client of the manager on its socket: what it sent that is not yet
// handled, what is still to be written to it, its role and its handles.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "manager/src/platform/linux/scm_wire.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "service.hpp"

namespace mg_scm {

enum class Role { kNew, kManager, kDispatcher };

struct Connection {
  std::uint64_t id = 0;
  manager::platform::UniqueFd fd;
  manager::platform::scm_wire::Decoder decoder;
  std::string out;
  Role role = Role::kNew;
  std::uint32_t access = 0;
  std::map<std::uint64_t, std::pair<ServicePtr, std::uint32_t>> handles;  // id -> service, access
  std::uint64_t next_handle = 1;
  ServicePtr service;  // a dispatcher's
  pid_t peer_pid = 0;
  bool busy = false;     // a reply is deferred; later requests wait
  bool closing = false;  // dropped once its output is written
  bool ended = false;    // dropped at the next opportunity
};

// Writes as much of `c.out` as the socket takes now; a socket that fails
// ends the connection.
void flush(Connection& c);
// Queues `message` behind what waits and flushes.
void send(Connection& c, const manager::platform::scm_wire::Message& message);
// Feeds what has arrived to the decoder; the peer's end or a failure ends
// the connection.
void read_from(Connection& c);

}  // namespace mg_scm
