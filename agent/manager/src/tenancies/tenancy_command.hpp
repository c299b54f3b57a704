#pragma once
// What passes to and from a tenancy: the 39 commands of its queue (capacity
// 16), handled one at a time in arrival order, and the 6 events it publishes
// on its broadcast of 16 (copied into the collection's broadcast of 4).
//
// A command whose name ends in a reply carries the sending side of a
// one-shot channel; the tenancy answers at most once, and an answer whose
// requester has gone is dropped silently. Build commands through the handle
// (tenancy_handle.hpp) rather than by hand.
//
// Diagnostic form: the command's name, then its payload in parentheses
// ("LoggedIn(Azure)", "ConnectionState(Sender)"); MatchesUser in braces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/describe/class.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/component.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/error/error.hpp"
#include "ipc/local_date_time.hpp"
#include "ipc/message.hpp"
#include "ipc/records.hpp"
#include "manager/src/clients/marrowgate/api_error.hpp"
#include "manager/src/clients/marrowgate/session.hpp"
#include "manager/src/clients/telemetry/telemetry_event.hpp"
#include "manager/src/data_model/account_type.hpp"
#include "manager/src/data_model/agent_control_policy.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/data_model/login.hpp"
#include "manager/src/data_model/metadata.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/routing_policy.hpp"
#include "manager/src/data_model/traffic_data.hpp"
#include "manager/src/data_model/user.hpp"
#include "manager/src/data_model/zone_config.hpp"
#include "manager/src/tenancies/diagnostics_claim.hpp"
#include "manager/src/tenancies/settings_writes.hpp"
#include "manager/src/wireguard/config.hpp"
#include "manager/src/wireguard/tunnel.hpp"

namespace manager::tenancies {

inline constexpr std::size_t kCommandQueueCapacity = 16;
inline constexpr std::size_t kEventCapacity = 16;
inline constexpr std::size_t kCollectionEventCapacity = 4;

using data_model::AccountType;
using clients::telemetry::LogoutReason;
// The 32-byte WireGuard public key of a tenancy.
using PublicKey = wireguard::WireguardKey;

// The sending side of a one-shot reply.
template <class T>
class Reply {
 public:
  explicit Reply(base::async::oneshot::Sender<T> sender) : sender_(std::move(sender)) {}

  // Answers once; a requester that has gone loses the answer silently.
  void send(T value) && { (void)std::move(sender_).send(std::move(value)); }

  friend void diagnostic_form(base::codec::DiagnosticWriter& writer, const Reply&) { writer.raw("Sender"); }

