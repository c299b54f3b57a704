/*
 * Checks how a token pair is read into a session, which pairs are refused and with which message,
 * how expiry times at the edges are treated, and that the diagnostic form hides the tokens. The
 * tokens are made by the fake service's helpers from hand-written claims, so a single claim can be
 * left out or malformed.
 */
#include "manager/src/clients/marrowgate/session.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/codec/diagnostic.hpp"
#include "support/fake_mg/tokens.hpp"

namespace manager::clients::marrowgate {
namespace {

using namespace std::chrono;

// `exp` is pasted into the JSON as it stands, without quotes, so a test can pass a fraction or a
// number too large for 64 bits. The default is 2024-05-01 12:00:00 UTC.
std::string token_for(std::string_view first, std::string_view last, std::string_view exp = "1714564800") {
  return fake_mg::make_jwt(std::string(R"({"exp":)") + std::string(exp) +
                           R"(,"company":"c-1","user":{"id":"u-1","email":"alice@example.com","first_name":)" +
                           fake_mg::json_quote(first) + R"(,"last_name":)" + fake_mg::json_quote(last) + "}}");
}

TEST(DecodeSessionTokens, ReadsTheClaimsWithoutCheckingSignatureOrExpiry) {
  auto session = decode_session_tokens(token_for("Alice", "Smith"), "r-1");
  ASSERT_TRUE(session) << session.error().diagnostic();
  EXPECT_EQ(session->user_id, "u-1");
  EXPECT_EQ(session->user_name, "alice@example.com");
  EXPECT_EQ(session->company, "c-1");
  EXPECT_EQ(session->refresh_token, "r-1");
  EXPECT_EQ(session->display_name, "Alice Smith");
  // 2024-05-01, long past: accepted, since only the service judges a token.
  EXPECT_EQ(session->expires_at, sys_days(year(2024) / May / 1) + hours(12));
  EXPECT_EQ(format_expiry(session->expires_at), "2024-05-01 12:00:00 UTC");

  // One empty name is enough to leave the display name unset, rather than giving "Alice " with a
  // trailing space.
  EXPECT_FALSE(decode_session_tokens(token_for("Alice", ""), "r")->display_name);
  EXPECT_FALSE(decode_session_tokens(token_for("", "Smith"), "r")->display_name);
}

TEST(DecodeSessionTokens, RefusesWhatIsNotASessionToken) {
  struct Case {
    std::string access;
    std::optional<std::string_view> refresh;
    std::string_view message;
  };
  // The second case lacks a refresh token as well, which pins the order of the checks. The last
  // number is 2^63, one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {token_for("A", "B"), std::nullopt, "missing refresh"},
      {"not-a-jwt", std::nullopt, "malformed token"},  // the token's own error comes first
      {fake_mg::make_jwt(R"({"company":"c","user":{"id":"u","email":"e","first_name":"","last_name":""}})"), "r",
       "token claims do not read"},
      {token_for("A", "B", "1.5"), "r", "token claims do not read"},
      {token_for("A", "B", "9223372036854775808"), "r", "token claims do not read"},
  };
  for (const Case& c : cases) {
    auto session = decode_session_tokens(c.access, c.refresh);
    ASSERT_FALSE(session) << c.message;
    EXPECT_EQ(session.error().message(), c.message);
  }
}

TEST(DecodeSessionTokens, AnExpiryOutsideTheDateRangeIsTheEpoch) {
  EXPECT_EQ(expiry_from_exp(std::numeric_limits<std::int64_t>::max()), sys_seconds{});
  EXPECT_EQ(expiry_from_exp(std::numeric_limits<std::int64_t>::min()), sys_seconds{});
  // A negative time is valid as long as its year is in range: this is exactly one day before the
  // epoch.
  EXPECT_EQ(expiry_from_exp(-86400), sys_seconds(seconds(-86400)));
  EXPECT_EQ(format_expiry(expiry_from_exp(-86400)), "1969-12-31 00:00:00 UTC");
  // The largest 64-bit value still decodes, unlike 2^63 above; only its date is out of range, so
  // the session is accepted with the epoch as expiry.
  auto session = decode_session_tokens(token_for("A", "B", "9223372036854775807"), "r");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->expires_at, sys_seconds{});
}

TEST(ApiSession, DiagnosticFormHidesBothTokens) {
  ApiSession session;
  session.user_id = "u";
  session.access_token = "secret-access";
  session.refresh_token = "secret-refresh";
  const std::string text = base::codec::diagnostic(session);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The search above would also pass if the fields were left out, so this requires both to be
  // printed.
  EXPECT_NE(text.find("access_token: redacted, refresh_token: redacted"), std::string::npos) << text;
}

}  // namespace
}  // namespace manager::clients::marrowgate
