#pragma once
// The management service's answers when a user signs in: the look-up of a
// user name, the password or single-sign-on login, the token refresh and the
// one-time code. The agent only reads them.
//
// Every token is a base::Secret, printed as "redacted": the answers are
// logged (start-up login, tray login, the multi-factor errors) and a session
// token in a log file is a session for whoever reads it.

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/describe/class.hpp>

#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/data_model/account_type.hpp"

namespace manager::data_model {

// The answer to the look-up of a user name (POST "/login/agent/").
struct LoginToken {
  base::Secret token;  // sent back by the following login
  AccountType type = AccountType::Internal;

  friend bool operator==(const LoginToken&, const LoginToken&) = default;
};
BOOST_DESCRIBE_STRUCT(LoginToken, (), (token, type))

// The session's token pair: `access` is the bearer token (a JWT whose claims
// are `Claims`), `refresh` the token of the refresh call.
struct AccessToken {
  base::Secret access;
  std::optional<base::Secret> refresh;

  friend bool operator==(const AccessToken&, const AccessToken&) = default;
};
BOOST_DESCRIBE_STRUCT(AccessToken, (), (access, refresh))

// The `token` of a login answer: a string (the access token alone) or an
// object with "access" and "refresh"; anything else is the wrong type,
// "expected string or map".
struct AccessTokenTextOrMap {
  static base::json::Status read(base::json::Value value, AccessToken& out, base::json::ReadContext context);
  static void write(const AccessToken& token, base::json::Writer& writer);
};

// The answer to a password (POST "/login/pw/") or single-sign-on
// (POST "/login/ad/") login.
struct AuthResponse {
  bool requires_mfa_enrollment = false;
  bool requires_mfa_challenge = false;
  std::optional<std::string> user;
  std::optional<std::string> mode;  // the kind of second factor
  AccessToken token;
  std::optional<std::string> last_four_phone_number;

  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(AuthResponse, (),
                      (requires_mfa_enrollment, requires_mfa_challenge, user, mode, token, last_four_phone_number))

struct AuthResponseJson : base::json::RecordTraits {
  static constexpr std::array fields{
      base::json::Field{.name = "requires_mfa_enrollment", .flags = base::json::kDefault},
      base::json::Field{.name = "requires_mfa_challenge", .flags = base::json::kDefault}};
  using codecs = std::tuple<base::json::With<&AuthResponse::token, AccessTokenTextOrMap>>;
};
AuthResponseJson json_record(std::type_identity<AuthResponse>);

// The answer to a one-time code (POST "/login/mfa/"): the token pair's keys
// stand in the answer itself, so only the object form is read.
struct MfaResponse {
  AccessToken token;

  friend bool operator==(const MfaResponse&, const MfaResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(MfaResponse, (), (token))

struct MfaResponseJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "token", .flags = base::json::kFlatten}};
};
MfaResponseJson json_record(std::type_identity<MfaResponse>);

// The JSON value of a login answer's "token", read as `AccessTokenTextOrMap`.
base::Result<AccessToken, base::json::Error> read_access_token_json(base::json::Value value,
                                                                     base::json::Source source);
// The JSON value of a user-name look-up's "type".
base::Result<AccountType, base::json::Error> read_login_token_type(base::json::Value value,
                                                                   base::json::Source source);

}  // namespace manager::data_model
