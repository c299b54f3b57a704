/*
 * Stateless helpers for the sign-in handlers: they make the PKCE verifier and its challenge, build
 * the browser's sign-in URL, and turn the service's answer into the tray's reply. The caller keeps
 * the verifier for the code exchange; only the challenge goes into the URL.
 */
#include "manager/src/adapters/client_interface/login_support.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/codec/base64.hpp"
#include "manager/src/clients/marrowgate/url.hpp"

namespace manager::adapters::client_interface {

std::string make_pkce_verifier(base::codec::RandomSource& random) {
  std::string verifier;
  verifier.reserve(kPkceVerifierLength);
  for (std::size_t i = 0; i < kPkceVerifierLength; ++i) {
    verifier.push_back(kPkceAlphabet[random.uniform(kPkceAlphabet.size())]);
  }
  return verifier;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  // The raw 32-byte digest is encoded, not its hex form, giving 43 characters that need no
  // escaping in a query.
  return base::codec::base64_encode(std::span<const std::uint8_t>(digest), base::codec::kBase64UrlSafeNoPad);
}

std::string agent_portal_url(std::string_view portal_host) {
  // Authorization and code exchange both take the redirect from here, because OAuth requires the
  // two to match.
  return fmt::format("https://{}/marrowgate-agent", portal_host);
}

std::string authorize_url(const AuthorizeRequest& request) {
  // The typed name and the redirect are percent-encoded, so an '&' in either cannot start another
  // parameter.
  return fmt::format(
      "{}/authorize?client_id={}&login_hint={}&response_type=code&redirect_uri={}"
      "&response_mode=query&scope=User.read&code_challenge={}&code_challenge_method=S256",
      request.base_url, request.client_id, clients::marrowgate::percent_encode(request.login_hint),
      clients::marrowgate::percent_encode(request.redirect_uri),
      request.challenge);
}

ipc::LoginResult login_result_from_auth(const data_model::AuthResponse& answer) {
  ipc::LoginResult result;
  result.mfa_enrollment = answer.requires_mfa_enrollment;
  if (answer.requires_mfa_challenge) {
    // The token stays empty because verify_mfa reads it from the account's state.
    result.challenge = ipc::MfaChallenge{.mode = answer.mode.value_or(std::string()),
                                         .last_four_phone_number = answer.last_four_phone_number.value_or(std::string()),
                                         .token = base::Secret()};
  }
  return result;
}

}  // namespace manager::adapters::client_interface
