/*
 * Builds the error value, hands out its payload and renders it in three forms. The factories pair
 * each kind with one payload alternative, and the later steps rely on that pairing: message(),
 * diagnostic_form() and user_error_text() switch on the kind and dereference the matching accessor
 * without a null check. A new kind that carries data therefore needs its factory, its accessor and
 * the switches changed together. The tray text has its own wording for some kinds and falls back
 * to message() for the others.
 */
#include "manager/src/clients/marrowgate/api_error.hpp"

#include <algorithm>
#include <cctype>

#include "base/codec/diagnostic.hpp"
#include "base/http/response.hpp"

namespace manager::clients::marrowgate {

namespace {

// Null when the variant holds another alternative. Otherwise the pointer leads into the variant
// itself, so it lasts only as long as the error does and until the error is assigned to.
template <class T>
const T* payload_of(const auto& payload) {
  return std::get_if<T>(&payload);
}

// Matches "Connection Timed Out" in whatever case, but not the single word "timeout".
bool mentions_time_out(std::string_view text) {
  std::string lowered(text);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that a
  // plain char may give for non-ASCII bytes.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("timed out") != std::string::npos;
}

// The client's own time limit, or an operating-system time-out anywhere in
// the chain of causes (a connect that timed out).
bool is_time_out(const base::http::HttpError& error) {
  if (error.is_timeout()) return true;
  const base::Error* cause = error.cause();
  if (cause == nullptr) return false;
  // causes() lists only what lies below an error's own message, so the message has to be tested
  // separately from the list.
  if (mentions_time_out(cause->message())) return true;
  return std::any_of(cause->causes().begin(), cause->causes().end(),
                     [](const std::string& text) { return mentions_time_out(text); });
}

}  // namespace

// The boxed payload is const because copies of the error share it: no copy can change what another
// one reads.
ApiError ApiError::requires_mfa(data_model::AuthResponse answer) {
  return ApiError(Kind::RequiresMfa, std::make_shared<const data_model::AuthResponse>(std::move(answer)));
}

ApiError ApiError::requires_enrollment(data_model::AuthResponse answer) {
  return ApiError(Kind::RequiresEnrollment, std::make_shared<const data_model::AuthResponse>(std::move(answer)));
}

ApiError ApiError::dpc_policy(data_model::DevicePosturePolicy policy) {
  return ApiError(Kind::DpcPolicy, std::make_shared<const data_model::DevicePosturePolicy>(std::move(policy)));
}

ApiError ApiError::other(base::Error error) {
  // `error` is copied here, not moved, because its causes are still read below.
  ApiError made(Kind::Other, error);
  const auto& causes = error.causes();
  if (!causes.empty()) {
    // Rebuilds the chain one level down. For "outer" caused by "middle" caused by "inner",
    // causes() is {middle, inner}, so the chain starts as "middle" and "inner" is added as its
    // cause. Without causes, other_cause_ stays null and cause() returns null.
    base::Error chain(causes.front());
    for (std::size_t i = 1; i < causes.size(); ++i) chain.caused_by(base::Error(causes[i]));
    made.other_cause_ = std::make_shared<const base::Error>(std::move(chain));
  }
  return made;
}

const data_model::AuthResponse* ApiError::auth_response() const {
  // Two steps: the outer pointer is null for another payload type, the inner one is the shared
  // answer. Both login kinds use this type, so a non-null result does not tell which of them it
  // is.
  const auto* held = payload_of<std::shared_ptr<const data_model::AuthResponse>>(payload_);
  return held != nullptr ? held->get() : nullptr;
}

const data_model::DevicePosturePolicy* ApiError::posture_policy() const {
  const auto* held = payload_of<std::shared_ptr<const data_model::DevicePosturePolicy>>(payload_);
  return held != nullptr ? held->get() : nullptr;
}

const std::vector<std::string>* ApiError::errors() const { return payload_of<std::vector<std::string>>(payload_); }
const std::string* ApiError::detail() const { return payload_of<std::string>(payload_); }
const base::json::Error* ApiError::json_error() const { return payload_of<base::json::Error>(payload_); }
const base::http::HttpError* ApiError::http_error() const { return payload_of<base::http::HttpError>(payload_); }
const base::Error* ApiError::other_error() const { return payload_of<base::Error>(payload_); }

std::string ApiError::message() const {
  switch (kind_) {
    case Kind::LoggedOut:
      return "logged out";
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Forbidden:
      return "Permission denied.";
    case Kind::RequiresMfa:
      return "Requires MFA challenge";
    case Kind::RequiresEnrollment:
      return "Requires MFA enrollment";
    case Kind::InvalidMfa:
      return "Wrong code. Try again.";
    case Kind::DpcPolicy:
      return "failing device posture";
    case Kind::NonFieldError:
      return "non field errors: " + base::codec::diagnostic(*errors());
    case Kind::DeviceError:
      return "device errors: " + base::codec::diagnostic(*errors());
    case Kind::DetailError:
      return *detail();
    case Kind::Deserialization:
      return "deserialization error";
    case Kind::Transport:
      return http_error()->message();
    case Kind::Other:
      return other_error()->message();
  }
  // Reached only if kind_ holds a value outside the enumerators, as each kind returns above.
  return {};
}

const base::Error* ApiError::cause() const {
  if (kind_ == Kind::Transport) return http_error()->cause();
  if (kind_ == Kind::Other) return other_cause_.get();
  return nullptr;
}

void diagnostic_form(base::codec::DiagnosticWriter& writer, const ApiError& error) {
  std::string name;
  base::codec::append_diagnostic(name, error.kind_);
  auto tuple = writer.tuple(name);
  switch (error.kind_) {
    case ApiError::Kind::RequiresMfa:
    case ApiError::Kind::RequiresEnrollment:
      tuple.item(*error.auth_response());
      break;
    case ApiError::Kind::DpcPolicy:
      tuple.item(*error.posture_policy());
      break;
    case ApiError::Kind::NonFieldError:
    case ApiError::Kind::DeviceError:
      tuple.item(*error.errors());
      break;
    case ApiError::Kind::DetailError:
      tuple.item(*error.detail());
      break;
    case ApiError::Kind::Deserialization:
      tuple.item(*error.json_error());
      break;
    case ApiError::Kind::Transport:
      tuple.item(*error.http_error());
      break;
    case ApiError::Kind::Other:
      tuple.item(*error.other_error());
      break;
    // The kinds without a payload print as a bare name, such as "LoggedOut". A new kind with a
    // payload would also land here and lose it from the logs.
    default:
      break;
  }
  tuple.finish();
}

bool operator==(const ApiError& a, const ApiError& b) {
  if (a.kind_ != b.kind_) return false;
  // The kinds are equal by now, so b holds the same alternative and its accessor is not null. The
  // two boxed payloads are compared through their pointers, since shared_ptr's own equality
  // compares addresses. other_cause_ needs no comparison, being derived from the payload's error.
  if (const auto* answer = a.auth_response()) return *answer == *b.auth_response();
  if (const auto* policy = a.posture_policy()) return *policy == *b.posture_policy();
  return a.payload_ == b.payload_;
}

std::string fmt_api_error(const ApiError& error) { return error.message(); }

std::string fmt_api_error_debug(const ApiError& error) { return base::codec::diagnostic(error); }

std::string user_error_text(const ApiError& error) {
  switch (error.kind()) {
    case ApiError::Kind::LoggedOut:
      return "Invalid request. Try logging out and back in.";
    case ApiError::Kind::Unauthorized:
      return "Wrong password. Try again or click Forgot password.";
    case ApiError::Kind::DpcPolicy:
      return "Device posture is non-compliant.";
    case ApiError::Kind::Deserialization:
      return "Unable to communicate with server.";
    case ApiError::Kind::Transport: {
      const base::http::HttpError& http = *error.http_error();
      // Tested before the status and the message, because a connect that timed out would otherwise
      // show only "error trying to connect".
      if (is_time_out(http)) return "Timed out communicating with server.";
      if (const auto status = http.status()) {
        // A 500 gives "Error: Internal Server Error"; a status with no known phrase, such as 599,
        // gives "Error: unknown".
        const auto phrase = base::http::reason_phrase(*status);
        return "Error: " + std::string(phrase ? *phrase : "unknown");
      }
      return http.message();
    }
    default:
      return error.message();
  }
}

}  // namespace manager::clients::marrowgate
