#pragma once
// The records that pipe messages carry. Field order is wire order, and the
// order of enumerators and of variant alternatives gives their indexes on the
// wire: change none of them without changing the tray application too.
// Secrets are base::Secret: their diagnostic form (base/codec/diagnostic.hpp)
// prints them as "redacted".

#include "ipc/local_date_time.hpp"
#include "manager/src/data_model/agent_control_policy.hpp"

#include "base/json/record.hpp"
#include "base/secret/secret.hpp"

#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ipc {

using manager::data_model::AgentControlPolicy;
using manager::data_model::DisconnectPolicy;
using manager::data_model::PolicySetting;

enum class ConnectionState {
  Unknown,
  Disconnected,
  Disconnecting,
  Connected,
  Connecting,
  Reconnecting,
  CollectingDPC,
  ConnectionLimit,
  Retrying,
  AccountPending,
  FailedDPC,
  Offline,
  Disabled,
};
BOOST_DESCRIBE_ENUM(ConnectionState, Unknown, Disconnected, Disconnecting, Connected, Connecting, Reconnecting,
                    CollectingDPC, ConnectionLimit, Retrying, AccountPending, FailedDPC, Offline, Disabled)

// One tenancy's connection as the tray sees it.
struct Connection {
  ConnectionState state = ConnectionState::Unknown;
  std::optional<LocalDateTime> reconnect_deadline;  // when a pause ends, local time
  std::optional<std::string> local_gateway;
  std::optional<std::string> iface_ip;
  std::vector<std::pair<std::uint32_t, std::string>> active_users;  // session id, "user@domain"
  bool is_quarantined = false;
  std::optional<std::uint64_t> peer_id;
  bool is_teleported = false;
  bool wants_teleport = false;
  std::optional<std::string> zone_id;
  std::optional<std::string> zone_name;

  friend bool operator==(const Connection&, const Connection&) = default;
};
BOOST_DESCRIBE_STRUCT(Connection, (),
                      (state, reconnect_deadline, local_gateway, iface_ip, active_users, is_quarantined, peer_id,
                       is_teleported, wants_teleport, zone_id, zone_name))

// The company name the tray shows; a State carries none while no name is
// known.
struct Branding {
  std::string company_name;

  friend bool operator==(const Branding&, const Branding&) = default;
};
BOOST_DESCRIBE_STRUCT(Branding, (), (company_name))

// The user's switches, and the control policy in force for them.
struct Settings {
  bool disconnect_on_quit = false;
  bool launch_on_login = false;
  bool wifi_protection = false;
  bool desktop_notifications = false;
  std::optional<AgentControlPolicy> policy;

  friend bool operator==(const Settings&, const Settings&) = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (disconnect_on_quit, launch_on_login, wifi_protection, desktop_notifications, policy))

struct Identity {
  bool logged_in = false;
  std::string username;
  bool external_user = false;
  std::string mfa_mode;
  bool can_teleport = false;
  std::string uuid;  // the device's
  std::string hostname;
  std::string portal_url;
  std::optional<std::string> display_name;

  friend bool operator==(const Identity&, const Identity&) = default;
};
BOOST_DESCRIBE_STRUCT(Identity, (),
                      (logged_in, username, external_user, mfa_mode, can_teleport, uuid, hostname, portal_url,
                       display_name))

// The tunnel peer's byte counters.
struct TrafficData {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;

  friend bool operator==(const TrafficData&, const TrafficData&) = default;
};
BOOST_DESCRIBE_STRUCT(TrafficData, (), (rx, tx))

// Everything the tray shows.
struct State {
  Connection connection;
  std::optional<Branding> branding;
  Settings settings;
  Identity identity;
  std::optional<TrafficData> traffic;

  friend bool operator==(const State&, const State&) = default;
};
BOOST_DESCRIBE_STRUCT(State, (), (connection, branding, settings, identity, traffic))

// A zone the user may teleport into, as the management service describes it
// (JSON: all five keys required).
struct Zone {
  std::string id;
  std::string name;
  std::string interface;
  std::string company_id;
  std::string company_name;

  friend bool operator==(const Zone&, const Zone&) = default;
};
BOOST_DESCRIBE_STRUCT(Zone, (), (id, name, interface, company_id, company_name))

struct MfaChallenge {
  std::string mode;
  std::string last_four_phone_number;
  base::Secret token;  // quoted by the answer to the challenge

  friend bool operator==(const MfaChallenge&, const MfaChallenge&) = default;
};
BOOST_DESCRIBE_STRUCT(MfaChallenge, (), (mode, last_four_phone_number, token))

// JSON: a missing `last_four_phone_number` reads as the empty text.
struct MfaChallengeJson : base::json::RecordTraits {
  static constexpr std::array fields{
      base::json::Field{.name = "last_four_phone_number", .flags = base::json::kDefault}};
};
MfaChallengeJson json_record(std::type_identity<MfaChallenge>);

// The outcome of one login step.
struct LoginResult {
  bool mfa_enrollment = false;
  std::optional<MfaChallenge> challenge;
  std::optional<std::string> error;

  friend bool operator==(const LoginResult&, const LoginResult&) = default;
};
BOOST_DESCRIBE_STRUCT(LoginResult, (), (mfa_enrollment, challenge, error))

// How the user named in a user-type query signs in.
namespace login_flow {
// Through the identity platform, starting at `redirect`.
struct External {
  std::string redirect;

  friend bool operator==(const External&, const External&) = default;
};
BOOST_DESCRIBE_STRUCT(External, (), (redirect))

// With a password.
struct Internal {
  friend bool operator==(const Internal&, const Internal&) = default;
};
BOOST_DESCRIBE_STRUCT(Internal, (), ())
}  // namespace login_flow
using LoginFlow = std::variant<login_flow::External, login_flow::Internal>;

enum class QueryObjectType { Zone, Company };
BOOST_DESCRIBE_ENUM(QueryObjectType, Zone, Company)

struct MarrowgateQueryFilter {
  QueryObjectType object_type = QueryObjectType::Zone;
  std::optional<std::string> company_id;

  friend bool operator==(const MarrowgateQueryFilter&, const MarrowgateQueryFilter&) = default;
};
BOOST_DESCRIBE_STRUCT(MarrowgateQueryFilter, (), (object_type, company_id))

}  // namespace ipc
