#pragma once
// The two calls that register the device's WireGuard key with a zone: the
// request bodies of connect (POST "/zones/peers/connect/") and teleport
// (POST "/zones/peers/teleport/"), and the connect answer, which does not
// name its shape.
//
// Bodies: `base::json::to_text(request)`, keys in declaration order, the key
// "posture" left out (not null) when there is none.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error/error.hpp"
#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/data_model/metadata.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/zone_config.hpp"

namespace manager::data_model {

struct PeerConnectRequest {
  std::string public_key;  // the tenancy's WireGuard public key, standard Base64
  std::string device;      // the device uuid
  Metadata metadata;
  std::optional<Posture> posture;  // present when the tenancy holds a posture policy

  friend bool operator==(const PeerConnectRequest&, const PeerConnectRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerConnectRequest, (), (public_key, device, metadata, posture))

struct PeerConnectRequestJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "posture", .flags = base::json::kSkipIfNone}};
};
PeerConnectRequestJson json_record(std::type_identity<PeerConnectRequest>);

// The four texts come from the tray's teleport request; an empty one is sent
// as "".
struct PeerTeleportRequest {
  std::string public_key;
  std::string device;
  std::string zone;    // the id of the zone to move into
  // The challenge's token and code are secrets for as long as they are valid.
  base::Secret token;  // the teleport challenge's token
  base::Secret code;   // the one-time code answering it
  std::string reason;  // the user's stated reason
  Metadata metadata;
  std::optional<Posture> posture;

  friend bool operator==(const PeerTeleportRequest&, const PeerTeleportRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerTeleportRequest, (), (public_key, device, zone, token, code, reason, metadata, posture))

struct PeerTeleportRequestJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "posture", .flags = base::json::kSkipIfNone}};
};
PeerTeleportRequestJson json_record(std::type_identity<PeerTeleportRequest>);

// The shapes of the connect answer. Every key is required; keys a shape does
// not name are skipped.

// A configuration with messages: the configuration is used.
struct ErrorMsg {
  std::vector<std::string> msg;
  ConfigResponse config;

  friend bool operator==(const ErrorMsg&, const ErrorMsg&) = default;
};
BOOST_DESCRIBE_STRUCT(ErrorMsg, (), (msg, config))

// Refused, for the reason given. Also read alone from failed answers.
struct DetailError {
  std::string detail;

  friend bool operator==(const DetailError&, const DetailError&) = default;
};
BOOST_DESCRIBE_STRUCT(DetailError, (), (detail))

// Refused, for the reasons given.
struct NonFieldError {
  std::vector<std::string> non_field_errors;

  friend bool operator==(const NonFieldError&, const NonFieldError&) = default;
};
BOOST_DESCRIBE_STRUCT(NonFieldError, (), (non_field_errors))

// The device must be registered first.
struct DeviceError {
  std::vector<std::string> device;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceError, (), (device))

// The connection needs the device's posture against `policy`. Also read
// alone from failed answers.
struct PostureError {
  std::vector<std::string> msg;
  DevicePosturePolicy policy;

  friend bool operator==(const PostureError&, const PostureError&) = default;
};
BOOST_DESCRIBE_STRUCT(PostureError, (), (msg, policy))

// The connect answer: the first of these shapes, in this order, that reads.
// The order decides between answers that fit several: `msg` with a `config`
// is an ErrorMsg whatever else the answer holds; a `detail` text wins over
// everything but that; PostureError is reached only by an answer without a
// `detail` text, a `non_field_errors` list and a `device` list.
using PeerPostResponse = std::variant<ErrorMsg, DetailError, NonFieldError, DeviceError, PostureError, ConfigResponse>;

// Reads the whole answer body: parsed once, then each shape is tried on the
// same tree. Errors: the JSON reader's (empty or malformed body; no shape is
// tried), "data did not match any variant of untagged enum PeerPostResponse"
// (without position), or "trailing characters" after a value that read.
base::Result<PeerPostResponse, base::json::Error> deserialize_peer_post_response(std::string_view body);

}  // namespace manager::data_model
