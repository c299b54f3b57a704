/*
 * Turns a management answer into a typed tunnel configuration, then derives from it a hash, two
 * texts, and lists of name-server networks and search domains. Data flows one way:
 * tunnel_config_from_response sends the addresses, the peer key and the probe URI through the
 * parsers, stops at the first failure, and fills a Config that the functions after it only read.
 * Bad input comes back as a failed Result, while a failed public key derivation throws. No state
 * is kept between calls.
 */
#include "manager/src/wireguard/config.hpp"

#include <charconv>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/codec/base64.hpp"
#include "base/codec/siphash.hpp"

namespace manager::wireguard {

namespace {

constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";
constexpr std::string_view kInvalidUri = "invalid URI syntax";

// True for one or more ASCII digits, so signs, blanks and an empty text are not numbers.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The caller names T because it sets the range: from_chars reports a value that does not fit as an
// error, so with std::uint16_t "65535" gives 65535 and "65536" gives none. Leading zeros are
// accepted: "0080" reads as 80.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A tag of 0 or 1 goes in before the 4 or 16 address bytes, which keeps the two families apart in
// the hash. to_bytes leaves out the scope id, so hash_tunnel_config writes the endpoint's
// separately.
void hash_address(base::codec::SipHasher13& hasher, const IpAddress& address) {
  if (address.is_v4()) {
    hasher.write_u64(0);
    const auto bytes = address.to_v4().to_bytes();
    hasher.write(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  } else {
    hasher.write_u64(1);
    const auto bytes = address.to_v6().to_bytes();
    hasher.write(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  }
}

void hash_key(base::codec::SipHasher13& hasher, const WireguardKey& key) {
  hasher.write_usize(key.size());
  hasher.write(std::span<const std::uint8_t>(key));
}

}  // namespace

std::string SocketAddress::to_string() const {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), port);
  // Boost writes a scope id as "%id" after the address.
  return fmt::format("[{}]:{}", address.to_v6().to_string(), port);
}

std::string Uri::to_string() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += "://";
  }
  out += authority;
  out += path;
  // A query that is present but empty still writes the "?", so "/a?" and "/a" keep different
  // texts. hash_tunnel_config hashes this text and relies on that difference.
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

// A leading bracket selects the IPv6 form; anything else must be IPv4. Host names are not
// resolved, and the port is required in both forms.
base::Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // npos has to be tested first, because npos + 1 wraps to 0. After that, close + 1 is at most
    // the text's length, where substr gives an empty view instead of throwing, so "[::1]" fails
    // here for lack of a colon.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return base::fail(std::string(kInvalidSocketAddress));
    }
    // For "[fe80::1%2]:51820" the bracket closes at 10, so host is "fe80::1%2". The "%" at 7
    // splits it into "fe80::1" and scope 2, and the port text starts at 12.
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      // Only a numeric scope passes: an interface name such as "%eth0", or a "%" with nothing
      // after it, fails the whole address.
      const auto parsed = parse_decimal<std::uint32_t>(host.substr(percent + 1));
      if (!parsed) return base::fail(std::string(kInvalidSocketAddress));
      scope = *parsed;
      host = host.substr(0, percent);
    }
    const auto address = data_model::parse_ip_address(host);
    if (!address || !address->is_v6()) return base::fail(std::string(kInvalidSocketAddress));
    auto v6 = address->to_v6();
    v6.scope_id(scope);
    out.address = IpAddress(v6);
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the last colon sends an unbracketed "2001:db8::1:51820" to the IPv4 parser as
    // "2001:db8::1", which refuses it. Without brackets the end of an IPv6 address would be
    // ambiguous.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail(std::string(kInvalidSocketAddress));
    const auto address = data_model::parse_ipv4_address(text.substr(0, colon));
    if (!address) return base::fail(std::string(kInvalidSocketAddress));
    out.address = IpAddress(*address);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_decimal<std::uint16_t>(port_text);
  if (!port) return base::fail(std::string(kInvalidSocketAddress));
  out.port = *port;
  return out;
}

