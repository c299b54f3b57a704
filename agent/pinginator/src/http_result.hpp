#pragma once
// The measurements of one HTTP probe. Times are whole milliseconds (truncated)
// of the monotonic clock; a step that did not run, or failed, leaves its
// field 0 (none for `target_ip`), so a failed probe still reports what it
// measured before the failing step.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/describe/class.hpp>

namespace pinginator {

struct HttpResult {
  // The probed URI in its text form.
  std::string target;
  // The address the TCP connection went to, once the lookup succeeded.
  std::optional<boost::asio::ip::address> target_ip;
  // 0 until the response head has arrived.
  std::uint16_t status_code = 0;
  std::uint64_t ns_lookup = 0;
  std::uint64_t tcp_connect = 0;
  std::uint64_t tls_handshake = 0;
  // From the end of the TLS step to the response head.
  std::uint64_t response = 0;
  std::uint64_t body = 0;
  std::uint64_t total = 0;
  // Body bytes received, after the transfer framing is removed.
  std::uint64_t size = 0;

  friend bool operator==(const HttpResult&, const HttpResult&) = default;
};
BOOST_DESCRIBE_STRUCT(HttpResult, (),
                      (target, target_ip, status_code, ns_lookup, tcp_connect, tls_handshake, response, body,
                       total, size))

}  // namespace pinginator
