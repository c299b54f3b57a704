#pragma once
// The error of every HTTP exchange: a kind with a fixed English text, the URL
// it concerns, the answer's status for a status error, and the lower layer's
// error (libcurl's text, an I/O error, a reader's error) as the cause.

#include <optional>
#include <string>
#include <utility>

#include <boost/describe/enum.hpp>

#include "base/codec/diagnostic.hpp"
#include "base/error/error.hpp"

namespace base::http {

class HttpError {
 public:
  enum class Kind {
    InvalidUrl,      // "invalid URL"
    InvalidHeader,   // "invalid header": a name that is not a token, a value with CR, LF or another control byte
    InvalidRequest,  // "invalid request": parts of the request that do not go together
    BodyRead,        // "error reading the request body": the file of a form could not be read
    Connect,         // "error trying to connect"
    Tls,             // "TLS handshake failed": certificate refused, no common cipher, bad CA file
    Timeout,         // "operation timed out"
    Connection,      // "connection failed": reset or closed while sending or receiving
    Protocol,        // "invalid HTTP answer"
    Decode,          // "error decoding answer body"
    TooLarge,        // "answer body too large"
    Redirect,        // "too many redirects"
    Status,          // "HTTP status client error" / "HTTP status server error" / "HTTP status error"
    Setup,           // "Unable to create http client"
    Other,           // "request failed"
  };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, InvalidUrl, InvalidHeader, InvalidRequest, BodyRead, Connect, Tls, Timeout,
                             Connection, Protocol, Decode, TooLarge, Redirect, Status, Setup, Other)

  explicit HttpError(Kind kind, std::string url = {}, std::optional<Error> cause = std::nullopt)
      : kind_(kind), url_(std::move(url)), cause_(std::move(cause)) {}

  // An answer whose status the caller refuses (the code and the final URL).
  static HttpError status_error(int status, std::string url);
  // An answer body that does not read as what the caller expected.
  static HttpError decode_error(std::string url, Error cause);

  Kind kind() const { return kind_; }
  // The request's URL; empty where none applies (client set-up).
  const std::string& url() const { return url_; }
  // Set for the kind Status only.
  std::optional<int> status() const { return status_; }

  // The kind's fixed text.
  std::string message() const;
  const Error* cause() const { return cause_ ? &*cause_ : nullptr; }

  bool is_timeout() const { return kind_ == Kind::Timeout; }

  // False when the exchange ended before a connection to the server was
  // established: refused or unresolved, a TLS handshake that failed, a time
  // limit reached while connecting. The server cannot be reached from here.
  bool connection_established() const {
    return established_ && kind_ != Kind::Connect && kind_ != Kind::Tls;
  }
  // This error, marked as having ended before a connection was established.
  HttpError before_connection() && {
    established_ = false;
    return std::move(*this);
  }

  // `HttpError { kind: Timeout, url: "https://...", cause: "..." }`; the
  // status is shown for status errors, the cause chain joined by ": ".
  friend void diagnostic_form(codec::DiagnosticWriter& w, const HttpError& e);

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  Kind kind_;
  std::string url_;
  std::optional<int> status_;
  std::optional<Error> cause_;
  bool established_ = true;
};

}  // namespace base::http