// The form is chosen by the first characters or the first colon, then one grammar has to match the
// whole text. The parts are kept percent-encoded, so to_string gives back the escapes as they were
// received.
base::Result<Uri> parse_uri(std::string_view text) {
  Uri out;
  if (text == "*") {
    out.path = "*";
    return out;
  }
  if (text.starts_with('/')) {
    const auto parsed = boost::urls::parse_origin_form(text);
    if (!parsed) return base::fail(std::string(kInvalidUri));
    out.path = std::string(parsed->encoded_path());
    if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
    return out;
  }
  // Only the first colon counts. In "probe.example:443" it is followed by "443", so the text goes
  // on to the authority form instead of being read as a scheme.
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos && text.substr(colon, 3) == "://") {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed || parsed->encoded_host().empty()) return base::fail(std::string(kInvalidUri));
    out.scheme = std::string(parsed->scheme());
    out.authority = std::string(parsed->encoded_authority());
    out.path = std::string(parsed->encoded_path());
    if (parsed->has_query()) out.query = std::string(parsed->encoded_query());
    return out;
  }
  const auto parsed = boost::urls::parse_authority(text);
  // User information is refused in this form, while the absolute form keeps it inside the
  // authority.
  if (!parsed || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return base::fail(std::string(kInvalidUri));
  }
  out.authority = std::string(text);
  return out;
}

base::Result<WireguardKey> parse_wireguard_key(std::string_view text) {
  auto bytes = base::codec::base64_decode(text, base::codec::kBase64Standard);
  if (!bytes) return base::unexpected(base::Error::from(bytes.error()));
  WireguardKey key{};
  // The size must be checked before the copy, since key has room for exactly 32 bytes and
  // std::copy does not look at the destination's end.
  if (bytes->size() != key.size()) return base::fail("wireguard key must be 32 bytes!");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string encode_wireguard_key(const WireguardKey& key) {
  return base::codec::base64_encode(std::span<const std::uint8_t>(key), base::codec::kBase64Standard);
}

WireguardKey public_key_from_private(const WireguardKey& private_key) {
  // The unique_ptr frees the key object on the normal return and on the throw below, and skips the
  // call when creation returned null.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
      &EVP_PKEY_free);
  WireguardKey public_key{};
  // Passed in as the room in the buffer and set by OpenSSL to the bytes written, which is why it
  // is compared again afterwards.
  std::size_t length = public_key.size();
  // Any 32 bytes are a valid X25519 private key; only an allocation failure
  // gets here.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    throw std::runtime_error("X25519 public key derivation failed");
  }
  return public_key;
}

// The response is taken by value so that its strings can be moved from. A failed check returns
// only the error, never a partly filled Config.
base::Result<Config> tunnel_config_from_response(data_model::ConfigResponse response,
                                                 const WireguardKey& private_key) {
  Config config;
  // An empty suffix adds no entry, so the list holds either no domain or one.
  if (!response.interface.dns_suffix.empty()) config.search_domains.push_back(std::move(response.interface.dns_suffix));

  const auto private_probe = data_model::parse_ipv4_address(response.private_probe);
  if (!private_probe) return base::fail("malformed private probe", base::Error("invalid IPv4 address syntax"));
  config.private_probe = *private_probe;

  auto peer_key = parse_wireguard_key(response.peer.public_key);
  if (!peer_key) return base::fail("malformed peer pubkey", std::move(peer_key.error()));
  config.peer_public_key = *peer_key;

  auto endpoint = parse_socket_address(response.peer.endpoint);
  if (!endpoint) return base::fail("malformed endpoint", std::move(endpoint.error()));
  config.endpoint = std::move(*endpoint);

  const auto iface_ip = data_model::parse_ip_address(response.interface.address);
  if (!iface_ip) return base::fail("malformed iface addr", base::Error("invalid IP address syntax"));
  config.iface_ip = *iface_ip;

  config.name_servers.reserve(response.interface.dns.size());
  for (const auto& text : response.interface.dns) {
    const auto server = data_model::parse_ip_address(text);
    if (!server) return base::fail("malformed name server(s)", base::Error("invalid IP address syntax"));
    config.name_servers.push_back(*server);
  }

  auto public_probe = parse_uri(response.public_probe);
  if (!public_probe) return base::fail("malformed public probe", std::move(public_probe.error()));
  config.public_probe = std::move(*public_probe);

  // These fields need no parsing and cannot fail. A missing MTU is replaced here, so readers of
  // the Config see a plain number.
  config.id = response.id;
  config.mtu = response.interface.mtu.value_or(kDefaultTunnelMtu);
  config.private_key = private_key;
  return config;
}

