/*
 * Builds HTTP errors and renders them in two ways. The message depends on the kind and, for a
 * status error, on the class of the code; the diagnostic record adds the URL, the status and the
 * chain of causes where they are present.
 */
#include "base/http/http_error.hpp"

namespace base::http {

HttpError HttpError::status_error(int status, std::string url) {
  HttpError error(Kind::Status, std::move(url));
  error.status_ = status;
  return error;
}

HttpError HttpError::decode_error(std::string url, Error cause) {
  return HttpError(Kind::Decode, std::move(url), std::move(cause));
}

std::string HttpError::message() const {
  // There is no default label, so a compiler can warn about a kind without a text.
  switch (kind_) {
    case Kind::InvalidUrl:
      return "invalid URL";
    case Kind::InvalidHeader:
      return "invalid header";
    case Kind::InvalidRequest:
      return "invalid request";
    case Kind::BodyRead:
      return "error reading the request body";
    case Kind::Connect:
      return "error trying to connect";
    case Kind::Tls:
      return "TLS handshake failed";
    case Kind::Timeout:
      return "operation timed out";
    case Kind::Connection:
      return "connection failed";
    case Kind::Protocol:
      return "invalid HTTP answer";
    case Kind::Decode:
      return "error decoding answer body";
    case Kind::TooLarge:
      return "answer body too large";
    case Kind::Redirect:
      return "too many redirects";
    case Kind::Status: {
      // The public constructor can make a Status error without a code; 0 then gives the neutral
      // text, as 302 does, while 404 is a client and 503 a server error.
      const int code = status_.value_or(0);
      if (code >= 400 && code < 500) return "HTTP status client error";
      if (code >= 500 && code < 600) return "HTTP status server error";
      return "HTTP status error";
    }
    case Kind::Setup:
      return "Unable to create http client";
    case Kind::Other:
      break;
  }
  return "request failed";
}

void diagnostic_form(codec::DiagnosticWriter& w, const HttpError& e) {
  auto record = w.record("HttpError");
  record.field("kind", e.kind_);
  if (!e.url_.empty()) record.field("url", e.url_);
  if (e.status_) record.field("status", *e.status_);
  if (e.cause_) {
    // A cause "a" with the causes "b" and "c" becomes "a: b: c".
    std::string chain = e.cause_->message();
    for (const std::string& cause : e.cause_->causes()) chain.append(": ").append(cause);
    record.field("cause", chain);
  }
  record.finish();
}

}  // namespace base::http
