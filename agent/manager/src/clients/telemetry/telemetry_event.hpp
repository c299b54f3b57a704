#pragma once
// Telemetry records: one observation of the agent with the moment it was
// made. Every part of the agent creates them through the telemetry handle;
// the upload sends them as a JSON array (telemetry_json.hpp).
//
// These `ConnectionState`, `Identity` and `PingResult` are the telemetry's own
// records; they contain or refer to the shared connection state, and the
// ping series result of the probe library. No record carries a secret.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "base/codec/diagnostic.hpp"
#include "ipc/records.hpp"
#include "manager/src/data_model/account_type.hpp"
#include "manager/src/data_model/traffic_data.hpp"
#include "pinginator/src/http_result.hpp"
#include "pinginator/src/ping_result.hpp"

namespace manager::clients::telemetry {

// UTC, nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// What a probe result was measured against.
enum class ProbeTarget {
  PublicProbe,   // an HTTPS check of the internet
  PrivateProbe,  // the tenancy's private probe address inside the tunnel
  LanGateway,    // the local network's default gateway
  WgGateway,     // the WireGuard endpoint
  Custom,        // a target the management service asked for
};
BOOST_DESCRIBE_ENUM(ProbeTarget, PublicProbe, PrivateProbe, LanGateway, WgGateway, Custom)

enum class AuthMethod { Prt, OAuth, Internal };
BOOST_DESCRIBE_ENUM(AuthMethod, Prt, OAuth, Internal)

// JSON "internal" and "azure".
using AccountType = data_model::AccountType;

enum class LogoutReason { Server, User, None };
BOOST_DESCRIBE_ENUM(LogoutReason, Server, User, None)

enum class ClientAction { Connect, Disconnect };
BOOST_DESCRIBE_ENUM(ClientAction, Connect, Disconnect)

enum class ErrorCode { DriverLoad };
BOOST_DESCRIBE_ENUM(ErrorCode, DriverLoad)

// A marker: records may be missing before this point.
struct Loss {
  friend bool operator==(const Loss&, const Loss&) = default;
};
BOOST_DESCRIBE_STRUCT(Loss, (), ())

// A tenancy's connection state changed.
struct ConnectionState {
  ipc::ConnectionState state = ipc::ConnectionState::Unknown;
  std::string tenant;  // the Windows user's id, or "default"
  std::optional<std::uint64_t> peer;

  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionState, (), (state, tenant, peer))

// A user logged in (method, type and name set, reason None) or out (none of
// them, the reason given).
struct Identity {
  bool logged_in = false;
  std::optional<AuthMethod> auth_method;
  std::optional<AccountType> user_type;
  std::optional<std::string> username;
  LogoutReason reason = LogoutReason::None;

  friend bool operator==(const Identity&, const Identity&) = default;
};
BOOST_DESCRIBE_STRUCT(Identity, (), (logged_in, auth_method, user_type, username, reason))

// The result of an ICMP echo series.
struct PingResult {
  std::optional<std::uint64_t> peer;
  ProbeTarget target_type = ProbeTarget::PublicProbe;
  pinginator::PingResult ping;

  friend bool operator==(const PingResult&, const PingResult&) = default;
};
BOOST_DESCRIBE_STRUCT(PingResult, (), (peer, target_type, ping))

// An HTTP probe that completed.
struct HttpSuccess {
  std::optional<std::uint64_t> peer;
  ProbeTarget target_type = ProbeTarget::PublicProbe;
  pinginator::HttpResult http;

  friend bool operator==(const HttpSuccess&, const HttpSuccess&) = default;
};
BOOST_DESCRIBE_STRUCT(HttpSuccess, (), (peer, target_type, http))

// An HTTP probe that failed: the probe error's text, and what was measured
// before it failed.
struct HttpFailure {
  std::string error;
  HttpSuccess http;

  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};
BOOST_DESCRIBE_STRUCT(HttpFailure, (), (error, http))

// A tray application connected to or disconnected from the pipe. A
// disconnection whose connection never learned them has pid 0 and uid "".
struct Client {
  std::uint32_t pid = 0;
  std::string uid;
  ClientAction action = ClientAction::Connect;

  friend bool operator==(const Client&, const Client&) = default;
};
BOOST_DESCRIBE_STRUCT(Client, (), (pid, uid, action))

// A logon (4624) or logoff (4647) from the Security event log, and what the
// agent decided about it.
struct WinEvent {
  std::uint32_t event_id = 0;
  std::uint32_t logon_type = 0;
  std::string target_user;
  std::uint64_t total_active = 0;
  bool wants_connect = false;
  bool wants_tray = false;

  friend bool operator==(const WinEvent&, const WinEvent&) = default;
};
BOOST_DESCRIBE_STRUCT(WinEvent, (), (event_id, logon_type, target_user, total_active, wants_connect, wants_tray))

// A failure reported for analysis (the firewall driver not loading).
struct ErrorEvent {
  ErrorCode code = ErrorCode::DriverLoad;
  std::string error;
  std::uint32_t os_code = 0;

  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};
BOOST_DESCRIBE_STRUCT(ErrorEvent, (), (code, error, os_code))

// One peer's traffic over the last reporting period.
struct Traffic {
  data_model::TrafficData data;
  std::uint64_t peer = 0;

  friend bool operator==(const Traffic&, const Traffic&) = default;
};
BOOST_DESCRIBE_STRUCT(Traffic, (), (data, peer))

// What happened: one of ten kinds, each named after the record it carries
// (`Loss` carries nothing, `Client` its three fields directly).
class TelemetryEvent {
 public:
  using Kind = std::variant<Loss, ConnectionState, Identity, PingResult, HttpSuccess, HttpFailure, Client, WinEvent,
                            ErrorEvent, Traffic>;

  TelemetryEvent() = default;
  template <class R>
    requires std::is_constructible_v<Kind, R&&> && (!std::is_same_v<std::remove_cvref_t<R>, TelemetryEvent>)
  TelemetryEvent(R&& record) : kind_(std::forward<R>(record)) {}

  const Kind& kind() const { return kind_; }
  template <class R>
  const R* get_if() const {
    return std::get_if<R>(&kind_);
  }
  // "Loss", "ConnectionState", ... "Traffic": the JSON "event_type".
  std::string_view kind_name() const;

  // `Loss`; `Client { pid: .., uid: .., action: .. }`; the other kinds as the
  // kind's name with the record in parentheses.
  // (A hidden friend: records convert to events, and must not find it.)
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const TelemetryEvent& event) {
    event.write_diagnostic(w);
  }

  friend bool operator==(const TelemetryEvent&, const TelemetryEvent&) = default;

 private:
  void write_diagnostic(base::codec::DiagnosticWriter& w) const;

  Kind kind_;
};

// One record: what happened and when.
struct TelemetryMessage {
  TelemetryEvent payload;
  Timestamp ts;

  friend bool operator==(const TelemetryMessage&, const TelemetryMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(TelemetryMessage, (), (payload, ts))

}  // namespace manager::clients::telemetry
