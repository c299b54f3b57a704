/*
 * Feeds literal texts to `ProbeUri::parse` and compares the parts and the rebuilt text form. One
 * table covers the accepted shapes, a second test the recognition of IPv4 hosts, and a third the
 * texts that must be refused.
 */
#include "pinginator/src/uri.hpp"

#include <gtest/gtest.h>

namespace pinginator {
namespace {

TEST(ProbeUriTest, ShapesAndTextForms) {
  // `input` is what is parsed and `text` the normalised form expected back; the two differ where a
  // path is added, a fragment dropped or a scheme put in lower case.
  struct Case {
    std::string_view input;
    std::string_view text;
    std::optional<std::string> scheme;
    std::string_view host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://probe.test:8080/status?full=1", "http://probe.test:8080/status?full=1", "http", "probe.test", 8080},
      // An empty path prints as "/"; the fragment is dropped.
      {"https://probe.test", "https://probe.test/", "https", "probe.test", std::nullopt},
      {"https://probe.test/a#part", "https://probe.test/a", "https", "probe.test", std::nullopt},
      // Known schemes in lower case, others as written.
      {"HTTP://Probe.Test/x", "http://Probe.Test/x", "http", "Probe.Test", std::nullopt},
      {"ftp://probe.test/file", "ftp://probe.test/file", "ftp", "probe.test", std::nullopt},
      {"FTP://probe.test/", "FTP://probe.test/", "FTP", "probe.test", std::nullopt},
      // The user part belongs to the authority, not to the host.
      {"http://user:pw@probe.test:81/", "http://user:pw@probe.test:81/", "http", "probe.test", 81},
      {"http://[::1]:8080/", "http://[::1]:8080/", "http", "[::1]", 8080},
      {"http://probe.test:/", "http://probe.test:/", "http", "probe.test", std::nullopt},
      // An authority alone: no scheme, no path.
      {"probe.test:8080", "probe.test:8080", std::nullopt, "probe.test", 8080},
      {"probe.test", "probe.test", std::nullopt, "probe.test", std::nullopt},
      // A path alone has no host.
      {"/status?full=1", "/status?full=1", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto uri = ProbeUri::parse(c.input);
    // Stops before the result is dereferenced and prints the parser's reason.
    ASSERT_TRUE(uri) << uri.error().message();
    EXPECT_EQ(uri->text(), c.text);
    EXPECT_EQ(uri->scheme(), c.scheme);
    EXPECT_EQ(uri->host(), c.host);
    EXPECT_EQ(uri->port(), c.port);
    // Only the path-only row has an empty host, and it must be the only one without an authority.
    EXPECT_EQ(uri->has_authority(), !c.host.empty());
  }
}

// Covers both shapes that can name a host: within an absolute URI and as an authority alone.
TEST(ProbeUriTest, Ipv4LiteralHostsAreKnownAsSuch) {
  EXPECT_EQ(ProbeUri::parse("http://192.0.2.7:8080/")->ipv4_host(), boost::asio::ip::make_address_v4("192.0.2.7"));
  EXPECT_EQ(ProbeUri::parse("192.0.2.7")->ipv4_host(), boost::asio::ip::make_address_v4("192.0.2.7"));
  // Not dotted-quad IPv4: names to look up.
  EXPECT_FALSE(ProbeUri::parse("http://192.0.2/")->ipv4_host());
  // An IPv6 literal is an address too, but `ipv4_host` stays empty for it.
  EXPECT_FALSE(ProbeUri::parse("http://[::1]/")->ipv4_host());
  EXPECT_FALSE(ProbeUri::parse("http://probe.test/")->ipv4_host());
}

TEST(ProbeUriTest, RefusesWhatIsNoneOfTheShapes) {
  for (std::string_view input : {"", "probe.test:8080/path", "http:///path", "http://probe.test:99999/",
                                 "http://pro be.test/", "probe.test/path", "/a b"}) {
    SCOPED_TRACE(input);
    auto uri = ProbeUri::parse(input);
    // Must hold before `error()` is read, which is valid only on a failed result.
    ASSERT_FALSE(uri);
    // `rfind` at position 0 gives 0 exactly when the message starts with the prefix; what follows
    // it may vary.
    EXPECT_EQ(uri.error().message().rfind("invalid URI: ", 0), 0u) << uri.error().message();
  }
}

}  // namespace
}  // namespace pinginator
