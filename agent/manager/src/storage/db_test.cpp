/*
 * Checks the settings, user and device statements against a real in-memory database with the full
 * schema, and the log lines that failures leave behind. Each test starts from an empty, migrated
 * database and a fresh log capture. Many tests end by comparing the captured log, since a failed
 * write or read shows itself there and not in an exception.
 */
#include "manager/src/storage/db.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/storage/migrations.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

using data_model::AgentControlPolicy;
using data_model::DisconnectPolicy;
using data_model::PolicySetting;

class DbTest : public ::testing::Test {
 protected:
  // Without the migrations there would be no tables; the assertion stops a test here before it
  // fails on a missing one.
  void SetUp() override { ASSERT_TRUE(run_migrations(db, kTestNow)); }

  // A table name cannot be bound as a parameter, so it is joined into the text; pass only fixed
  // names.
  std::int64_t count(std::string_view table) {
    return db.query_row("SELECT count(*) FROM " + std::string(table),
                        [](const Row& r) { return r.get<std::int64_t>(0); })
        .value();
  }

  // An in-memory database belongs to its connection and vanishes with it, so no rows pass from one
  // test to the next.
  Connection db = std::move(Connection::open(":memory:").value());
  base::log::LogCapture log;
};

TEST_F(DbTest, SettingsOfAUserWithoutARowAreTheDefaults) {
  const ipc::Settings settings = get_settings(db, "alice");
  EXPECT_EQ(settings, default_settings());
  EXPECT_TRUE(settings.launch_on_login);
  EXPECT_FALSE(settings.disconnect_on_quit || settings.wifi_protection || settings.desktop_notifications);
  EXPECT_FALSE(settings.policy);
  // A missing row is not an error, so reading the defaults must leave no log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DbTest, SettingsNeedTheirUserRowAndFailuresAreLogged) {
  ipc::Settings settings;
  settings.wifi_protection = true;
  // No uid means the key "default", which has no user row yet, so the foreign key refuses the
  // insert.
  save_settings(db, std::nullopt, settings);
  EXPECT_EQ(count("settings"), 0);
  EXPECT_EQ(log.without_time(), std::vector<std::string>{
                                    "ERROR manager::storage::db: save_settings\n\nCaused by:\n    FOREIGN KEY "
                                    "constraint failed"});

  // The same save succeeds once the user row exists, which shows that the missing row was the only
  // obstacle.
  log.clear();
  save_user(db, std::nullopt, "someone");
  save_settings(db, std::nullopt, settings);
  EXPECT_TRUE(log.lines().empty());
  const ipc::Settings read = get_settings(db, std::nullopt);
  EXPECT_EQ(read, settings);  // the stored switches, no policy
}

// The second save clashes on the id and replaces the row, so the count stays 1 and the name is the
// later one.
TEST_F(DbTest, SavingAUserTwiceKeepsOneRowWithTheNewerName) {
  save_user(db, "u1", "old");
  save_user(db, "u1", "new");
  EXPECT_EQ(count("user"), 1);
  EXPECT_EQ(db.query_row("SELECT name FROM user WHERE id = 'u1'", [](const Row& r) { return r.get<std::string>(0); })
                .value(),
            "new");
}

