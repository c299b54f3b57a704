#pragma once
// Reading the claims of a JSON Web Token without its key.
//
// The agent reads the claims of its session token (user, company, expiry)
// and the user principal name of an identity token, for display and for
// knowing when to refresh. Nothing decides access on them: the signature is
// not checked here, and the services that issued the tokens check them.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/json/json.hpp"

namespace manager::data_model {

class JwtError {
 public:
  enum class Kind {
    Malformed,  // not three segments joined by "."
    Base64,     // a segment that is not unpadded base64url
    Header,     // a header that is not a JSON object
    Claims,     // a payload that does not read as the claims
  };

  JwtError(Kind kind, base::Error cause = base::Error()) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  std::string message() const;
  const base::Error* cause() const { return cause_.message().empty() ? nullptr : &cause_; }

 private:
  Kind kind_;
  base::Error cause_;
};

// The decoded payload (the middle segment) of `token`, after checking that
// the header decodes to a JSON object.
base::Result<std::string, JwtError> jwt_payload(std::string_view token);

// The payload read as the record `Claims` by the JSON rules of the records.
template <class Claims>
base::Result<Claims, JwtError> decode_jwt_claims(std::string_view token) {
  auto payload = jwt_payload(token);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto claims = base::json::from_text<Claims>(*payload);
  if (!claims) return std::unexpected(JwtError(JwtError::Kind::Claims, base::Error::from(claims.error())));
  return std::move(*claims);
}

}  // namespace manager::data_model
