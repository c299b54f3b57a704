#pragma once
// The error of every management-service operation: thirteen kinds, some with
// a payload, and the three ways it is shown: the diagnostic form (logs), the
// display text (logs) and the tray-facing text (shown to the user).
//
//   co_return ApiError::detail_error("Not found.");
//   MG_WARN("Error fetching company {}", fmt_api_error(error));
//   reply.error = user_error_text(error);
//
// The payloads of RequiresMfa, RequiresEnrollment and DpcPolicy sit in an
// allocation of their own (shared by copies), so the error stays small.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "base/error/error.hpp"
#include "base/http/http_error.hpp"
#include "base/json/error.hpp"
#include "manager/src/data_model/login.hpp"
#include "manager/src/data_model/posture.hpp"

namespace base::codec {
class DiagnosticWriter;
}

namespace manager::clients::marrowgate {

class ApiError {
 public:
  // In this order; the order is the kinds' numbering.
  enum class Kind {
    LoggedOut,           // no session, or the refresh was refused
    Unauthorized,        // status 401
    Forbidden,           // status 403
    RequiresMfa,         // a login that asks for a one-time code; carries the login answer
    RequiresEnrollment,  // a login that asks for second-factor enrollment; carries the login answer
    InvalidMfa,          // a 401 where a one-time code was checked
    DpcPolicy,           // the device fails the posture policy it carries
    NonFieldError,       // the peer-connect answer's list of reasons
    DeviceError,         // the peer-connect answer's device errors
    DetailError,         // an error answer's "detail" text
    Deserialization,     // an answer that does not read as its record
    Transport,           // sending or receiving failed, an unexplained error status, a body that does not decode
    Other,               // anything else
  };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, LoggedOut, Unauthorized, Forbidden, RequiresMfa, RequiresEnrollment, InvalidMfa,
                             DpcPolicy, NonFieldError, DeviceError, DetailError, Deserialization, Transport, Other)

  static ApiError logged_out() { return ApiError(Kind::LoggedOut, std::monostate{}); }
  static ApiError unauthorized() { return ApiError(Kind::Unauthorized, std::monostate{}); }
  static ApiError forbidden() { return ApiError(Kind::Forbidden, std::monostate{}); }
  static ApiError requires_mfa(data_model::AuthResponse answer);
  static ApiError requires_enrollment(data_model::AuthResponse answer);
  static ApiError invalid_mfa() { return ApiError(Kind::InvalidMfa, std::monostate{}); }
  static ApiError dpc_policy(data_model::DevicePosturePolicy policy);
  static ApiError non_field_error(std::vector<std::string> errors) {
    return ApiError(Kind::NonFieldError, std::move(errors));
  }
  static ApiError device_error(std::vector<std::string> errors) {
    return ApiError(Kind::DeviceError, std::move(errors));
  }
  static ApiError detail_error(std::string detail) { return ApiError(Kind::DetailError, std::move(detail)); }
  static ApiError deserialization(base::json::Error error) {
    return ApiError(Kind::Deserialization, std::move(error));
  }
  static ApiError transport(base::http::HttpError error) { return ApiError(Kind::Transport, std::move(error)); }
  static ApiError other(base::Error error);

  Kind kind() const { return kind_; }

  // The payload of the kind; null for another kind.
  const data_model::AuthResponse* auth_response() const;       // RequiresMfa, RequiresEnrollment
  const data_model::DevicePosturePolicy* posture_policy() const;  // DpcPolicy
  const std::vector<std::string>* errors() const;               // NonFieldError, DeviceError
  const std::string* detail() const;                            // DetailError
  const base::json::Error* json_error() const;                  // Deserialization
  const base::http::HttpError* http_error() const;              // Transport
  const base::Error* other_error() const;                       // Other

  // The display text (`fmt_api_error`), so that base::Error::from keeps it.
  std::string message() const;
  // The error underneath, for the chain of causes: the HTTP client's cause,
  // the other error's causes; null for the rest.
  const base::Error* cause() const;

  // `fmt_api_error_debug`: the kind's name, and its payload's diagnostic form
  // in parentheses.
  friend void diagnostic_form(base::codec::DiagnosticWriter& writer, const ApiError& error);

  // Payloads compare by value.
  friend bool operator==(const ApiError& a, const ApiError& b);

 private:
  using Payload = std::variant<std::monostate, std::shared_ptr<const data_model::AuthResponse>,
                               std::shared_ptr<const data_model::DevicePosturePolicy>, std::vector<std::string>,
                               std::string, base::json::Error, base::http::HttpError, base::Error>;

  ApiError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
  // The cause chain of `Other` below its own message, kept for cause().
  std::shared_ptr<const base::Error> other_cause_;
};

// The display text, for log lines.
std::string fmt_api_error(const ApiError& error);
// The diagnostic form, for log lines.
std::string fmt_api_error_debug(const ApiError& error);
// The text the tray shows the user.
std::string user_error_text(const ApiError& error);

// `result` unchanged, except that an Unauthorized error becomes `replacement`.
template <class T>
base::Result<T, ApiError> replace_unauthorized(base::Result<T, ApiError> result, ApiError replacement) {
  if (!result && result.error().kind() == ApiError::Kind::Unauthorized) return std::unexpected(std::move(replacement));
  return result;
}

}  // namespace manager::clients::marrowgate
