#pragma once
// The error of one telemetry upload: the kind, with the lower layer's error.

#include <string>
#include <utility>
#include <variant>

#include <boost/describe/enum.hpp>

#include "base/codec/diagnostic.hpp"
#include "base/error/error.hpp"
#include "base/http/http_error.hpp"

namespace manager::clients::telemetry {

class TelemetryError {
 public:
  enum class Kind {
    Serialize,  // a record could not be written as JSON
    Io,         // the compressor failed
    Request,    // not sent or not answered (connection, TLS, time-out), or a 4xx/5xx answer
  };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, Serialize, Io, Request)

  static TelemetryError serialize(base::Error cause) { return TelemetryError(Kind::Serialize, std::move(cause)); }
  static TelemetryError io(base::Error cause) { return TelemetryError(Kind::Io, std::move(cause)); }
  static TelemetryError request(base::http::HttpError cause) {
    return TelemetryError(Kind::Request, std::move(cause));
  }

  Kind kind() const { return kind_; }
  // The HTTP client's error of a Request failure.
  const base::http::HttpError* http_error() const { return std::get_if<base::http::HttpError>(&cause_); }

  std::string message() const;
  // The wrapped error, as the lower layer gives it.
  const base::Error* cause() const { return &cause_error_; }

  // The kind's name with the wrapped error's diagnostic form in parentheses:
  // `Request(HttpError { kind: Status, url: "...", status: 500 })`.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const TelemetryError& e);

 private:
  TelemetryError(Kind kind, std::variant<base::Error, base::http::HttpError> cause);

  Kind kind_;
  std::variant<base::Error, base::http::HttpError> cause_;
  base::Error cause_error_;
};

}  // namespace manager::clients::telemetry
