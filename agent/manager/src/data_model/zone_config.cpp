/*
 * Converts between an MTU number in JSON and an optional, with 0 standing for "no value" in both
 * directions.
 */
#include "manager/src/data_model/zone_config.hpp"

namespace manager::data_model {

base::json::Status MtuJson::read(base::json::Value value, std::optional<std::uint32_t>& out,
                                 base::json::ReadContext context) {
  // Read into a local first, so a refused value leaves `out` as it was.
  std::uint32_t mtu = 0;
  if (auto status = base::json::StrOrU32::read(value, mtu, context); !status) return status;
  if (mtu == 0) {
    out.reset();
  } else {
    out = mtu;
  }
  return {};
}

void MtuJson::write(const std::optional<std::uint32_t>& value, base::json::Writer& writer) {
  writer.number(value.value_or(0));
}

}  // namespace manager::data_model
