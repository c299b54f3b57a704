#pragma once
// The claims of the management service's access token.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "manager/src/data_model/jwt.hpp"

namespace manager::data_model {

struct UserClaim {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;

  friend bool operator==(const UserClaim&, const UserClaim&) = default;
};
BOOST_DESCRIBE_STRUCT(UserClaim, (), (id, email, first_name, last_name))

struct Claims {
  std::int64_t exp = 0;  // expiry, seconds since 1970-01-01 00:00:00 UTC
  std::string company;
  UserClaim user;

  friend bool operator==(const Claims&, const Claims&) = default;
};
BOOST_DESCRIBE_STRUCT(Claims, (), (exp, company, user))

// The claims of an access token (its signature unchecked, see jwt.hpp).
inline base::Result<Claims, JwtError> decode_claims(std::string_view access_token) {
  return decode_jwt_claims<Claims>(access_token);
}

}  // namespace manager::data_model
