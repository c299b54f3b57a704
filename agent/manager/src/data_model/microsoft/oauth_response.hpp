#pragma once
// The token endpoint's answer when the tray's sign-in code is exchanged with
// the Microsoft identity platform. Only `access_token` is used.

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "base/json/json.hpp"
#include "base/secret/secret.hpp"

namespace manager::data_model::microsoft {

struct MicrosoftOAuthResponse {
  std::string token_type;
  std::string scope;
  base::Secret access_token;

  friend bool operator==(const MicrosoftOAuthResponse&, const MicrosoftOAuthResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(MicrosoftOAuthResponse, (), (token_type, scope, access_token))

inline base::Result<MicrosoftOAuthResponse, base::json::Error> parse_microsoft_oauth_response(std::string_view body) {
  return base::json::from_text<MicrosoftOAuthResponse>(body);
}

}  // namespace manager::data_model::microsoft
