/*
 * Decodes an identity token into the two claims needed here, rejects it if it expired too long
 * ago, and gives both kinds of failure the same message prefix.
 */
#include "manager/src/clients/marrowgate/identity_token.hpp"

#include <cstdint>

#include <boost/describe/class.hpp>

#include "base/codec/diagnostic.hpp"
#include "manager/src/data_model/jwt.hpp"

namespace manager::clients::marrowgate {

namespace {

// The identity token's claims that the decoding needs: `upn` first, so that
// a token without it names it.
struct IdentityClaims {
  std::string upn;
  std::int64_t exp = 0;
};
// The order in this list matters as well, because the claims are looked up in it and the first one
// missing is the one named in the error.
BOOST_DESCRIBE_STRUCT(IdentityClaims, (), (upn, exp))

constexpr std::int64_t kLeewaySeconds = 60;

base::Error decode_failure(const base::Error& cause) {
  return base::Error("Unable to decode token! " + cause.diagnostic());
}

}  // namespace

base::Result<std::string, base::Error> decode_upn(std::string_view identity_token,
                                                  std::chrono::system_clock::time_point now) {
  auto claims = data_model::decode_jwt_claims<IdentityClaims>(identity_token);
  if (!claims) return std::unexpected(decode_failure(base::Error::from(claims.error())));
  const std::int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The limit itself still passes: with now at 1000 s the bound is 940, so an exp of 940 is
  // accepted and 939 is not.
  if (claims->exp < now_seconds - kLeewaySeconds) return std::unexpected(decode_failure(base::Error("ExpiredSignature")));
  return std::move(claims->upn);
}

}  // namespace manager::clients::marrowgate
