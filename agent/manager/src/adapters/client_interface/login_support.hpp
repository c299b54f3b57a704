#pragma once
// The pure parts of a tray login: the PKCE pair, the identity platform's
// sign-in address, the tray's LoginResult built from a login answer, and
// the escaping of text a tray asks us to log. Nothing here logs or waits.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/codec/random.hpp"
#include "ipc/records.hpp"
#include "manager/src/data_model/login.hpp"

namespace manager::adapters::client_interface {

// The shortest verifier the PKCE standard admits: compliant identity
// platforms refuse anything shorter.
inline constexpr std::size_t kPkceVerifierLength = 43;
inline constexpr std::string_view kPkceAlphabet = "1234567890abcdef";

// A fresh PKCE code verifier: kPkceVerifierLength characters of
// kPkceAlphabet, each an unbiased draw from `random`.
std::string make_pkce_verifier(base::codec::RandomSource& random = base::codec::system_random());

// The S256 challenge of `verifier`: SHA-256, URL-safe Base64 without the
// padding, 43 characters.
std::string pkce_challenge(std::string_view verifier);

// "https://" + host + "/marrowgate-agent": where the identity platform
// sends the browser back with the code.
std::string agent_portal_url(std::string_view portal_host);

// The identity platform's sign-in address for `login_hint`, carrying the
// challenge of the account's verifier.
struct AuthorizeRequest {
  std::string_view base_url;  // the identity platform's base address
  std::string_view client_id;
  std::string_view login_hint;
  std::string_view redirect_uri;
  std::string_view challenge;
};
std::string authorize_url(const AuthorizeRequest& request);

// The tray's view of a login answer: the second-factor challenge without
// its token (that stays with the agent), never an error.
ipc::LoginResult login_result_from_auth(const data_model::AuthResponse& answer);

}  // namespace manager::adapters::client_interface