 private:
  base::async::oneshot::Sender<T> sender_;
};

// ---- events ----

namespace event {
// The user's session ended. Not `lasting` when the file system took neither
// the deletion of its stored row nor the mark that has a later start delete
// it: a restart before either can be made signs the user in again.
struct LoggedOut {
  bool lasting = true;
};
BOOST_DESCRIBE_STRUCT(LoggedOut, (), (lasting))
// The tunnel's counters of the installed peer.
struct TrafficData {
  data_model::TrafficData data;
  std::uint64_t peer = 0;
  friend bool operator==(const TrafficData&, const TrafficData&) = default;
};
BOOST_DESCRIBE_STRUCT(TrafficData, (), (data, peer))
// The tray's `Connection` record may have changed.
struct ConnectionStateUpdate {};
BOOST_DESCRIBE_STRUCT(ConnectionStateUpdate, (), ())
// The tray's `State` (settings, identity) may have changed.
struct StateUpdate {};
BOOST_DESCRIBE_STRUCT(StateUpdate, (), ())
struct LoggedIn {};
BOOST_DESCRIBE_STRUCT(LoggedIn, (), ())
// A pipe message for every tray of the user.
struct BroadcastToClients {
  ipc::Message value;
  static constexpr bool kDiagnosticTuple = true;
};
BOOST_DESCRIBE_STRUCT(BroadcastToClients, (), (value))
}  // namespace event

using TenancyEvent = std::variant<event::LoggedOut, event::TrafficData, event::ConnectionStateUpdate,
                                  event::StateUpdate, event::LoggedIn, event::BroadcastToClients>;
using EventReceiver = base::async::broadcast::Receiver<TenancyEvent>;
using EventSender = base::async::broadcast::Sender<TenancyEvent>;

// ---- payloads ----

// The outcome of one configuration fetch.
using ConfigFetchResult = base::Result<data_model::ConfigResponse, clients::marrowgate::ApiError>;

// The stored session's account type and company name (SessionMeta).
struct SessionInfo {
  AccountType account_type = AccountType::Internal;
  std::optional<std::string> company_name;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionInfo, (), (account_type, company_name))

// Everything a tray's State takes from the tenancy, read in one turn of its
// loop: one queue round trip per State instead of one per part. `handled`:
// how many commands the loop had handled when these parts stood so, which
// orders the records a tray is shown. The session's names are read by the
// loop too, after the command that changed them (a sign-in's LoggedIn, the
// LogOut), so that a State ordered after that command never shows them as
// they were before it.
struct StateView {
  ipc::Connection connection;
  ipc::Settings settings;
  std::optional<data_model::MgUser> user;
  SessionInfo session;
  clients::marrowgate::SessionNames names;
  std::optional<data_model::TrafficData> traffic;
  std::uint64_t handled = 0;
  friend bool operator==(const StateView&, const StateView&) = default;
};
BOOST_DESCRIBE_STRUCT(StateView, (), (connection, settings, user, session, names, traffic, handled))

// A tray's Connection record as the loop answered it, with its count of
// handled commands as in StateView.
struct ConnectionView {
  ipc::Connection connection;
  std::uint64_t handled = 0;
  friend bool operator==(const ConnectionView&, const ConnectionView&) = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionView, (), (connection, handled))

// ---- commands, in queue-declaration order ----

#define MG_TENANCY_UNIT_COMMAND(Name) \
  struct Name {};                     \
  BOOST_DESCRIBE_STRUCT(Name, (), ())
#define MG_TENANCY_VALUE_COMMAND(Name, Type)       \
  struct Name {                                    \
    Type value;                                    \
    static constexpr bool kDiagnosticTuple = true; \
  };                                               \
  BOOST_DESCRIBE_STRUCT(Name, (), (value))
#define MG_TENANCY_REQUEST(Name, Answer)           \
  struct Name {                                    \
    using Answer_ = Answer;                        \
    Reply<Answer> reply;                           \
    static constexpr bool kDiagnosticTuple = true; \
  };                                               \
  BOOST_DESCRIBE_STRUCT(Name, (), (reply))

namespace cmd {
MG_TENANCY_UNIT_COMMAND(Connect)                                                       //  0 intent Connected
MG_TENANCY_UNIT_COMMAND(Disconnect)                                                    //  1
MG_TENANCY_UNIT_COMMAND(Reconnect)                                                     //  2 rebuild the adapter
MG_TENANCY_VALUE_COMMAND(LoggedIn, AccountType)                                        //  3
// The session ends. `session`: for a logout that a request's LoggedOut asks
// for, the client's session generation when that request began (not part of
// the diagnostic form); a session that has ended since is not ended again,
// nor is the one signed in after it. None: the session in place, whichever.
struct LogOut {                                                                        //  4
  LogOut(LogoutReason reason, std::optional<std::uint64_t> session_generation = std::nullopt)
      : value(reason), session(session_generation) {}
  LogoutReason value;
  std::optional<std::uint64_t> session;
  static constexpr bool kDiagnosticTuple = true;
};
BOOST_DESCRIBE_STRUCT(LogOut, (), (value))
MG_TENANCY_VALUE_COMMAND(MgUser, data_model::MgUser)                                   //  5
MG_TENANCY_REQUEST(GetMgUser, std::optional<data_model::MgUser>)                       //  6
MG_TENANCY_REQUEST(TrafficData, std::optional<data_model::TrafficData>)                //  7
MG_TENANCY_UNIT_COMMAND(Unteleport)                                                    //  8
MG_TENANCY_VALUE_COMMAND(Pause, ipc::LocalDateTime)                                    //  9 until, local time
MG_TENANCY_REQUEST(SessionMeta, SessionInfo)                                           // 10
MG_TENANCY_VALUE_COMMAND(DevicePosturePolicy, std::optional<data_model::DevicePosturePolicy>)  // 11
MG_TENANCY_REQUEST(FetchDevicePosturePolicy, std::optional<data_model::DevicePosturePolicy>)   // 12
MG_TENANCY_REQUEST(FetchSettings, ipc::Settings)                                       // 13
MG_TENANCY_VALUE_COMMAND(AgentControlPolicy, std::optional<data_model::AgentControlPolicy>)    // 14
// The settings a tray, or the agent itself, asks for. `write` (not part of
// the diagnostic form): a write of the asking tray's account's budget,
// spent when they change what is stored; none for the agent's own.
struct ApplySettings {                                                                 // 15
  ApplySettings(ipc::Settings settings, SettingsWrite budget_write = {})
      : value(std::move(settings)), write(std::move(budget_write)) {}
  ipc::Settings value;
  SettingsWrite write;
  static constexpr bool kDiagnosticTuple = true;
};
BOOST_DESCRIBE_STRUCT(ApplySettings, (), (value))
// Builds and uploads the diagnostics package. `claim` (not part of the
// diagnostic form) keeps the tenancy to one package until the upload ends.
struct Diagnostics {                                                                   // 16
  DiagnosticsClaim claim;
};
BOOST_DESCRIBE_STRUCT(Diagnostics, (), ())
MG_TENANCY_REQUEST(Metadata, data_model::Metadata)                                     // 17
MG_TENANCY_REQUEST(ConnectionState, ConnectionView)                                    // 18
MG_TENANCY_VALUE_COMMAND(TunnelEvent, wireguard::WgEvent)                              // 19
// A configuration answer. `generation`: the fetch generation the fetch was
// started in (not part of the diagnostic form); none for an answer that no
// fetch asked for (a teleport), which is always taken.
struct ConfigResponse {                                                                // 20
  ConfigResponse(ConfigFetchResult answer, std::optional<std::uint64_t> fetch_generation = std::nullopt)
      : value(std::move(answer)), generation(fetch_generation) {}
  ConfigFetchResult value;
  std::optional<std::uint64_t> generation;
  static constexpr bool kDiagnosticTuple = true;
};
BOOST_DESCRIBE_STRUCT(ConfigResponse, (), (value))
MG_TENANCY_REQUEST(EventSub, EventReceiver)                                            // 21
MG_TENANCY_REQUEST(Pubkey, PublicKey)                                                  // 22
MG_TENANCY_UNIT_COMMAND(SyncUserData)                                                  // 23
MG_TENANCY_UNIT_COMMAND(ConfigChanged)                                                 // 24
MG_TENANCY_VALUE_COMMAND(ConfigRemoved, data_model::IpAddress)                         // 25
// The one command with named fields: whether the tenancy belongs to `uid`.
struct MatchesUser {                                                                   // 26
  using Answer_ = bool;
  std::string uid;
  Reply<bool> reply;
};
BOOST_DESCRIBE_STRUCT(MatchesUser, (), (uid, reply))
MG_TENANCY_REQUEST(Endpoint, std::optional<wireguard::SocketAddress>)                  // 27
MG_TENANCY_REQUEST(PrivateProbe, std::optional<data_model::IpAddress>)                 // 28
MG_TENANCY_VALUE_COMMAND(BroadcastToClients, ipc::Message)                             // 29
MG_TENANCY_REQUEST(PeerId, std::optional<std::uint64_t>)                               // 30
MG_TENANCY_UNIT_COMMAND(Shutdown)                                                      // 31
MG_TENANCY_VALUE_COMMAND(SetTunnelEnabled, bool)                                       // 32
MG_TENANCY_UNIT_COMMAND(InvalidatePBRs)                                                // 33
MG_TENANCY_VALUE_COMMAND(SetPBRs, data_model::RoutingPolicyCollection)                 // 34
MG_TENANCY_REQUEST(State, StateView)                                                   // 35
MG_TENANCY_VALUE_COMMAND(CompanyName, std::string)                                     // 36
// The pause timer's deadline has come: reconnects when that pause (its
// number) is still the stored one.
MG_TENANCY_VALUE_COMMAND(PauseElapsed, std::uint64_t)                                  // 37
// A sign-in's new session, which the tenancy puts in place; answers whether
// it was stored. The pair (a secret) is not part of the diagnostic form.
struct SignIn {                                                                        // 38
  using Answer_ = base::Result<void, clients::marrowgate::ApiError>;
  data_model::AccessToken pair;
  Reply<Answer_> reply;
  static constexpr bool kDiagnosticTuple = true;
};
BOOST_DESCRIBE_STRUCT(SignIn, (), (reply))
}  // namespace cmd

#undef MG_TENANCY_UNIT_COMMAND
#undef MG_TENANCY_VALUE_COMMAND
#undef MG_TENANCY_REQUEST

using TenancyCommand =
    std::variant<cmd::Connect, cmd::Disconnect, cmd::Reconnect, cmd::LoggedIn, cmd::LogOut, cmd::MgUser,
                 cmd::GetMgUser, cmd::TrafficData, cmd::Unteleport, cmd::Pause, cmd::SessionMeta,
                 cmd::DevicePosturePolicy, cmd::FetchDevicePosturePolicy, cmd::FetchSettings,
                 cmd::AgentControlPolicy, cmd::ApplySettings, cmd::Diagnostics, cmd::Metadata,
                 cmd::ConnectionState, cmd::TunnelEvent, cmd::ConfigResponse, cmd::EventSub, cmd::Pubkey,
                 cmd::SyncUserData, cmd::ConfigChanged, cmd::ConfigRemoved, cmd::MatchesUser, cmd::Endpoint,
                 cmd::PrivateProbe, cmd::BroadcastToClients, cmd::PeerId, cmd::Shutdown, cmd::SetTunnelEnabled,
                 cmd::InvalidatePBRs, cmd::SetPBRs, cmd::State,
                 cmd::CompanyName, cmd::PauseElapsed, cmd::SignIn>;
static_assert(std::variant_size_v<TenancyCommand> == 39);

// The sending side of a tenancy's queue, as handles and tasks hold it.
using Commands = base::async::Commands<TenancyCommand>;
using CommandReceiver = base::async::mpsc::Receiver<TenancyCommand>;

}  // namespace manager::tenancies
