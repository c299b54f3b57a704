#pragma once
// The messages of the server channel: each WebSocket text frame, in either
// direction, is one `MgMessage`, a compact JSON object
//   {"payload_id":"Xq7LmP2","type":"<tag>","data":<content>}
// whose "type" names the payload kind and whose "data" holds its content:
//   - no content (ThreatCount, Hello): no "data"; read: missing or null;
//   - empty content (SendPostureData, BlastTelemetry, SendDebugPackage,
//     UpgradeRequest): "data":null; read: null or {};
//   - User: the `MgUser` record;
//   - the kinds with named fields: an object of them, in declaration order
//     (an absent `policy` as null); read from the object form only.
// MetaConnect has no tag: the channel raises it itself when it connects; it
// can be neither written nor read.
//
// Reading refuses with the JSON layer's texts, positioned as a streaming
// reader would place them: "missing field `payload_id`" before anything of
// the payload is looked at, then "missing field `type`", "unknown variant
// ...", "duplicate field `data`" and the contents' own errors, in the order
// the members stand.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/data_model/agent_config.hpp"
#include "manager/src/data_model/agent_control_policy.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/metadata.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/user.hpp"
#include "manager/src/data_model/zone_config.hpp"

namespace manager::data_model {

// The payload kinds, each with its tag on the wire. Several share a name with
// the record they carry, hence their own namespace.
namespace mg_payload {

// Kinds without content print their name; kinds with empty content print
// Name(()), User prints User(MgUser { ... }), the others Name { field: ... }.

struct ThreatCount {
  static constexpr std::string_view kTag = "threat";
  friend bool operator==(const ThreatCount&, const ThreatCount&) = default;
};
BOOST_DESCRIBE_STRUCT(ThreatCount, (), ())

// Report the posture facts now.
struct SendPostureData {
  static constexpr std::string_view kTag = "send.posture.data";
  static constexpr bool kDiagnosticTuple = true;
  std::monostate content;
  friend bool operator==(const SendPostureData&, const SendPostureData&) = default;
};
BOOST_DESCRIBE_STRUCT(SendPostureData, (), (content))

struct PosturePolicyChanged {
  static constexpr std::string_view kTag = "posture.policy.changed";
  std::optional<DevicePosturePolicy> policy;
  std::string user_id;  // the user whose tenancies take the policy
  friend bool operator==(const PosturePolicyChanged&, const PosturePolicyChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(PosturePolicyChanged, (), (policy, user_id))

struct ControlPolicyChanged {
  static constexpr std::string_view kTag = "control.policy.changed";
  std::optional<AgentControlPolicy> policy;
  std::string user_id;
  friend bool operator==(const ControlPolicyChanged&, const ControlPolicyChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(ControlPolicyChanged, (), (policy, user_id))

struct User {
  static constexpr std::string_view kTag = "user";
  static constexpr bool kDiagnosticTuple = true;
  MgUser user;
  friend bool operator==(const User&, const User&) = default;
};
BOOST_DESCRIBE_STRUCT(User, (), (user))

// Only `config.interface.public_key` is used: it names the tenancy whose
// configuration changed.
struct PeerConfigChanged {
  static constexpr std::string_view kTag = "peer.config.changed";
  ConfigResponse config;
  friend bool operator==(const PeerConfigChanged&, const PeerConfigChanged&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerConfigChanged, (), (config))

struct PeerConfigRemoved {
  static constexpr std::string_view kTag = "peer.config.removed";
  std::string public_key;  // WireGuard public key, Base64
  std::string ip_address;  // IPv4 or IPv6 text; parsed by the dispatch
  friend bool operator==(const PeerConfigRemoved&, const PeerConfigRemoved&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerConfigRemoved, (), (public_key, ip_address))

struct AgentConfig {
  static constexpr std::string_view kTag = "agent.config";
  ::manager::AgentConfig config;
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentConfig, (), (config))

struct AgentConfigAck {
  static constexpr std::string_view kTag = "agent.config.ack";
  std::string message;
  bool success = false;
  friend bool operator==(const AgentConfigAck&, const AgentConfigAck&) = default;
};
BOOST_DESCRIBE_STRUCT(AgentConfigAck, (), (message, success))

// The agent's keepalive.
struct Hello {
  static constexpr std::string_view kTag = "hello";
  friend bool operator==(const Hello&, const Hello&) = default;
};
BOOST_DESCRIBE_STRUCT(Hello, (), ())

struct Promote {
  static constexpr std::string_view kTag = "promote";
  // Access tokens of the signed-in users: a log line must not hand out
  // their sessions.
  std::vector<base::Secret> tokens;
  friend bool operator==(const Promote&, const Promote&) = default;
};
BOOST_DESCRIBE_STRUCT(Promote, (), (tokens))

struct PromotionStatus {
  static constexpr std::string_view kTag = "promotion.status";
  std::vector<std::string> user_ids;
  friend bool operator==(const PromotionStatus&, const PromotionStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(PromotionStatus, (), (user_ids))

struct Demote {
  static constexpr std::string_view kTag = "demote";
  std::string user_id;
  friend bool operator==(const Demote&, const Demote&) = default;
};
BOOST_DESCRIBE_STRUCT(Demote, (), (user_id))

struct Metadata {
  static constexpr std::string_view kTag = "metadata";
  data_model::Metadata metadata;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
BOOST_DESCRIBE_STRUCT(Metadata, (), (metadata))

// `target`: dotted decimal on the wire, strictly (see parse_ipv4_address).
struct IcmpProbeRequest {
  static constexpr std::string_view kTag = "telemetry.probe.icmp";
  Ipv4Address target;
  friend bool operator==(const IcmpProbeRequest&, const IcmpProbeRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(IcmpProbeRequest, (), (target))

struct IcmpProbeRequestJson : base::json::RecordTraits {
  using codecs = std::tuple<base::json::With<&IcmpProbeRequest::target, Ipv4AddressText>>;
};
IcmpProbeRequestJson json_record(std::type_identity<IcmpProbeRequest>);

struct HttpProbeRequest {
  static constexpr std::string_view kTag = "telemetry.probe.http";
  std::string target;  // the URL to probe; parsed by the dispatch
  friend bool operator==(const HttpProbeRequest&, const HttpProbeRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(HttpProbeRequest, (), (target))

struct BlastTelemetry {
  static constexpr std::string_view kTag = "telemetry.blast";
  static constexpr bool kDiagnosticTuple = true;
  std::monostate content;
  friend bool operator==(const BlastTelemetry&, const BlastTelemetry&) = default;
};
BOOST_DESCRIBE_STRUCT(BlastTelemetry, (), (content))

// Never on the wire.
struct MetaConnect {
  static constexpr std::string_view kTag{};
  friend bool operator==(const MetaConnect&, const MetaConnect&) = default;
};
BOOST_DESCRIBE_STRUCT(MetaConnect, (), ())

struct SendDebugPackage {
  static constexpr std::string_view kTag = "send.debug.package";
  static constexpr bool kDiagnosticTuple = true;
  std::monostate content;
  friend bool operator==(const SendDebugPackage&, const SendDebugPackage&) = default;
};
BOOST_DESCRIBE_STRUCT(SendDebugPackage, (), (content))

struct UpgradeRequest {
  static constexpr std::string_view kTag = "upgrade.request";
  static constexpr bool kDiagnosticTuple = true;
  std::monostate content;
  friend bool operator==(const UpgradeRequest&, const UpgradeRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(UpgradeRequest, (), (content))

}  // namespace mg_payload

// The 20 kinds in their fixed order (the order of the tags in the
// "unknown variant" error). A payload is a plain value, copied to every
// receiver of the channel's payload stream.
using MgPayload =
    std::variant<mg_payload::ThreatCount, mg_payload::SendPostureData, mg_payload::PosturePolicyChanged,
                 mg_payload::ControlPolicyChanged, mg_payload::User, mg_payload::PeerConfigChanged,
                 mg_payload::PeerConfigRemoved, mg_payload::AgentConfig, mg_payload::AgentConfigAck,
                 mg_payload::Hello, mg_payload::Promote, mg_payload::PromotionStatus, mg_payload::Demote,
                 mg_payload::Metadata, mg_payload::IcmpProbeRequest, mg_payload::HttpProbeRequest,
                 mg_payload::BlastTelemetry, mg_payload::MetaConnect, mg_payload::SendDebugPackage,
                 mg_payload::UpgradeRequest>;

// The payload's members "type" and "data" inside the message object.
struct MgPayloadJson {
  static base::json::Status read_members(std::span<const base::json::Member> members, MgPayload& out,
                                         base::json::ReadContext context, base::json::Value object);
  // Writes nothing for MetaConnect: `serialize_mg_message` refuses it first.
  static void write_members(const MgPayload& payload, base::json::Writer& writer);
  // A payload never stands alone; an object is read as the members above.
  static base::json::Status read(base::json::Value value, MgPayload& out, base::json::ReadContext context);
};

struct MgMessage {
  std::string payload_id;  // chosen by the sender; not interpreted
  MgPayload payload;

  friend bool operator==(const MgMessage&, const MgMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(MgMessage, (), (payload_id, payload))

struct MgMessageJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "payload", .flags = base::json::kFlatten}};
  using codecs = std::tuple<base::json::With<&MgMessage::payload, MgPayloadJson>>;
};
MgMessageJson json_record(std::type_identity<MgMessage>);

// One frame's text, or "the enum variant MgPayload::MetaConnect cannot be
// serialized" (nothing is to be sent then).
base::Result<std::string, base::json::Error> serialize_mg_message(const MgMessage& message);

// The message of one received frame. Nothing of a refused frame survives.
base::Result<MgMessage, base::json::Error> deserialize_mg_message(std::string_view text);

// A fresh id for a message the agent sends: 7 characters drawn from A-Z,
// a-z and 0-9.
std::string new_payload_id(base::codec::RandomSource& random = base::codec::system_random());

}  // namespace manager::data_model
