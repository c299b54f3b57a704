#pragma once
// Tokens as the management service and the identity platform issue them:
// JSON Web Tokens with an HS256 header and a signature that nobody checks.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/fake_mg/fake_mg.hpp"

namespace fake_mg {

// header.payload.signature, each part Base64url without padding.
std::string make_jwt(std::string_view payload_json);

// An access token of the management service for `account`, expiring at
// `exp` (seconds since 1970-01-01 UTC).
std::string access_token(const Account& account, std::int64_t exp);

// An identity-platform token carrying `upn`, expiring at `exp`.
std::string identity_token(std::string_view upn, std::int64_t exp);

// Seconds since 1970-01-01 UTC, now.
std::int64_t unix_now();

// `text` as a JSON string literal.
std::string json_quote(std::string_view text);

}  // namespace fake_mg