std::uint64_t hash_tunnel_config(const Config& config) {
  base::codec::SipHasher13 hasher;
  hasher.write_u64(config.id);
  hash_key(hasher, config.private_key);
  hash_key(hasher, config.peer_public_key);
  hash_address(hasher, config.endpoint.address);
  hasher.write_u16(config.endpoint.port);
  // hash_address has already fed the family tag, so writing these values for IPv6 alone cannot
  // make an IPv4 endpoint look like an IPv6 one.
  if (config.endpoint.address.is_v6()) {
    hasher.write_u32(0);  // flow info: never set
    hasher.write_u32(static_cast<std::uint32_t>(config.endpoint.address.to_v6().scope_id()));
  }
  hash_address(hasher, config.iface_ip);
  hasher.write_u32(config.mtu);
  const auto probe = config.private_probe.to_bytes();
  hasher.write(std::span<const std::uint8_t>(probe.data(), probe.size()));
  hasher.write_str(config.public_probe.to_string());
  // The count before each list marks where it ends, so entries cannot slide between a list and
  // whatever is hashed after it.
  hasher.write_usize(config.name_servers.size());
  for (const auto& server : config.name_servers) hash_address(hasher, server);
  hasher.write_usize(config.search_domains.size());
  for (const auto& domain : config.search_domains) hasher.write_str(domain);
  return hasher.finish();
}

void diagnostic_form(base::codec::DiagnosticWriter& w, const Config& config) {
  // raw_field writes the text without quotes, unlike the strings in search_domains. The public key
  // is derived anew for each call.
  w.record("Config")
      .raw_field("our_public_key", encode_wireguard_key(public_key_from_private(config.private_key)))
      .raw_field("peer_public_key", encode_wireguard_key(config.peer_public_key))
      .raw_field("endpoint", config.endpoint.to_string())
      .field("iface_ip", config.iface_ip)
      .field("mtu", config.mtu)
      .field("private_probe", config.private_probe)
      .raw_field("public_probe", config.public_probe.to_string())
      .field("name_servers", config.name_servers)
      .field("search_domains", config.search_domains)
      .finish();
}

std::string fmt_tunnel_config(const Config& config) { return base::codec::diagnostic(config); }

std::string render_tunnel_config(const Config& config,
                                 const std::optional<std::vector<IpNetwork>>& allowed_ips_override) {
  std::vector<std::string> dns;
  for (const auto& server : config.name_servers) dns.push_back(server.to_string());
  // Servers come first and domains after them on the same DNS line; with neither, the line reads
  // "DNS = " and nothing more.
  dns.insert(dns.end(), config.search_domains.begin(), config.search_domains.end());
  std::string allowed = "0.0.0.0/0";
  if (allowed_ips_override) {
    std::vector<std::string> networks;
    for (const auto& network : *allowed_ips_override) networks.push_back(data_model::network_text(network));
    allowed = fmt::format("{}", fmt::join(networks, ", "));
  }
  // The private key is a secret: the text goes to the log.
  return fmt::format(
      "[Interface]\n"
      "Address = {}\n"
      "PrivateKey = redacted\n"
      "DNS = {}\n"
      "\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "Endpoint = {}\n"
      "AllowedIps = {}\n",
      config.iface_ip.to_string(), fmt::join(dns, ", "), encode_wireguard_key(config.peer_public_key),
      config.endpoint.to_string(), allowed);
}

std::vector<IpNetwork> name_server_networks(const Config& config) {
  std::vector<IpNetwork> out;
  out.reserve(config.name_servers.size());
  for (const auto& server : config.name_servers) {
    if (server.is_v4()) {
      out.emplace_back(boost::asio::ip::network_v4(server.to_v4(), 32));
    } else {
      out.emplace_back(boost::asio::ip::network_v6(server.to_v6(), 128));
    }
  }
  return out;
}

// Returns a copy, so the result stays valid after the Config is gone.
std::vector<std::string> search_domains(const Config& config) { return config.search_domains; }

}  // namespace manager::wireguard
