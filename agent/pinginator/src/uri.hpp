#pragma once
// The target of an HTTP probe: a URI in one of three shapes,
//
//   absolute        scheme "://" authority [path] ["?" query]   http://a.example:8080/x?y=1
//   authority only  host [":" port]                             a.example:8080
//   path only       "/" path ["?" query]                        /status
//
// Only the first two name a host, so only they can be probed. A fragment is
// dropped. The schemes "http" and "https" are recognised whatever their case
// and kept in lower case; any other scheme is kept as written (the probe
// refuses it by name).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "base/error/error.hpp"

namespace pinginator {

class ProbeUri {
 public:
  // Fails with a text that says what is wrong ("invalid URI: ...").
  static base::Result<ProbeUri> parse(std::string_view text);

  const std::optional<std::string>& scheme() const { return scheme_; }
  bool has_authority() const { return !authority_.empty(); }
  // The authority's host without user part and port; an IPv6 literal keeps
  // its brackets. Empty without an authority.
  const std::string& host() const { return host_; }
  // Set when the host is written as a dotted IPv4 address.
  const std::optional<boost::asio::ip::address_v4>& ipv4_host() const { return ipv4_host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The text form: scheme "://" authority path ("/" for an empty one) and
  // "?" query; an authority alone; or a path and query alone.
  const std::string& text() const { return text_; }

  friend bool operator==(const ProbeUri& a, const ProbeUri& b) { return a.text_ == b.text_; }

 private:
  ProbeUri() = default;

  std::optional<std::string> scheme_;
  std::string authority_;
  std::string host_;
  std::optional<boost::asio::ip::address_v4> ipv4_host_;
  std::optional<std::uint16_t> port_;
  std::string text_;
};

}  // namespace pinginator
