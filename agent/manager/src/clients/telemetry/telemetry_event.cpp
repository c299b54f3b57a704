/*
 * Names an event, and writes its diagnostic form, by visiting the record it holds.
 */
#include "manager/src/clients/telemetry/telemetry_event.hpp"

namespace manager::clients::telemetry {

std::string_view TelemetryEvent::kind_name() const {
  return std::visit([]<class R>(const R&) { return base::codec::diagnostic_type_name<R>(); }, kind_);
}

void TelemetryEvent::write_diagnostic(base::codec::DiagnosticWriter& w) const {
  std::visit(
      [&w]<class R>(const R& record) {
        // These two write themselves bare; the others gain the kind's name around them, as in
        // `Traffic(Traffic { .. })`.
        if constexpr (std::is_same_v<R, Loss> || std::is_same_v<R, Client>) {
          w.value(record);
        } else {
          w.tuple(base::codec::diagnostic_type_name<R>()).item(record).finish();
        }
      },
      kind_);
}

}  // namespace manager::clients::telemetry
