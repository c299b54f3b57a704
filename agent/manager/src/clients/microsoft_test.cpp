/*
 * Runs the token exchange against a fake identity server over TLS. The fixture's exchange() blocks
 * on one complete request, and the tests then look at three things: the recorded request, the
 * returned value or error, and the captured log lines.
 */
#include "manager/src/clients/microsoft.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"

namespace manager::clients::microsoft {
namespace {

using fake_mg::Reply;

class OAuthTokenTest : public ::testing::Test {
 protected:
  // The values follow the order of the struct's fields. The code contains "+", "/" and "=" so that
  // the test sees whether they are encoded.
  OAuthTokenRequest request() const {
    return {server_.identity_url() + "/token", "client-1", "https://portal.example/marrowgate-agent", "code+/=1",
            "0123456789abcdef0123456789abcdef"};
  }
  base::Result<data_model::microsoft::MicrosoftOAuthResponse, OAuthError> exchange() {
    base::http::ClientOptions options;
    // The client insists on https, so it has to be told to accept the fake's certificate
    // authority.
    options.ca_file = server_.ca_file();
    return runtime_.block_on(request_oauth_token(runtime_.executor(), request(), options));
  }

  // Declared first, so capturing starts before the runtime and the server exist and ends after
  // both are gone.
  base::log::LogCapture log_;
  base::async::Runtime runtime_{base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  fake_mg::FakeMg server_;
};

TEST_F(OAuthTokenTest, PostsTheCodeAndVerifierAsAFormAndReadsTheToken) {
  auto answer = exchange();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->token_type, "Bearer");
  const auto requests = server_.requests_to(fake_mg::paths::kIdentityToken);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The whole body is compared, which fixes the order of the pairs as well as their encoding:
  // "code+/=1" must arrive as "code%2B%2F%3D1".
  EXPECT_EQ(requests[0].body,
            "grant_type=authorization_code&code=code%2B%2F%3D1&client_id=client-1&redirect_uri=https%3A%2F%2F"
            "portal.example%2Fmarrowgate-agent&scope=User.Read&code_verifier=0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(log_.contains(R"(DEBUG manager::clients::microsoft: code exchange: {"token_type":"Bearer",)"
                            R"("scope":"openid profile email","access_token":"redacted"})"));
  // Neither the token received nor the verifier sent may appear in any line, whichever component
  // wrote it.
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find(answer->access_token.expose()), std::string::npos) << line;
    EXPECT_EQ(line.find("0123456789abcdef0123456789abcdef"), std::string::npos) << line;
  }
}

TEST_F(OAuthTokenTest, AnythingButATokenAnswerIsUnexpected) {
  const std::string path(fake_mg::paths::kIdentityToken);
  // In turn: an error status, a success whose scope is null, a complete token answer under status
  // 500, and a body that is not JSON. The third shows that the status counts even when the body
  // would parse.
  const Reply replies[] = {
      Reply::json(R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", 400),
      Reply::json(R"({"token_type":"Bearer","scope":null,"access_token":"x"})"),
      Reply::json(R"({"token_type":"Bearer","scope":"s","access_token":"x"})", 500),
      Reply::text("<html/>"),
  };
  for (const Reply& reply : replies) {
    // Queued for the one exchange that follows.
    server_.push("POST", path, reply);
    auto answer = exchange();
    ASSERT_FALSE(answer) << reply.body;
    EXPECT_EQ(answer.error().kind(), OAuthError::Kind::UnexpectedResponse);
    EXPECT_EQ(answer.error().message(), "Unexpected response");
    EXPECT_NE(answer.error().cause(), nullptr);
  }
  EXPECT_TRUE(log_.contains("code exchange: {\"error\":\"invalid_grant\""));

  // With no HTTP answer at all there is nothing to call unexpected, so the kind changes to
  // Request.
  server_.push("POST", path, Reply::drop());
  auto dropped = exchange();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), OAuthError::Kind::Request);
}

}  // namespace
}  // namespace manager::clients::microsoft
