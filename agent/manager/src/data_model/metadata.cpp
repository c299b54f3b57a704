/*
 * Converts a volume's protection state between its enum and the number WMI gives, as the codec of
 * EncryptableVolume's one field.
 */
#include "manager/src/data_model/metadata.hpp"

#include <fmt/format.h>

namespace manager::data_model {

base::json::Status ProtectionStatusNumber::read(base::json::Value value, ProtectionStatus& out,
                                                base::json::ReadContext context) {
  std::uint32_t number = 0;
  if (auto status = base::json::Codec<std::uint32_t>::read(value, number, context); !status) return status;
  switch (number) {
    case 0: out = ProtectionStatus::Unprotected; return {};
    case 1: out = ProtectionStatus::Protected; return {};
    case 2: out = ProtectionStatus::Unknown; return {};
    default: break;
  }
  base::json::Error error(base::json::ErrorCode::InvalidValue,
                          fmt::format("invalid value: {}, expected one of: 0, 1, 2", number));
  // The error is placed at the number's end, and only when the context tracks positions.
  if (context.positions()) error.place(value.end_position());
  return base::json::refuse(std::move(error));
}

void ProtectionStatusNumber::write(ProtectionStatus value, base::json::Writer& writer) {
  // The enumerators' values are the wire numbers, so renumbering them breaks agreement with the
  // switch in read.
  writer.number(static_cast<std::uint32_t>(value));
}

}  // namespace manager::data_model
