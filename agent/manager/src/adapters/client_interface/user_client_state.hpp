#pragma once
// The login state that every tray connection of one account shares: the
// steps of a login in progress (one-time-code token, PKCE verifier, login
// token, user name) and how the account logged in. One record per account
// (keyed by its SID) for the life of the service, behind a read-write lock;
// the secrets of a login go once it has signed the account in.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/rw_lock.hpp"
#include "base/secret/secret.hpp"
#include "manager/src/clients/telemetry/telemetry_event.hpp"
#include "manager/src/platform/os_user.hpp"

namespace manager::adapters::client_interface {

using clients::telemetry::AuthMethod;

// The token of an Internal lookup and the name it was looked up for: a
// password login with it signs in that name, whatever name the login names.
struct LookedUpLogin {
  base::Secret token;
  std::string username;
};

struct UserClientState {
  std::optional<base::Secret> mfa_token;
  std::optional<base::Secret> pkce_verifier;
  std::optional<LookedUpLogin> login_token;
  std::optional<std::string> username;
  AuthMethod auth_method = AuthMethod::Internal;
};

// A login that ended with the account signed in: its tokens and verifier
// are of no further use and go (wiped).
void end_login(UserClientState& state);

using SharedUserClientState = std::shared_ptr<base::async::RwLock<UserClientState>>;
// Account SID -> its state; belongs to the accept loop alone.
using UserClientStates = std::map<std::string, SharedUserClientState, std::less<>>;

// The account's state, made empty on first use.
SharedUserClientState get_user_client_state(UserClientStates& states, const platform::OsUser& user);

}  // namespace manager::adapters::client_interface
