#pragma once
// The management-service client's statements on the `session` table: the
// stored token pair of a user, read when the client is created and written
// after every login, one-time code and refresh. The tenancy's own statements
// on the same table (account type, company name, delete) live with it.
//
// Like every function on `Connection&`, these expect the caller to hold the
// storage lock.

#include <string>
#include <string_view>

#include "base/secret/secret.hpp"
#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

struct SessionTokens {
  base::Secret access_token;
  base::Secret refresh_token;
};

// "SELECT access_token, refresh_token, user_type, company_name FROM session
// WHERE uid = ?1": the first row's tokens; DbError::no_rows() when the user has
// no row, InvalidColumnType when a token is NULL or not text.
DbResult<SessionTokens> read_session_tokens(Connection& connection, std::string_view uid);

// Inserts the row of `uid` or replaces its two tokens (the account type and
// company name stay). A failure is logged under "save_session" before it is
// returned; it fails when the user has no `user` row.
DbResult<void> save_session(Connection& connection, std::string_view uid, const base::Secret& access_token,
                            const base::Secret& refresh_token);

}  // namespace manager::storage
