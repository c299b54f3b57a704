/*
 * Reads and writes one user's sign-in tokens, account facts and control policy in the `session`
 * and `control_policy` tables, keyed by `uid`. Reads run a fixed query and turn the row into a
 * struct through a row mapper, while writes pass their outcome through one helper that logs
 * failures and drops the row count. Session reads first consult `LogoutsDue`, so a user whose
 * logout is still pending looks signed out even while the row exists. Account type and company
 * name are updates to an existing row, so `save_session` has to come first for them to be stored.
 */
#include "manager/src/storage/session.hpp"

#include "manager/src/data_model/agent_control_policy_text.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kReadTokens = "SELECT access_token, refresh_token FROM session WHERE uid = ?1";
constexpr std::string_view kReadFacts = "SELECT user_type, company_name FROM session WHERE uid = ?1";
// The upsert touches only the two token columns on conflict, so refreshing tokens keeps the stored
// `user_type` and `company_name`. A replace would delete the old row and lose both.
constexpr std::string_view kSaveSession =
    "INSERT INTO session (uid, access_token, refresh_token) VALUES (?1, ?2, ?3) ON CONFLICT(uid) DO UPDATE SET "
    "access_token = ?2, refresh_token = ?3";
// With no row for the uid this changes nothing and still succeeds in SQL, and the caller can't
// tell because `logged` discards the count.
constexpr std::string_view kSaveType = "UPDATE session SET user_type = ?1 WHERE uid = ?2";
constexpr std::string_view kSaveCompany = "UPDATE session SET company_name = ?1 WHERE uid = ?2";
constexpr std::string_view kSavePolicy =
    "INSERT OR REPLACE INTO control_policy (uid, wifi_protection, launch_on_login, disconnect_on_quit, allow_logout, "
    "allow_disconnect) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kDeletePolicy = "DELETE FROM control_policy WHERE uid = ?1";

// Columns are read by position, so the indexes must follow the SELECT order in `kReadTokens`.
DbResult<SessionTokens> tokens_from_row(const Row& row) {
  auto access = row.get<std::string>(0);
  if (!access) return base::unexpected(access.error());
  auto refresh = row.get<std::string>(1);
  if (!refresh) return base::unexpected(refresh.error());
  return SessionTokens{base::Secret(std::move(*access)), base::Secret(std::move(*refresh))};
}

DbResult<SessionFacts> facts_from_row(const Row& row) {
  auto type = row.get<std::string>(0);
  if (!type) return base::unexpected(type.error());
  auto company = row.get<std::optional<std::string>>(1);
  if (!company) return base::unexpected(company.error());
  // Type text that isn't recognised becomes `Internal` instead of failing the read. A NULL company
  // is a valid value, unlike a failed column read, which returns the error above.
  return SessionFacts{data_model::account_type_from_db_text(*type).value_or(data_model::AccountType::Internal),
                      std::move(*company)};
}

// A write's result, logged under `label` when it failed.
DbResult<void> logged(DbResult<std::int64_t> done, std::string_view label) {
  // Logging comes before the return because the next line moves the error out of `done`.
  log_db_error(done, label);
  if (!done) return base::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

DbResult<SessionTokens> read_session_tokens(Connection& connection, const LogoutsDue& due, std::string_view uid) {
  if (due.contains(uid)) return base::unexpected(DbError::no_rows());
  return connection.query_row(kReadTokens, tokens_from_row, uid);
}

DbResult<std::optional<SessionTokens>> load_session_tokens(const Storage& storage, Connection& connection,
                                                           std::string_view uid,
                                                           std::optional<std::string_view> legacy_owner) {
  // Signed out, though the row could not be deleted yet: nothing else
  // signs the user in either.
  if (storage.logouts_due().contains(uid)) return std::nullopt;
  // A pending logout must be ruled out before this call, since it would come back as "no rows" too
  // and fall through to the legacy tokens, signing the user in again.
  auto row = read_session_tokens(connection, storage.logouts_due(), uid);
  if (row) return std::optional<SessionTokens>(std::move(*row));
  // Only a missing row leads to the legacy lookup; a real database error is returned, so it isn't
  // mistaken for being signed out.
  if (!row.error().is_no_rows()) return base::unexpected(std::move(row.error()));
  auto legacy = take_legacy_tokens(storage, legacy_owner);
  if (!legacy) return std::nullopt;
  return std::optional<SessionTokens>(SessionTokens{std::move(legacy->access), std::move(legacy->refresh)});
}

DbResult<SessionFacts> read_session_facts(Connection& connection, const LogoutsDue& due, std::string_view uid) {
  if (due.contains(uid)) return base::unexpected(DbError::no_rows());
  return connection.query_row(kReadFacts, facts_from_row, uid);
}

DbResult<void> save_session(Connection& connection, std::string_view uid, const base::Secret& access_token,
                            const base::Secret& refresh_token) {
  return logged(connection.execute(kSaveSession, uid, access_token.expose(), refresh_token.expose()), "save_session");
}

DbResult<void> save_session_type(Connection& connection, std::string_view uid, data_model::AccountType type) {
  return logged(connection.execute(kSaveType, data_model::to_db_text(type), uid), "update_session_type");
}

DbResult<void> save_company_name(Connection& connection, std::string_view uid,
                                 std::optional<std::string_view> company_name) {
  return logged(connection.execute(kSaveCompany, company_name, uid), "update_company_name");
}

DbResult<void> save_control_policy(Connection& connection, std::string_view uid,
                                   const data_model::AgentControlPolicy& policy) {
  return logged(connection.execute(kSavePolicy, uid, data_model::to_db_text(policy.wifi_protection),
                                   data_model::to_db_text(policy.launch_on_login),
                                   data_model::to_db_text(policy.disconnect_on_quit), policy.allow_logout,
                                   data_model::to_db_text(policy.allow_disconnect)),
                "save_acp");
}

DbResult<void> delete_control_policy(Connection& connection, std::string_view uid) {
  return logged(connection.execute(kDeletePolicy, uid), "save_acp");
}

}  // namespace manager::storage
