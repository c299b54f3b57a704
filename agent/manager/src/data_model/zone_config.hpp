#pragma once
// The device's place in a zone, as the management service describes it: the
// WireGuard peer the tunnel talks to, the interface the agent sets up, the
// probe targets and the zone. Read from the teleport query, the connect and
// teleport answers and the WebSocket message "peer.config.changed"; the
// agent writes it only where a message is written back (tests, the message
// writer). Texts are kept as received; the tunnel configuration checks them.
//
// JSON: object or array form. `is_quarantined` and `is_teleported` may come
// as text ("True" reads as true, any text but a case variant of "true" as
// false); `is_teleported`, `zone_id`, `zone_name` and the interface's
// `public_key` may be missing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/json/codec.hpp"
#include "base/json/lenient.hpp"
#include "base/json/record.hpp"

namespace manager::data_model {

// The tunnel MTU as the server sends it: a number or a text holding one. A
// text that holds no number, and 0 in any form, read as none: an MTU of 0
// would leave the tunnel unable to carry a packet. The tunnel's configuration
// (manager/src/wireguard/config, `tunnel_config_from_response`) gives none
// its own fallback; the runtime configuration's `mtu` override still wins
// over either. Written as the number, none as 0 (which reads back as none).
struct MtuJson {
  static base::json::Status read(base::json::Value value, std::optional<std::uint32_t>& out,
                                 base::json::ReadContext context);
  static void write(const std::optional<std::uint32_t>& value, base::json::Writer& writer);
};

struct InterfaceModel {
  std::string address;  // the tunnel interface's IP address, no prefix length
  std::vector<std::string> dns;
  std::optional<std::uint32_t> mtu;  // never 0; see MtuJson
  std::string dns_suffix;            // empty: no search domain
  // The device's own WireGuard public key for this peer; it routes a pushed
  // configuration to the tenancy that holds the key.
  std::optional<std::string> public_key;

  friend bool operator==(const InterfaceModel&, const InterfaceModel&) = default;
};
BOOST_DESCRIBE_STRUCT(InterfaceModel, (), (address, dns, mtu, dns_suffix, public_key))

struct InterfaceModelJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "mtu", .flags = base::json::kRequired}};
  using codecs = std::tuple<base::json::With<&InterfaceModel::mtu, MtuJson>>;
};
InterfaceModelJson json_record(std::type_identity<InterfaceModel>);

struct PeerModel {
  std::string public_key;  // standard Base64 of 32 bytes
  std::string endpoint;    // address and port, an IPv6 address in brackets
  std::vector<std::string> allowed_ips;

  friend bool operator==(const PeerModel&, const PeerModel&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerModel, (), (public_key, endpoint, allowed_ips))

struct ConfigResponse {
  std::uint64_t id = 0;  // the peer's id
  InterfaceModel interface;
  PeerModel peer;
  std::string public_probe;   // a URL
  std::string private_probe;  // an IPv4 address
  bool is_quarantined = false;
  bool is_teleported = false;
  std::optional<std::string> zone_id;
  std::optional<std::string> zone_name;

  friend bool operator==(const ConfigResponse&, const ConfigResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(ConfigResponse, (),
                      (id, interface, peer, public_probe, private_probe, is_quarantined, is_teleported, zone_id,
                       zone_name))

struct ConfigResponseJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "is_teleported", .flags = base::json::kDefault}};
  using codecs = std::tuple<base::json::With<&ConfigResponse::is_quarantined, base::json::StrOrBool>,
                            base::json::With<&ConfigResponse::is_teleported, base::json::StrOrBool>>;
};
ConfigResponseJson json_record(std::type_identity<ConfigResponse>);

}  // namespace manager::data_model
