#pragma once
// The claims that the agent reads from an identity token of the Microsoft
// identity platform: the user principal name, which the single-sign-on login
// takes as the user's name. Every other claim is skipped.

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "manager/src/data_model/jwt.hpp"

namespace manager::data_model::microsoft {

struct Claims {
  std::string upn;

  friend bool operator==(const Claims&, const Claims&) = default;
};
BOOST_DESCRIBE_STRUCT(Claims, (), (upn))

// The claims of an identity token (its signature and expiry unchecked here).
inline base::Result<Claims, JwtError> decode_upn_claims(std::string_view identity_token) {
  return decode_jwt_claims<Claims>(identity_token);
}

}  // namespace manager::data_model::microsoft
