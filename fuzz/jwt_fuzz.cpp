// Reads arbitrary bytes as a JSON Web Token, as the agent reads its session
// and identity tokens. A payload that decodes must be the exact
// base64url text of the middle segment of a three-segment token, and claims
// that read must write back to a text that reads to the same claims.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec/base64.hpp"
#include "base/json/json.hpp"
#include "manager/src/data_model/claims.hpp"
#include "manager/src/data_model/jwt.hpp"
#include "manager/src/data_model/microsoft/claims.hpp"

namespace {

namespace dm = manager::data_model;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Claims>
void check_claims(const base::Result<Claims, dm::JwtError>& claims, bool payload_read) {
  if (!claims) {
    check(!claims.error().message().empty());
    // Claims fail only after the token's framing and header were accepted.
    check((claims.error().kind() == dm::JwtError::Kind::Claims) == payload_read);
    return;
  }
  check(payload_read);
  auto again = base::json::from_text<Claims>(base::json::to_text(*claims));
  check(again && *again == *claims);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto payload = dm::jwt_payload(token);
  if (payload) {
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    check(first != std::string_view::npos && second != std::string_view::npos &&
          token.find('.', second + 1) == std::string_view::npos);
    const std::string_view middle = token.substr(first + 1, second - first - 1);
    check(base::codec::base64_encode(std::string_view(*payload), base::codec::kBase64UrlSafeNoPad) == middle);
  } else {
    check(!payload.error().message().empty() && payload.error().kind() != dm::JwtError::Kind::Claims);
  }
  check_claims(dm::decode_claims(token), payload.has_value());
  check_claims(dm::microsoft::decode_upn_claims(token), payload.has_value());
  return 0;
}
