/*
 * Gives message.hpp's plain functions their bodies by passing each call to the codec in wire.hpp.
 * A caller that already knows the size hands it to the longer serialize overload, which saves
 * measuring the wrapper again.
 */
#include "ipc/message.hpp"

#include "ipc/wire.hpp"

namespace ipc {

std::size_t message_wrapper_size(const MessageWrapper& wrapper) { return encoded_size(wrapper); }

void serialize_message_wrapper(const MessageWrapper& wrapper, std::vector<std::uint8_t>& out) {
  encode_into(wrapper, out);
}

void serialize_message_wrapper(const MessageWrapper& wrapper, std::size_t size, std::vector<std::uint8_t>& out) {
  encode_into(wrapper, size, out);
}

std::vector<std::uint8_t> encode_message_wrapper(const MessageWrapper& wrapper) { return encode(wrapper); }

base::Result<MessageWrapper, DecodeError> deserialize_message_wrapper(std::span<const std::uint8_t> payload) {
  return decode<MessageWrapper>(payload);
}

}  // namespace ipc
