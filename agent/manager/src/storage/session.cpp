#include "manager/src/storage/session.hpp"

#include "manager/src/storage/db.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kReadSession =
    "SELECT access_token, refresh_token, user_type, company_name FROM session WHERE uid = ?1";
constexpr std::string_view kSaveSession =
    "INSERT INTO session (uid, access_token, refresh_token) VALUES (?1, ?2, ?3) ON CONFLICT(uid) DO UPDATE SET "
    "access_token = ?2, refresh_token = ?3";

DbResult<SessionTokens> tokens_from_row(const Row& row) {
  auto access = row.get<std::string>(0);
  if (!access) return base::unexpected(access.error());
  auto refresh = row.get<std::string>(1);
  if (!refresh) return base::unexpected(refresh.error());
  return SessionTokens{base::Secret(std::move(*access)), base::Secret(std::move(*refresh))};
}

}  // namespace

DbResult<SessionTokens> read_session_tokens(Connection& connection, std::string_view uid) {
  return connection.query_row(kReadSession, tokens_from_row, uid);
}

DbResult<void> save_session(Connection& connection, std::string_view uid, const base::Secret& access_token,
                            const base::Secret& refresh_token) {
  auto saved = connection.execute(kSaveSession, uid, access_token.expose(), refresh_token.expose());
  log_db_error(saved, "save_session");
  if (!saved) return base::unexpected(std::move(saved.error()));
  return {};
}

}  // namespace manager::storage
