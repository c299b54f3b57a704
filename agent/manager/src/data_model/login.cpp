/*
 * Reads the token of a login answer from either of its two JSON forms into one record, and offers
 * it and the account type as functions on a parsed value.
 */
#include "manager/src/data_model/login.hpp"

#include "base/json/json.hpp"

namespace manager::data_model {

base::json::Status AccessTokenTextOrMap::read(base::json::Value value, AccessToken& out,
                                              base::json::ReadContext context) {
  if (value.is_string()) {
    out.access = base::Secret(std::string(value.as_string()));
    // The output may hold an earlier pair, whose refresh token must not survive.
    out.refresh.reset();
    return {};
  }
  if (value.is_object()) {
    // Reading the members directly leaves arrays to the refusal below.
    auto status = base::json::Codec<AccessToken>::read_members(value.members(), out, context, value);
    if (!status && context.positions()) status.error().place(value.end_position());
    return status;
  }
  return base::json::refuse(base::json::invalid_type(value, "string or map", context));
}

// Writes the object form even for a token that was read from a string.
void AccessTokenTextOrMap::write(const AccessToken& token, base::json::Writer& writer) {
  base::json::Codec<AccessToken>::write(token, writer);
}

base::Result<AccessToken, base::json::Error> read_access_token_json(base::json::Value value,
                                                                     base::json::Source source) {
  return base::json::from_value<AccessToken, AccessTokenTextOrMap>(value, source);
}

base::Result<AccountType, base::json::Error> read_login_token_type(base::json::Value value,
                                                                   base::json::Source source) {
  return base::json::from_value<AccountType>(value, source);
}

}  // namespace manager::data_model
