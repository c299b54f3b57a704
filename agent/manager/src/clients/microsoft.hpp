#pragma once
// The token request of the Microsoft identity platform's sign-in with PKCE:
// the authorization code that the tray passes on, with the verifier the
// agent kept, exchanged for an access token (RFC 7636, method S256). Log
// target manager::clients::microsoft.
//
//   auto answer = co_await request_oauth_token(executor, {.token_url = base + "/token", ...});
//
// A new HTTP client of default settings makes the one request; nothing is
// retried.

#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/http/http_error.hpp"
#include "base/json/error.hpp"
#include "manager/src/data_model/microsoft/oauth_response.hpp"

namespace manager::clients::microsoft {

// Every text but `token_url` and `client_id` is a secret or close to one:
// the request's body is never logged.
struct OAuthTokenRequest {
  std::string token_url;     // the identity platform's base address + "/token"
  std::string client_id;     // the configured azure_client_id
  std::string redirect_uri;  // the portal's agent page
  std::string code;          // the authorization code from the tray
  std::string code_verifier; // the PKCE verifier kept for the account
};

class OAuthError {
 public:
  enum class Kind {
    Request,             // the HTTP exchange failed: the HTTP client's error text
    UnexpectedResponse,  // "Unexpected response": not a token answer (an error answer of the platform)
  };

  static OAuthError request(base::http::HttpError error);
  static OAuthError unexpected_response(base::Error cause);

  Kind kind() const { return kind_; }
  std::string message() const;
  const base::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  OAuthError(Kind kind, std::string message, std::optional<base::Error> cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string message_;
  std::optional<base::Error> cause_;
};

// The form body of the request: grant_type, code, client_id, redirect_uri,
// scope "User.Read", code_verifier, form-encoded in that order.
std::string oauth_token_form(const OAuthTokenRequest& request);

// POSTs the form to `token_url` and reads the answer as a
// `MicrosoftOAuthResponse`. Only a 2xx answer can be one; any other answer,
// or a body that does not read, is "Unexpected response" (its cause the
// status or the JSON reader's error). `options` are the HTTP client's
// (defaults in production; a CA file in tests).
base::async::Awaitable<base::Result<data_model::microsoft::MicrosoftOAuthResponse, OAuthError>> request_oauth_token(
    base::async::Executor executor, OAuthTokenRequest request, base::http::ClientOptions options = {});

}  // namespace manager::clients::microsoft
