/*
 * Turns a failed UTF-8 validation into a DecodeError carrying the valid prefix and bad sequence
 * lengths; valid bytes give nullopt.
 */
#include "ipc/wire.hpp"

#include "base/codec/utf.hpp"

namespace ipc::wire_detail {

std::optional<DecodeError> check_utf8(const std::uint8_t* data, std::size_t size) {
  auto valid = base::codec::validate_utf8(std::span<const std::uint8_t>(data, size));
  if (valid) return std::nullopt;
  return DecodeError::invalid_utf8(valid.error().valid_up_to, valid.error().error_len);
}

}  // namespace ipc::wire_detail
