/*
 * Pins down the two written forms of PingError: the plain text and the diagnostic form. One table
 * covers the eight kinds, and a separate test covers a wrapped error that has a cause of its own.
 */
#include "pinginator/src/error.hpp"

#include <gtest/gtest.h>

#include "base/codec/diagnostic.hpp"

namespace pinginator {
namespace {

TEST(PingErrorTest, TextAndDiagnosticForms) {
  struct Case {
    PingError error;
    std::string_view text;
    std::string_view diagnostic;
  } cases[] = {
      {PingError::invalid_domain(), "Invalid domain", "InvalidDomain"},
      {PingError::timeout(), "Timeout", "Timeout"},
      {PingError::no_ip(), "DNS response did not contain ipv4", "NoIp"},
      // The scheme stands between single quotes, run together with the rest.
      {PingError::invalid_scheme("ftp"), "Scheme 'ftp' unsupported", "InvalidScheme(\"ftp\")"},
      // Wrapped errors show their own text, with no prefix or kind name.
      {PingError::io(base::Error("Connection refused (os error 111)")), "Connection refused (os error 111)",
       "Io(Connection refused (os error 111))"},
      {PingError::resolve_error(base::Error("Domain name not found")), "Domain name not found",
       "ResolveError(Domain name not found)"},
      {PingError::http(base::Error("connection closed before message completed")),
       "connection closed before message completed", "Http(connection closed before message completed)"},
      {PingError::tls(base::Error("certificate verify failed")), "certificate verify failed",
       "Tls(certificate verify failed)"},
  };
  // Both forms are checked on the same object, so a row such as "ftp" shows the two quoting styles
  // side by side: single quotes in the text, double quotes in the diagnostic.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(base::codec::diagnostic(c.error), c.diagnostic);
  }
}

TEST(PingErrorTest, WrappedErrorKeepsItsCausesOutOfTheText) {
  base::Error cause("tls alert", base::Error("unknown ca"));
  const PingError error = PingError::tls(cause);
  // Only the outer error's text appears; "unknown ca" stays reachable through wrapped().
  EXPECT_EQ(error.message(), "tls alert");
  EXPECT_EQ(*error.wrapped(), cause);
  // Converting to the general error type must keep the same text.
  EXPECT_EQ(base::Error::from(error).message(), "tls alert");
}

}  // namespace
}  // namespace pinginator
