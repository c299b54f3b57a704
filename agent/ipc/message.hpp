#pragma once
// The unit of the tray pipe: one `MessageWrapper` per frame, a `Message` and
// an id. The alternatives of `Message` are in wire order (the variant index is
// the message's index on the wire); a message that carries one value holds it
// in `value`, one with named fields holds those fields.

#include "ipc/box.hpp"
#include "ipc/decode_error.hpp"
#include "ipc/records.hpp"

#include "base/error/error.hpp"
#include "base/secret/secret.hpp"

#include <boost/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ipc {

// A frame's payload may be at most this long; a longer one is refused before
// anything is allocated for it.
inline constexpr std::size_t kMaxPayloadSize = 1 << 20;

// The success-or-error values that messages carry; the error is a text to show.
using UserTypeResult = std::expected<LoginFlow, std::string>;
using TeleportOutcome = std::expected<void, std::string>;
using TeleportChallengeResult = std::expected<MfaChallenge, std::string>;

namespace msg {

#define MG_IPC_UNIT_MESSAGE(Name)                                  \
  struct Name {                                                    \
    friend bool operator==(const Name&, const Name&) = default;   \
  };                                                               \
  BOOST_DESCRIBE_STRUCT(Name, (), ())

// Prints as Name(value) in the diagnostic form.
#define MG_IPC_VALUE_MESSAGE(Name, Type)                           \
  struct Name {                                                    \
    Type value{};                                                  \
    static constexpr bool kDiagnosticTuple = true;                 \
    friend bool operator==(const Name&, const Name&) = default;   \
  };                                                               \
  BOOST_DESCRIBE_STRUCT(Name, (), (value))

// Password login. Secrets (here and below) are base::Secret, so that they
// print as "redacted" in log lines.
struct Login {
  std::string username;
  base::Secret password;
  friend bool operator==(const Login&, const Login&) = default;
};
BOOST_DESCRIBE_STRUCT(Login, (), (username, password))

// Single sign-on with an identity token (a secret) that the tray passes on.
struct OsLogin {
  base::Secret token;
  friend bool operator==(const OsLogin&, const OsLogin&) = default;
};
BOOST_DESCRIBE_STRUCT(OsLogin, (), (token))

// The identity platform's authorization code (a secret) for the code exchange.
struct OAuthLogin {
  base::Secret code;
  friend bool operator==(const OAuthLogin&, const OAuthLogin&) = default;
};
BOOST_DESCRIBE_STRUCT(OAuthLogin, (), (code))

MG_IPC_UNIT_MESSAGE(Connect)
MG_IPC_UNIT_MESSAGE(Disconnect)
MG_IPC_UNIT_MESSAGE(Unteleport)
MG_IPC_UNIT_MESSAGE(UploadDiagnosticPackage)
MG_IPC_UNIT_MESSAGE(RequestState)

// The one-time code (a secret) of a multi-factor challenge.
struct VerifyMfa {
  base::Secret code;
  friend bool operator==(const VerifyMfa&, const VerifyMfa&) = default;
};
BOOST_DESCRIBE_STRUCT(VerifyMfa, (), (code))

MG_IPC_UNIT_MESSAGE(Identify)
MG_IPC_UNIT_MESSAGE(Logout)
MG_IPC_VALUE_MESSAGE(Settings, ::ipc::Settings)
MG_IPC_VALUE_MESSAGE(DebugLog, std::string)
MG_IPC_VALUE_MESSAGE(UserType, UserTypeResult)
MG_IPC_VALUE_MESSAGE(AzClientId, std::string)

// `code` is the one-time code and `token` the challenge token: both secrets.
struct PeerTeleport {
  std::string zone_id;
  std::string reason;
  base::Secret code;
  base::Secret token;
  friend bool operator==(const PeerTeleport&, const PeerTeleport&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerTeleport, (), (zone_id, reason, code, token))

MG_IPC_UNIT_MESSAGE(QueryTeleportTargets)
MG_IPC_UNIT_MESSAGE(RequestTeleportChallenge)
MG_IPC_VALUE_MESSAGE(QueryMarrowgateObjects, MarrowgateQueryFilter)
MG_IPC_VALUE_MESSAGE(State, Box<::ipc::State>)
MG_IPC_VALUE_MESSAGE(Connection, Box<::ipc::Connection>)
MG_IPC_VALUE_MESSAGE(TrafficData, ::ipc::TrafficData)

struct QueryUserType {
  std::string username;
  friend bool operator==(const QueryUserType&, const QueryUserType&) = default;
};
BOOST_DESCRIBE_STRUCT(QueryUserType, (), (username))

MG_IPC_UNIT_MESSAGE(FetchAzClientId)
MG_IPC_VALUE_MESSAGE(TeleportResult, TeleportOutcome)
MG_IPC_VALUE_MESSAGE(TeleportTargets, std::vector<Zone>)
MG_IPC_VALUE_MESSAGE(TeleportChallenge, TeleportChallengeResult)
MG_IPC_VALUE_MESSAGE(LoginResult, ::ipc::LoginResult)
MG_IPC_UNIT_MESSAGE(Ping)
MG_IPC_UNIT_MESSAGE(Ack)
MG_IPC_UNIT_MESSAGE(ShowWindow)

#undef MG_IPC_UNIT_MESSAGE
#undef MG_IPC_VALUE_MESSAGE

}  // namespace msg

using Message = std::variant<msg::Login,                     //  0
                             msg::OsLogin,                   //  1
                             msg::OAuthLogin,                //  2
                             msg::Connect,                   //  3
                             msg::Disconnect,                //  4
                             msg::Unteleport,                //  5
                             msg::UploadDiagnosticPackage,   //  6
                             msg::RequestState,              //  7
                             msg::VerifyMfa,                 //  8
                             msg::Identify,                  //  9
                             msg::Logout,                    // 10
                             msg::Settings,                  // 11
                             msg::DebugLog,                  // 12
                             msg::UserType,                  // 13
                             msg::AzClientId,                // 14
                             msg::PeerTeleport,              // 15
                             msg::QueryTeleportTargets,      // 16
                             msg::RequestTeleportChallenge,  // 17
                             msg::QueryMarrowgateObjects,    // 18
                             msg::State,                     // 19
                             msg::Connection,                // 20
                             msg::TrafficData,               // 21
                             msg::QueryUserType,             // 22
                             msg::FetchAzClientId,           // 23
                             msg::TeleportResult,            // 24
                             msg::TeleportTargets,           // 25
                             msg::TeleportChallenge,         // 26
                             msg::LoginResult,               // 27
                             msg::Ping,                      // 28
                             msg::Ack,                       // 29
                             msg::ShowWindow>;               // 30
static_assert(std::variant_size_v<Message> == 31);

struct MessageWrapper {
  Message msg;
  std::uint32_t id = 0;

  friend bool operator==(const MessageWrapper&, const MessageWrapper&) = default;
};
BOOST_DESCRIBE_STRUCT(MessageWrapper, (), (msg, id))

// The exact length of the encoded wrapper.
std::size_t message_wrapper_size(const MessageWrapper& wrapper);
// Appends the encoded wrapper to `out`, growing it once by exactly the size.
void serialize_message_wrapper(const MessageWrapper& wrapper, std::vector<std::uint8_t>& out);
// The same for a wrapper whose `message_wrapper_size` is `size`.
void serialize_message_wrapper(const MessageWrapper& wrapper, std::size_t size, std::vector<std::uint8_t>& out);
// The payload of one frame: one buffer of exactly `message_wrapper_size`.
std::vector<std::uint8_t> encode_message_wrapper(const MessageWrapper& wrapper);
// Decodes the message and its id from the start of a frame's payload; bytes
// after the id are ignored. Nothing of a failed attempt is kept.
base::Result<MessageWrapper, DecodeError> deserialize_message_wrapper(std::span<const std::uint8_t> payload);

}  // namespace ipc
