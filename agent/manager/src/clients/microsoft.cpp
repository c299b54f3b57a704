/*
 * Exchanges an authorization code for an access token in one form POST. request_oauth_token builds
 * the body with oauth_token_form, sends it, logs the redacted answer, and only then checks the
 * status and parses the text. A failure before an answer arrives becomes a Request error, one
 * after it an UnexpectedResponse.
 */
#include "manager/src/clients/microsoft.hpp"

#include "base/log/log.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/clients/marrowgate/url.hpp"

namespace manager::clients::microsoft {

namespace {

constexpr std::string_view kLogTarget = "manager::clients::microsoft";

using marrowgate::form_encode;

}  // namespace

OAuthError OAuthError::request(base::http::HttpError error) {
  std::optional<base::Error> cause;
  // The cause is copied, as error only lends a pointer to it and ends with this function.
  if (error.cause() != nullptr) cause = *error.cause();
  return OAuthError(Kind::Request, error.message(), std::move(cause));
}

OAuthError OAuthError::unexpected_response(base::Error cause) {
  return OAuthError(Kind::UnexpectedResponse, "Unexpected response", std::move(cause));
}

std::string OAuthError::message() const { return message_; }

std::string oauth_token_form(const OAuthTokenRequest& request) {
  // The values are views into request, so they are valid only while it lives; the loop below
  // copies them into body.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"grant_type", "authorization_code"}, {"code", request.code},
      {"client_id", request.client_id},     {"redirect_uri", request.redirect_uri},
      {"scope", "User.Read"},               {"code_verifier", request.code_verifier},
  };
  std::string body;
  for (const auto& [key, value] : pairs) {
    if (!body.empty()) body.push_back('&');
    // Encoding keeps a "&" or "=" inside a value from starting a new pair: the code "a&b" is sent
    // as "code=a%26b".
    body.append(form_encode(key)).push_back('=');
    body.append(form_encode(value));
  }
  return body;
}

base::async::Awaitable<base::Result<data_model::microsoft::MicrosoftOAuthResponse, OAuthError>> request_oauth_token(
    base::async::Executor executor, OAuthTokenRequest request, base::http::ClientOptions options) {
  // The code and its verifier are credentials.
  options.https_only = true;
  // https_only is set just before, over whatever the caller passed, so a plain http token_url ends
  // in an error.
  auto client = base::http::HttpClient::create(executor, std::move(options));
  if (!client) co_return std::unexpected(OAuthError::request(std::move(client.error())));
  base::http::Request post =
      base::http::Request::post(request.token_url, oauth_token_form(request), "application/x-www-form-urlencoded");
  auto answer = co_await client->send(std::move(post));
  if (!answer) co_return std::unexpected(OAuthError::request(std::move(answer.error())));
  const std::string text = answer->text();
  // The answer holds the access token: logged with it redacted.
  MG_DEBUG("code exchange: {}", marrowgate::loggable_body(*answer));
  // Checked before parsing: a 500 whose body looks like a token answer is still an error. The
  // cause keeps the status and the URL that answered.
  if (!marrowgate::is_success_status(answer->status)) {
    co_return std::unexpected(OAuthError::unexpected_response(
        base::Error::from(base::http::HttpError::status_error(answer->status, answer->effective_url))));
  }
  auto parsed = data_model::microsoft::parse_microsoft_oauth_response(text);
  if (!parsed) co_return std::unexpected(OAuthError::unexpected_response(base::Error::from(parsed.error())));
  co_return std::move(*parsed);
}

}  // namespace manager::clients::microsoft
