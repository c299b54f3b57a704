#pragma once
// The statements on a user's session: the `session` row (the token pair the
// management-service client keeps, and the account type and company name
// the tenancy keeps beside them) and the `control_policy` row of the
// account signed in.
//
// A session whose logout is due (logouts_due.hpp) is signed out of: its
// row, still to be deleted, is no row to every read here.
//
// Like every function on `Connection&`, these expect the caller to hold the
// storage lock. A failed write is logged under its label before it is
// returned.

#include <optional>
#include <string>
#include <string_view>

#include "base/secret/secret.hpp"
#include "manager/src/data_model/account_type.hpp"
#include "manager/src/data_model/agent_control_policy.hpp"
#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

class LogoutsDue;
class Storage;

struct SessionTokens {
  base::Secret access_token;
  base::Secret refresh_token;
};

// What the tenancy keeps in the row beside the tokens.
struct SessionFacts {
  data_model::AccountType account_type = data_model::AccountType::Internal;
  std::optional<std::string> company_name;
  friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

// The row's tokens; DbError::no_rows() when the user has no row (or its
// logout is due), InvalidColumnType when a token is NULL or not text.
DbResult<SessionTokens> read_session_tokens(Connection& connection, const LogoutsDue& due, std::string_view uid);

// The tokens a management-service client of `uid` starts with: its row's,
// else, with no row and no logout due, the previous version's pair when it
// is this user's (once per process, see take_legacy_tokens); none when
// signed out. `legacy_owner`: the user id the previous version's pair may
// belong to (none for the "default" user).
DbResult<std::optional<SessionTokens>> load_session_tokens(const Storage& storage, Connection& connection,
                                                           std::string_view uid,
                                                           std::optional<std::string_view> legacy_owner);

// The row's account type (an unknown one reads as Internal) and company
// name; DbError::no_rows() as read_session_tokens.
DbResult<SessionFacts> read_session_facts(Connection& connection, const LogoutsDue& due, std::string_view uid);

// Inserts the row of `uid` or replaces its two tokens (the account type and
// company name stay). Logged under "save_session"; fails when the user has
// no `user` row.
DbResult<void> save_session(Connection& connection, std::string_view uid, const base::Secret& access_token,
                            const base::Secret& refresh_token);

// "update_session_type": the row's account type.
DbResult<void> save_session_type(Connection& connection, std::string_view uid, data_model::AccountType type);
// "update_company_name": the row's company name (none clears it).
DbResult<void> save_company_name(Connection& connection, std::string_view uid,
                                 std::optional<std::string_view> company_name);

// "save_acp": stores the account's control policy (its exempt devices are
// not stored).
DbResult<void> save_control_policy(Connection& connection, std::string_view uid,
                                   const data_model::AgentControlPolicy& policy);
// "save_acp": the user is under no control policy.
DbResult<void> delete_control_policy(Connection& connection, std::string_view uid);

}  // namespace manager::storage
