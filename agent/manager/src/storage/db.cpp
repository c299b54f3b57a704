/*
 * Runs the SQL for settings, user names and the device uuid, and turns rows back into records. The
 * functions on a connection do the work; the coroutines at the end hand the same calls to the
 * storage handle. A settings row needs its user row, so save_user has to come before save_settings
 * for a new user. Logging out starts with delete_session and goes on with make_logout_final when
 * that did not last.
 */
#include "manager/src/storage/db.hpp"

#include "base/async/timer.hpp"
#include "base/log/log.hpp"
#include "manager/src/data_model/agent_control_policy_text.hpp"
#include "manager/src/storage/storage.hpp"

namespace manager::storage {

namespace {

constexpr std::string_view kLogTarget = "manager::storage::db";

using data_model::AgentControlPolicy;

// OR REPLACE settles a clash on a unique key by replacing the old row. It does not help with a
// foreign key, so a uid without a user row still fails.
constexpr std::string_view kSaveSettings =
    "INSERT OR REPLACE INTO settings (uid, disconnect_on_quit, launch_on_login, wifi_protection, "
    "desktop_notifications) VALUES (?1, ?2, ?3, ?4, ?5)";
// Columns are read by position: 0 to 3 are the switches, 4 to 8 the policy, so a new order here
// must be followed in both row readers. The LEFT JOIN keeps a settings row whose user has no
// policy.
constexpr std::string_view kGetSettings =
    "SELECT s.disconnect_on_quit, s.launch_on_login, s.wifi_protection, s.desktop_notifications, "
    "p.wifi_protection, p.launch_on_login, p.disconnect_on_quit, p.allow_logout, p.allow_disconnect "
    "FROM settings s LEFT JOIN control_policy p USING(uid) WHERE s.uid = ?1";
constexpr std::string_view kSaveUser = "INSERT OR REPLACE INTO user (id, name) VALUES (?1, ?2)";

// The joined policy columns; none when the row is missing or a column holds
// another type.
std::optional<AgentControlPolicy> policy_from_row(const Row& row) {
  // Without a policy row the join yields NULL, which does not read as text, so the check below
  // covers that case too. One bad column drops the whole policy: 'yes' in allow_logout loses the
  // four readable ones.
  auto wifi = row.get<std::string>(4);
  auto launch = row.get<std::string>(5);
  auto disconnect = row.get<std::string>(6);
  auto allow_logout = row.get<bool>(7);
  auto allow_disconnect = row.get<std::string>(8);
  if (!wifi || !launch || !disconnect || !allow_logout || !allow_disconnect) return std::nullopt;
  AgentControlPolicy policy;
  // Text that names no known variant does not drop the policy; the field becomes Unknown.
  policy.wifi_protection = data_model::policy_setting_from_db_text(*wifi);
  policy.launch_on_login = data_model::policy_setting_from_db_text(*launch);
  policy.disconnect_on_quit = data_model::policy_setting_from_db_text(*disconnect);
  policy.allow_logout = *allow_logout;
  policy.allow_disconnect = data_model::disconnect_policy_from_db_text(*allow_disconnect);
  return policy;
}

DbResult<ipc::Settings> settings_from_row(const Row& row) {
  ipc::Settings settings;
  // Same order as columns 0 to 3 of kGetSettings: index 2, for example, fills wifi_protection.
  bool* const flags[] = {&settings.disconnect_on_quit, &settings.launch_on_login, &settings.wifi_protection,
                         &settings.desktop_notifications};
  for (int i = 0; i < 4; ++i) {
    auto flag = row.get<bool>(i);
    // Unlike a bad policy column, a bad switch fails the whole row, and get_settings then returns
    // the defaults.
    if (!flag) return base::unexpected(flag.error());
    *flags[i] = *flag;
  }
  settings.policy = policy_from_row(row);
  return settings;
}

}  // namespace

// The result may point into the caller's string, so it must not outlive that string.
std::string_view row_uid(std::optional<std::string_view> uid) { return uid ? *uid : kDefaultUid; }

ipc::Settings default_settings() {
  ipc::Settings settings;
  settings.disconnect_on_quit = false;
  settings.launch_on_login = true;
  settings.wifi_protection = false;
  settings.desktop_notifications = false;
  settings.policy.reset();
  return settings;
}

void log_db_error(const base::Error& error) { MG_ERROR("{}", error.diagnostic()); }

void log_storage_error(bool enabled, const base::Error& error) {
  if (enabled) log_db_error(error);
}

bool save_settings(Connection& connection, std::optional<std::string_view> uid, const ipc::Settings& settings) {
  auto saved = connection.execute(kSaveSettings, row_uid(uid), settings.disconnect_on_quit, settings.launch_on_login,
                                  settings.wifi_protection, settings.desktop_notifications);
  log_db_error(saved, "save_settings");
  return saved.has_value();
}

ipc::Settings get_settings(Connection& connection, std::optional<std::string_view> uid) {
  auto settings = connection.query_row(kGetSettings, settings_from_row, row_uid(uid));
  if (settings) return std::move(*settings);
  // No row is the normal state of a user who never saved settings, so it is not logged.
  if (!settings.error().is_no_rows()) MG_ERROR("Error fetching settings: {}", settings.error().message());
  return default_settings();
}

void save_user(Connection& connection, std::optional<std::string_view> uid, std::string_view name) {
  log_db_error(connection.execute(kSaveUser, row_uid(uid), name), "save_user");
}

DbResult<std::string> read_device_uuid(Connection& connection) {
  return connection.query_row("SELECT uuid FROM device", [](const Row& row) { return row.get<std::string>(0); });
}

DbResult<void> insert_device_uuid(Connection& connection, std::string_view uuid) {
  auto inserted = connection.execute("INSERT INTO device (uuid) VALUES (?1)", uuid);
  if (!inserted) return base::unexpected(inserted.error());
  return {};
}

base::async::Awaitable<bool> save_settings(Storage storage, std::optional<std::string> uid, ipc::Settings settings) {
  // The lambda refers to parameters that the coroutine frame holds by value; they stay alive until
  // the awaited call is over.
  co_return co_await storage.with_connection(
      [&](Connection& connection) { return save_settings(connection, uid, settings); });
}

base::async::Awaitable<ipc::Settings> get_settings(Storage storage, std::optional<std::string> uid) {
  co_return co_await storage.with_connection([&](Connection& connection) { return get_settings(connection, uid); });
}

base::async::Awaitable<void> save_user(Storage storage, std::optional<std::string> uid, std::string name) {
  co_await storage.with_connection([&](Connection& connection) { save_user(connection, uid, name); });
}

base::async::Awaitable<void> make_logout_final(Storage storage, std::string uid, base::async::ClockRef clock,
                                               std::chrono::seconds period) {
  for (;;) {
    // Waits before asking, so the first try comes one period after the call.
    co_await base::async::sleep(*clock, period);
    // The statement's lock runs the due deletions and marks first.
    const bool lasting =
        co_await storage.with_connection([&](Connection&) { return storage.logouts_due().final(uid); });
    if (lasting) co_return;
  }
}

base::async::Awaitable<bool> delete_session(Storage storage, std::string uid) {
  // The deletion's own result is not the answer: final is asked within the same call, under the
  // same lock.
  co_return co_await storage.with_connection([&](Connection& connection) {
    (void)storage.logouts_due().delete_session(connection, uid);
    return storage.logouts_due().final(uid);
  });
}

}  // namespace manager::storage
