/*
 * Chooses an outgoing message's id: the request's own, or an odd one drawn from a buffered random
 * source that each thread owns.
 */
#include "ipc/message_id.hpp"

namespace ipc {

base::codec::RandomSource& message_id_random() {
  thread_local base::codec::BufferedRandom source(base::codec::system_random());
  return source;
}

std::uint32_t new_message_id(std::optional<std::uint32_t> request_id, base::codec::RandomSource& random) {
  if (request_id) return *request_id;
  return random.next_u32() * 2u + 1u;  // unsigned arithmetic: modulo 2^32, always odd
}

}  // namespace ipc
