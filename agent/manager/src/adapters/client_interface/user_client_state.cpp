/*
 * Gives all connections of one SID the same login record, made on first use, and clears a finished
 * login's secrets while keeping its user name and auth method.
 */
#include "manager/src/adapters/client_interface/user_client_state.hpp"

namespace manager::adapters::client_interface {

void end_login(UserClientState& state) {
  state.mfa_token.reset();
  state.pkce_verifier.reset();
  state.login_token.reset();
}

SharedUserClientState get_user_client_state(UserClientStates& states, const platform::OsUser& user) {
  // try_emplace leaves a null pointer under a new SID, so only that case is filled in.
  auto [it, inserted] = states.try_emplace(user.sid);
  if (inserted) it->second = std::make_shared<base::async::RwLock<UserClientState>>();
  return it->second;
}

}  // namespace manager::adapters::client_interface
