#pragma once
// The error of the probe library. Its text form becomes the `error` of an
// HTTP-failure telemetry record; its diagnostic form goes to DEBUG lines.
//
// A kind that wraps a lower layer's error (the resolver's, the HTTP
// connection's, the operating system's, the TLS layer's) shows exactly that
// error's text, with nothing added.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/describe/enum.hpp>

#include "base/codec/diagnostic.hpp"
#include "base/error/error.hpp"

namespace pinginator {

class PingError {
 public:
  enum class Kind {
    InvalidDomain,  // "Invalid domain"
    Timeout,        // "Timeout": the name lookup took longer than 5 seconds
    ResolveError,   // the resolver's own text
    NoIp,           // "DNS response did not contain ipv4"
    InvalidScheme,  // "Scheme '<scheme>' unsupported"
    Http,           // the HTTP connection layer's own text
    Io,             // the operating system's own text
    Tls,            // the TLS layer's own text
  };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, InvalidDomain, Timeout, ResolveError, NoIp, InvalidScheme, Http, Io, Tls)

  static PingError invalid_domain() { return PingError(Kind::InvalidDomain, std::monostate{}); }
  static PingError timeout() { return PingError(Kind::Timeout, std::monostate{}); }
  static PingError no_ip() { return PingError(Kind::NoIp, std::monostate{}); }
  static PingError invalid_scheme(std::string scheme) { return PingError(Kind::InvalidScheme, std::move(scheme)); }
  static PingError resolve_error(base::Error error) { return PingError(Kind::ResolveError, std::move(error)); }
  static PingError http(base::Error error) { return PingError(Kind::Http, std::move(error)); }
  static PingError io(base::Error error) { return PingError(Kind::Io, std::move(error)); }
  static PingError tls(base::Error error) { return PingError(Kind::Tls, std::move(error)); }

  Kind kind() const { return kind_; }
  // The wrapped error of ResolveError, Http, Io and Tls.
  const base::Error* wrapped() const { return std::get_if<base::Error>(&carried_); }
  // The scheme of InvalidScheme.
  const std::string* scheme() const { return std::get_if<std::string>(&carried_); }

  // The text form.
  std::string message() const;

  // The kind's name; a kind that carries something adds its diagnostic form
  // in parentheses: `InvalidScheme("ftp")`, `Io(connection refused)`.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const PingError& e);

  friend bool operator==(const PingError&, const PingError&) = default;

 private:
  PingError(Kind kind, std::variant<std::monostate, std::string, base::Error> carried)
      : kind_(kind), carried_(std::move(carried)) {}

  Kind kind_;
  std::variant<std::monostate, std::string, base::Error> carried_;
};

}  // namespace pinginator
