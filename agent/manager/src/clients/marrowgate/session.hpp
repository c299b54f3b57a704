#pragma once
// The signed-in user's session as the client keeps it: the token pair the
// management service issued and what the agent reads out of the access
// token. Both tokens are secrets: its diagnostic form prints "redacted".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "base/error/error.hpp"
#include "base/secret/secret.hpp"

namespace manager::clients::marrowgate {

struct ApiSession {
  std::string user_id;        // the claim user.id
  base::Secret access_token;   // as issued
  base::Secret refresh_token;  // as issued
  std::string company;        // the claim company
  std::string user_name;      // the claim user.email: the agent's name for the user
  // "first last", only when both names are non-empty.
  std::optional<std::string> display_name;
  // The claim exp; the epoch when exp lies outside the years -32767 to 32767.
  std::chrono::sys_seconds expires_at{};

  friend bool operator==(const ApiSession&, const ApiSession&) = default;
};
BOOST_DESCRIBE_STRUCT(ApiSession, (),
                      (user_id, access_token, refresh_token, company, user_name, display_name, expires_at))

// Whether a session is held, with its user and display names.
struct SessionNames {
  bool logged_in = false;
  std::string user_name;
  std::optional<std::string> display_name;

  friend bool operator==(const SessionNames&, const SessionNames&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionNames, (), (logged_in, user_name, display_name))

// Reads the session out of a token pair. The access token is decoded as a
// JWT without checking its signature or expiry (the service checks them; the
// agent only needs to know when to refresh); its payload must hold an integer
// "exp" and the claims. Errors: the decoder's, or "missing refresh" for a
// pair without a refresh token.
base::Result<ApiSession, base::Error> decode_session_tokens(const base::Secret& access,
                                                            const std::optional<base::Secret>& refresh);

// The expiry from a JWT "exp", with the range rule above.
std::chrono::sys_seconds expiry_from_exp(std::int64_t exp);

// "2024-05-01 12:00:00 UTC".
std::string format_expiry(std::chrono::sys_seconds expires_at);

}  // namespace manager::clients::marrowgate
