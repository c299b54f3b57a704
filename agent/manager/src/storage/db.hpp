#pragma once
// The statements of the local database that this module owns: the user's
// settings, the users, the device uuid, and the logging of a failed statement.
//
// Rows that belong to a user are keyed by the user id, or "default" when the
// caller has none. A failed write is not reported to its caller: it is logged
// at ERROR (target manager::storage::db) under the statement's label; a read
// that finds nothing falls back to a default.
//
// The functions on `Connection&` expect the caller to hold the storage lock
// (or to own a connection nobody else sees); the `Storage` forms take the
// lock for one statement and run it on the blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "ipc/records.hpp"
#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

class Storage;

inline constexpr std::string_view kDefaultUid = "default";

// The user id, or "default".
std::string_view row_uid(std::optional<std::string_view> uid);

// Settings of a user who has none stored: launch on login, nothing else, no
// policy.
ipc::Settings default_settings();

// Logs `error` (already wrapped under its label) at ERROR in its diagnostic
// form.
void log_db_error(const base::Error& error);

// Logs a failed statement under `label` ("save_settings", "save_user",
// "save_session", "save_acp", "delete_session", "update_session_type",
// "update_company_name", ...); a success is dropped silently.
template <class T, class E>
void log_db_error(const base::Result<T, E>& result, std::string_view label) {
  if (!result) log_db_error(base::Error(std::string(label), base::Error::from(result.error())));
}

// Writes `error` in its diagnostic form at ERROR when `enabled`.
void log_storage_error(bool enabled, const base::Error& error);

// ---- on a connection ----

// Whether the switches were stored.
bool save_settings(Connection& connection, std::optional<std::string_view> uid, const ipc::Settings& settings);
ipc::Settings get_settings(Connection& connection, std::optional<std::string_view> uid);
void save_user(Connection& connection, std::optional<std::string_view> uid, std::string_view name);

// "SELECT uuid FROM device": the first row's uuid; DbError::no_rows() when
// there is none.
DbResult<std::string> read_device_uuid(Connection& connection);
// "INSERT INTO device (uuid) VALUES (?1)".
DbResult<void> insert_device_uuid(Connection& connection, std::string_view uuid);

// ---- on the storage handle ----

base::async::Awaitable<bool> save_settings(Storage storage, std::optional<std::string> uid, ipc::Settings settings);
base::async::Awaitable<ipc::Settings> get_settings(Storage storage, std::optional<std::string> uid);
base::async::Awaitable<void> save_user(Storage storage, std::optional<std::string> uid, std::string name);
// The logout's deletion of the user's session row; when it fails, the
// deletion stays due (logouts_due.hpp). Whether the logout outlives this
// run.
base::async::Awaitable<bool> delete_session(Storage storage, std::string uid);
// Tries to make a logout that `delete_session` could not make last every
// `period` until it does (or a sign-in made it moot): nothing else may run
// a statement while the file system comes back.
base::async::Awaitable<void> make_logout_final(Storage storage, std::string uid, base::async::ClockRef clock,
                                               std::chrono::seconds period);

}  // namespace manager::storage
