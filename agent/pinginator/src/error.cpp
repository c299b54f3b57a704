/*
 * Turns a PingError into its two written forms, both built from the kind and the payload carried
 * beside it.
 */
#include "pinginator/src/error.hpp"

namespace pinginator {

std::string PingError::message() const {
  switch (kind_) {
    case Kind::InvalidDomain: return "Invalid domain";
    case Kind::Timeout: return "Timeout";
    case Kind::NoIp: return "DNS response did not contain ipv4";
    case Kind::InvalidScheme: return "Scheme '" + *scheme() + "' unsupported";
    // These kinds carry a base::Error, so wrapped() is non-null here.
    case Kind::ResolveError:
    case Kind::Http:
    case Kind::Io:
    case Kind::Tls: return wrapped()->message();
  }
  return {};
}

void diagnostic_form(base::codec::DiagnosticWriter& w, const PingError& e) {
  // At most one accessor is non-null, since both look into the same variant.
  if (const std::string* scheme = e.scheme()) {
    w.value(e.kind()).raw("(").quoted(*scheme).raw(")");
  } else if (const base::Error* wrapped = e.wrapped()) {
    w.value(e.kind()).raw("(").raw(wrapped->diagnostic()).raw(")");
  } else {
    w.value(e.kind());
  }
}

}  // namespace pinginator
