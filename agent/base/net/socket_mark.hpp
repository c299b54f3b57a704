#pragma once
// The mark the agent's own sockets carry. A routing rule for it (the
// tunnel's exemptions, wireguard/holds.hpp) lets them, and no other
// program's traffic, past the refusing routes that hold a tunnel's networks
// while the tunnel is down. Every socket the agent opens to reach its
// service, its checks and its name servers takes it, and so do the sockets
// of the tunnel's driver (tools/tun), whose datagrams to the peer's endpoint
// must never loop into the tunnel they carry.

#include <cstdint>

namespace base::net {

// The mark the agent runs with; the driver library, loaded into the agent,
// gives its own sockets the same.
inline constexpr std::uint32_t kAgentSocketMark = 0x4d470077;

// Set once at start, before the first socket; 0 (the default) marks none.
void set_own_socket_mark(std::uint32_t mark);
std::uint32_t own_socket_mark();

// Gives the socket `fd` the agent's mark, before it connects or sends.
// True when no mark is set or it was given; false when the system refused
// it (the socket then goes as any program's would).
bool mark_own_socket(int fd);

}  // namespace base::net
