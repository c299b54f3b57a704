/*
 * Turns a failed upload into a short text, a diagnostic form and a `base::Error` view of its
 * cause.
 */
#include "manager/src/clients/telemetry/telemetry_error.hpp"

namespace manager::clients::telemetry {

TelemetryError::TelemetryError(Kind kind, std::variant<base::Error, base::http::HttpError> cause)
    : kind_(kind), cause_(std::move(cause)) {
  // Reads `cause_`, since the parameter `cause` has been moved from by now.
  cause_error_ = std::visit([](const auto& e) { return base::Error::from(e); }, cause_);
}

std::string TelemetryError::message() const {
  switch (kind_) {
    case Kind::Serialize: return "Error serializing telemetry";
    case Kind::Io: return "Error compressing telemetry";
    case Kind::Request: return "Error sending telemetry";
  }
  return {};
}

void diagnostic_form(base::codec::DiagnosticWriter& w, const TelemetryError& e) {
  const std::string kind = base::codec::diagnostic(e.kind_);
  auto tuple = w.tuple(kind);
  // Prints the cause as its own type, not as the converted `cause_error_`.
  std::visit([&tuple](const auto& cause) { tuple.item(cause); }, e.cause_);
  tuple.finish();
}

}  // namespace manager::clients::telemetry
