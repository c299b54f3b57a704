/*
 * Checks that claims are read from the payload of an access token and that unreadable tokens give
 * the right error. Small helpers assemble three-part tokens from plain JSON, so each case can
 * spoil one part and leave the others well formed. Cases about member types skip the token and
 * read JSON text directly, which keeps the columns in the messages easy to trace.
 */
#include "manager/src/data_model/claims.hpp"

#include <gtest/gtest.h>

#include "base/codec/base64.hpp"
#include "manager/src/data_model/json_test_support.hpp"
#include "manager/src/data_model/microsoft/claims.hpp"

namespace manager::data_model {
namespace {

using testing::ErrorCase;
using testing::read_error;

std::string segment(std::string_view text) { return base::codec::base64_encode(text, base::codec::kBase64UrlSafeNoPad); }

// The third part is just the encoded word "signature"; it suffices because decoding does not check
// signatures.
std::string token_of(std::string_view payload, std::string_view header = R"({"alg":"HS256","typ":"JWT"})") {
  return segment(header) + "." + segment(payload) + "." + segment("signature");
}

// "iat" is no member of Claims, so the payload also shows that further claims are ignored.
constexpr std::string_view kPayload =
    R"({"exp":1700000000,"company":"acme","user":{"id":"u1","email":"a@acme.test","first_name":"Ada","last_name":"L"},"iat":1})";

TEST(Claims, ReadFromTheAccessTokensPayload) {
  auto claims = decode_claims(token_of(kPayload));
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(*claims, (Claims{1700000000, "acme", {"u1", "a@acme.test", "Ada", "L"}}));

  // The user may be given as an array in member order, and a negative expiry is accepted because
  // exp is signed.
  auto negative = base::json::from_text<Claims>(R"({"exp":-5,"company":"c","user":["i","e","f","l"]})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->exp, -5);
}

// 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer. It fills columns 8
// to 26, so the error is reported at 26. A missing field is noticed only at the closing brace,
// column 40 in that case.
TEST(Claims, RefuseAnExpiryThatIsNoSigned64BitInteger) {
  const ErrorCase cases[] = {
      {R"({"exp":1.5e9,"company":"c","user":["i","e","f","l"]})",
       "invalid type: floating point `1500000000.0`, expected i64 at line 1 column 12"},
      {R"({"exp":"1","company":"c","user":["i","e","f","l"]})",
       "invalid type: string \"1\", expected i64 at line 1 column 10"},
      {R"({"exp":9223372036854775808,"company":"c","user":["i","e","f","l"]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"company":"c","user":["i","e","f","l"]})", "missing field `exp` at line 1 column 40"},
      {R"({"exp":1,"company":"c","user":["i","e","f"]})",
       "invalid length 3, expected struct UserClaim with 4 elements at line 1 column 43"},
      // Strings in a payload must be UTF-8.
      {"{\"exp\":1,\"company\":\"\xff\",\"user\":[\"i\",\"e\",\"f\",\"l\"]}", "invalid unicode code point at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Claims>(c.text), c.message) << c.text;
}

TEST(Claims, TokensThatDoNotDecode) {
  // The strings are owned because the tokens are built from temporaries, which a view would
  // outlive.
  struct Case {
    std::string token;
    std::string message;
  };
  // One, two or four parts are malformed; exactly three are needed. "=" is refused as padding, and
  // "+" belongs to the standard base64 alphabet, not the URL-safe one. A header that is an array
  // and one that does not parse give the same message.
  const Case cases[] = {
      {"abc", "malformed token"},
      {segment("{}") + "." + segment(kPayload), "malformed token"},
      {token_of(kPayload) + ".x", "malformed token"},
      {segment("{}") + ".e30=." + segment("s"), "token segment is not base64url"},
      {segment("{}") + ".e3+." + segment("s"), "token segment is not base64url"},
      {token_of(kPayload, "[]"), "token header is not a JSON object"},
      {token_of(kPayload, "{"), "token header is not a JSON object"},
      {token_of(R"({"exp":1})"), "token claims do not read"},
  };
  for (const auto& c : cases) {
    auto claims = decode_claims(c.token);
    ASSERT_FALSE(claims) << c.token;
    EXPECT_EQ(claims.error().message(), c.message) << c.token;
  }
  // The short message hides which claim failed; the diagnostic adds the JSON error as its cause.
  auto claims = decode_claims(token_of(R"({"exp":1})"));
  EXPECT_EQ(base::Error::from(claims.error()).diagnostic(),
            "token claims do not read\n\nCaused by:\n    missing field `company` at line 1 column 9");
}

// Other claims are skipped whatever their shape, but upn is required: unlike the policy record, an
// empty array is refused here.
TEST(UpnClaims, ReadOnlyTheUserPrincipalName) {
  auto claims = microsoft::decode_upn_claims(
      token_of(R"({"aud":"x","upn":"ada@acme.test","exp":1,"groups":[1,{"a":null}],"name":"Ada"})"));
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->upn, "ada@acme.test");

  EXPECT_EQ(read_error<microsoft::Claims>(R"({"name":"Ada"})"), "missing field `upn` at line 1 column 14");
  EXPECT_EQ(read_error<microsoft::Claims>("[]"), "invalid length 0, expected struct Claims with 1 element at line 1 column 2");
}

}  // namespace
}  // namespace manager::data_model