TEST_F(DbTest, PolicyColumnsReadByExactVariantNames) {
  save_user(db, "u", "u");
  ipc::Settings stored;
  stored.disconnect_on_quit = true;
  stored.desktop_notifications = true;
  save_settings(db, "u", stored);
  struct Case {
    const char* wifi;
    const char* launch;
    const char* disconnect;
    const char* allow_disconnect;
    PolicySetting wifi_read, launch_read, disconnect_read;
    DisconnectPolicy allow_disconnect_read;
  };
  // Matching is by exact case: "EnforceTrue" is recognised, while "enforceTrue", "ENFORCEFALSE"
  // and the empty text read as Unknown. In the third row one bad column leaves its neighbours
  // intact.
  const Case cases[] = {
      {"EnforceTrue", "DefaultFalse", "DefaultTrue", "Never", PolicySetting::EnforceTrue, PolicySetting::DefaultFalse,
       PolicySetting::DefaultTrue, DisconnectPolicy::Never},
      {"enforceTrue", "Unknown", "", "bogus", PolicySetting::Unknown, PolicySetting::Unknown, PolicySetting::Unknown,
       DisconnectPolicy::Unknown},
      {"EnforceFalse", "ENFORCEFALSE", "EnforceFalse", "Pause", PolicySetting::EnforceFalse, PolicySetting::Unknown,
       PolicySetting::EnforceFalse, DisconnectPolicy::Pause},
  };
  for (const auto& c : cases) {
    // The row for "u" is replaced in every round, so each case is read alone.
    ASSERT_TRUE(db.execute(
        "INSERT OR REPLACE INTO control_policy (uid, wifi_protection, launch_on_login, disconnect_on_quit, "
        "allow_logout, allow_disconnect) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        "u", c.wifi, c.launch, c.disconnect, false, c.allow_disconnect));
    const ipc::Settings read = get_settings(db, "u");
    EXPECT_TRUE(read.disconnect_on_quit);
    EXPECT_TRUE(read.desktop_notifications);
    // The default for this switch is true, so false proves that the stored row was read and not
    // the fallback.
    EXPECT_FALSE(read.launch_on_login);
    ASSERT_TRUE(read.policy) << c.wifi;
    AgentControlPolicy expected;
    expected.wifi_protection = c.wifi_read;
    expected.launch_on_login = c.launch_read;
    expected.disconnect_on_quit = c.disconnect_read;
    expected.allow_logout = false;
    expected.allow_disconnect = c.allow_disconnect_read;
    EXPECT_EQ(*read.policy, expected) << c.wifi;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DbTest, UnreadableColumnsGiveNoPolicyOrTheDefaults) {
  save_user(db, "u", "u");
  // A value-initialised Settings has launch_on_login off, unlike default_settings, which lets the
  // checks below tell a stored row from the fallback.
  save_settings(db, "u", ipc::Settings{});
  // A policy column of another type: the switches still read, without policy.
  ASSERT_TRUE(db.execute_batch(
      "INSERT INTO control_policy VALUES ('u', 'EnforceTrue', 'EnforceTrue', 'EnforceTrue', 'yes', 'Never');"));
  const ipc::Settings read = get_settings(db, "u");
  EXPECT_FALSE(read.policy);
  EXPECT_FALSE(read.launch_on_login);
  EXPECT_TRUE(log.lines().empty());

  // A switch that is not a flag fails the query: logged, defaults returned.
  ASSERT_TRUE(db.execute_batch("UPDATE settings SET wifi_protection = 'on' WHERE uid = 'u';"));
  // Column 2 now holds text, so settings_from_row fails at that index and launch_on_login goes
  // back to the default true.
  EXPECT_EQ(get_settings(db, "u"), default_settings());
  EXPECT_EQ(log.without_time(),
            std::vector<std::string>{"ERROR manager::storage::db: Error fetching settings: Invalid column type Text "
                                     "at index: 2, name: wifi_protection"});
}

TEST_F(DbTest, DeviceUuid) {
  auto none = read_device_uuid(db);
  // An empty table must be told apart from a failed query, so the kind of error is checked as
  // well.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
  ASSERT_TRUE(insert_device_uuid(db, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
  EXPECT_EQ(read_device_uuid(db).value(), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // Inserting the same uuid again is refused, and the failure reaches the caller instead of the
  // log.
  EXPECT_FALSE(insert_device_uuid(db, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
}

TEST_F(DbTest, LogDbErrorDropsSuccessesAndLabelsFailures) {
  log_db_error(DbResult<int>(1), "save_acp");
  EXPECT_TRUE(log.lines().empty());
  // 19 is SQLite's constraint error code; the log line shows the label first and the message as
  // its cause.
  log_db_error(DbResult<int>(base::unexpected(DbError::sqlite(19, "UNIQUE constraint failed: x.y"))), "save_acp");
  // The disabled call must add nothing, so "hidden" is absent from the two lines expected below.
  log_storage_error(false, base::Error("hidden"));
  log_storage_error(true, base::Error("save_session", base::Error("database is locked")));
  EXPECT_EQ(log.without_time(),
            (std::vector<std::string>{
                "ERROR manager::storage::db: save_acp\n\nCaused by:\n    UNIQUE constraint failed: x.y",
                "ERROR manager::storage::db: save_session\n\nCaused by:\n    database is locked"}));
}

}  // namespace
}  // namespace manager::storage
