/*
 * Sorts the text into one of the three shapes and rebuilds a normalised form from its parts. A
 * leading slash is settled on its own; the other two shapes are reduced to an authority, which
 * then goes through the same checks for host and port. Boost.URL does the parsing, while the
 * choice of shape, the port range and the spelling of the scheme are decided here.
 */
#include "pinginator/src/uri.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace pinginator {
namespace {

// Converts to a failed `Result` of whatever value type the caller returns, so `port_of` and
// `parse` share it.
std::unexpected<base::Error> invalid(std::string_view why) { return base::fail("invalid URI: " + std::string(why)); }

// A letter, then letters, digits, '+', '-' or '.'. The casts matter because the <cctype> functions
// are undefined for negative `char` values.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The empty port of "host:" counts as none, as no port.
base::Result<std::optional<std::uint16_t>> port_of(const boost::urls::authority_view& authority) {
  if (!authority.has_port() || authority.port().empty()) return std::nullopt;
  const std::string_view text = authority.port();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three ways to fail: a number too big for `unsigned`, characters left over after the digits,
  // and a value such as 99999 that parses but exceeds 65535.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return invalid("port out of range");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

base::Result<ProbeUri> ProbeUri::parse(std::string_view text) {
  if (text.empty()) return invalid("empty");
  ProbeUri uri;

  // Returns with scheme, authority, host and port unset, which is how callers recognise a path
  // alone.
  if (text.front() == '/') {
    auto origin = boost::urls::parse_origin_form(text);
    if (!origin) return invalid(origin.error().message());
    uri.text_ = std::string(origin->encoded_resource());
    return uri;
  }

  std::string_view authority_text;
  std::string path_and_query;
  if (const auto colon = text.find("://"); colon != std::string_view::npos && is_scheme(text.substr(0, colon))) {
    const std::string_view scheme = text.substr(0, colon);
    auto absolute = boost::urls::parse_uri(text);
    if (!absolute) return invalid(absolute.error().message());
    if (!absolute->has_authority() || absolute->encoded_authority().empty()) return invalid("no authority");
    const std::string lowered = lower(scheme);
    uri.scheme_ = (lowered == "http" || lowered == "https") ? lowered : std::string(scheme);
    authority_text = absolute->encoded_authority();
    path_and_query = absolute->encoded_path().empty() ? "/" : std::string(absolute->encoded_path());
    // `has_query` is also true for an empty query, so a bare trailing "?" is kept.
    if (absolute->has_query()) path_and_query += "?" + std::string(absolute->encoded_query());
  } else {
    // Without a scheme the whole text must be an authority: "host:8080/x" is
    // neither shape.
    authority_text = text;
  }

  auto authority = boost::urls::parse_authority(authority_text);
  if (!authority) return invalid(authority.error().message());
  // An authority can be well formed and still lack a host, as in ":80".
  if (authority->encoded_host().empty()) return invalid("no host");
  auto port = port_of(*authority);
  if (!port) return std::unexpected(port.error());

  // The host is known to be non-empty here, so `has_authority` and a non-empty `host` go together.
  uri.authority_ = std::string(authority_text);
  uri.host_ = std::string(authority->encoded_host());
  if (authority->host_type() == boost::urls::host_type::ipv4) {
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(uri.host_, ec);
    if (!ec) uri.ipv4_host_ = v4;
  }
  uri.port_ = *port;
  uri.text_ = uri.scheme_ ? *uri.scheme_ + "://" + uri.authority_ + path_and_query : uri.authority_;
  return uri;
}

}  // namespace pinginator
