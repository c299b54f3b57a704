#pragma once
// Ids of outgoing messages. A reply carries its request's id; every other
// message the agent sends gets a fresh odd id, so that a tray can tell the
// agent's own messages from replies to its requests. Fresh ids are neither
// remembered nor checked for uniqueness.

#include "base/codec/random.hpp"

#include <cstdint>
#include <optional>

namespace ipc {

// The system's secure source, asked for a block of bytes at a time and
// handed out in order: every State a tray is sent draws an id, and one
// request to the source per id costs more than the rest of the id. One per
// thread; a failure of the source is reported as the source's.
base::codec::RandomSource& message_id_random();

// `request_id` when given; otherwise (2 × r + 1) mod 2^32 for a random r.
std::uint32_t new_message_id(std::optional<std::uint32_t> request_id,
                             base::codec::RandomSource& random = message_id_random());

}  // namespace ipc
