/*
 * Pins down the schema migration against real in-memory SQLite databases: the exact SQL text and
 * checksum, a first and a repeated run, histories that do not fit, and a failure halfway. Two
 * helpers read back the history rows and the table names, so that the tests judge what the
 * database holds and not just what the run reports. The time format recorded in the history is
 * checked at the end by itself.
 */
#include "manager/src/storage/migrations.hpp"
#include "manager/src/storage/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/codec/siphash.hpp"

namespace manager::storage {
namespace {

using namespace std::chrono;

// Written out in full rather than built, so that a change in how the program puts its SQL together
// shows up here. The pieces join without line breaks or blanks between the statements.
constexpr std::string_view kExpectedSql =
    R"(CREATE TABLE "device" ("uuid" TEXT PRIMARY KEY NOT NULL);)"
    R"(CREATE TABLE "user" ("id" TEXT PRIMARY KEY NOT NULL, "name" TEXT NOT NULL);)"
    R"(CREATE TABLE "settings" ("uid" TEXT PRIMARY KEY NOT NULL, "disconnect_on_quit" BOOLEAN NOT NULL, )"
    R"("launch_on_login" BOOLEAN NOT NULL, "wifi_protection" BOOLEAN NOT NULL, "desktop_notifications" BOOLEAN )"
    R"(NOT NULL, FOREIGN KEY("uid") REFERENCES "user"("id"));)"
    R"(CREATE TABLE "control_policy" ("uid" TEXT PRIMARY KEY NOT NULL, "disconnect_on_quit" TEXT NOT NULL, )"
    R"("launch_on_login" TEXT NOT NULL, "wifi_protection" TEXT NOT NULL, "allow_logout" BOOLEAN NOT NULL, )"
    R"("allow_disconnect" TEXT NOT NULL, FOREIGN KEY("uid") REFERENCES "user"("id"));)"
    R"(CREATE TABLE "session" ("uid" TEXT PRIMARY KEY NOT NULL, "access_token" TEXT NOT NULL, "refresh_token" )"
    R"(TEXT NOT NULL, "user_type" TEXT DEFAULT 'Internal' NOT NULL, "company_name" TEXT, FOREIGN KEY("uid") )"
    R"(REFERENCES "user"("id"));)";

// Every call opens a separate, empty database that ends with its connection.
Connection memory_connection() { return std::move(Connection::open(":memory:").value()); }

struct HistoryRow {
  std::int64_t version;
  std::string name, applied_on, checksum;
};

std::vector<HistoryRow> history(Connection& db) {
  std::vector<HistoryRow> rows;
  auto stmt = db.prepare("SELECT version, name, applied_on, checksum FROM schema_history ORDER BY version");
  EXPECT_TRUE(stmt);
  while (stmt->step().value()) {
    const Row r = stmt->row();
    rows.push_back({r.get<std::int64_t>(0).value(), r.get<std::string>(1).value(), r.get<std::string>(2).value(),
                    r.get<std::string>(3).value()});
  }
  return rows;
}

// Sorted by name, so the expected lists do not depend on the order in which the tables were
// created.
std::vector<std::string> tables(Connection& db) {
  std::vector<std::string> names;
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (stmt->step().value()) names.push_back(stmt->row().get<std::string>(0).value());
  return names;
}

TEST(InitialMigration, SqlTextAndChecksumAreExact) {
  const Migration& m = initial_migration();
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.name, "initial");
  EXPECT_EQ(m.sql, kExpectedSql);

  // The checksum over its bytes, assembled by hand.
  std::string fed = "initial";
  // 0xFF closes each string, so that a name and the text after it cannot run into one another.
  // With the 7 bytes of "initial", this byte and the 4 of the version, the SQL begins at offset
  // 12.
  fed += '\xff';
  fed += std::string(4, '\0');  // version 0 as a little-endian 32-bit integer
  fed += kExpectedSql;
  fed += '\xff';
  EXPECT_EQ(m.checksum(), base::codec::siphash13(fed));
}

TEST(RunMigrations, NewDatabaseGetsTheTablesAndOneHistoryRow) {
  auto db = memory_connection();
  // The 5 ms check that the fraction is padded on the left: it must be recorded as .005000000, not
  // as .5.
  const auto when = sys_days{2026y / December / 14} + 5h + 51min + 12s + 5ms;
  auto report = run_migrations(db, when);
  ASSERT_TRUE(report) << base::Error::from(report.error()).diagnostic();
  // A list with one element, version 0, not an empty one.
  EXPECT_EQ(report->applied, std::vector<std::int32_t>{0});

  EXPECT_EQ(tables(db), (std::vector<std::string>{"control_policy", "device", "schema_history", "session",
                                                   "settings", "user"}));
  const auto rows = history(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].version, 0);
  EXPECT_EQ(rows[0].name, "initial");
  EXPECT_EQ(rows[0].applied_on, "2026-12-14T05:51:12.005000000Z");
  EXPECT_EQ(rows[0].checksum, std::to_string(initial_migration().checksum()));

  // The second run finds its own row, whose name and checksum fit, and so reports nothing applied
  // and adds no second row.
  auto again = run_migrations(db, when);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(history(db).size(), 1u);
}

TEST(RunMigrations, AHistoryThatDoesNotMatchFailsAndAppliesNothing) {
  // The real checksum, so that the cases with a blank or another name fail for that one difference
  // alone.
  const std::string checksum = std::to_string(initial_migration().checksum());
  struct Case {
    const char* what;
    std::string insert;
    MigrationError::Kind kind;
  };
  // In the last case the checksum is wrong too, but the version is looked at first, hence Missing
  // and not Divergent.
  const Case cases[] = {
      {"other checksum", "INSERT INTO schema_history VALUES (0, 'initial', 'x', '1')", MigrationError::Kind::Divergent},
      {"checksum with a blank", "INSERT INTO schema_history VALUES (0, 'initial', 'x', ' " + checksum + "')",
       MigrationError::Kind::Divergent},
      {"other name", "INSERT INTO schema_history VALUES (0, 'first', 'x', '" + checksum + "')",
       MigrationError::Kind::Divergent},
      {"unknown version", "INSERT INTO schema_history VALUES (1, 'later', 'x', '1')", MigrationError::Kind::Missing},
  };
  for (const auto& c : cases) {
    auto db = memory_connection();
    // Made by hand with the columns the program uses. The run creates its history table only if
    // there is none, so it reads the row inserted here.
    ASSERT_TRUE(db.execute_batch(
        "CREATE TABLE schema_history (version INT4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
        "checksum VARCHAR(255));"));
    ASSERT_TRUE(db.execute_batch(c.insert));
    auto report = run_migrations(db, kTestNow);
    ASSERT_FALSE(report) << c.what;
    EXPECT_EQ(report.error().kind(), c.kind) << c.what;
    // The history table is still the only one: the mismatch was found before any statement of the
    // schema ran.
    EXPECT_EQ(tables(db), std::vector<std::string>{"schema_history"}) << c.what;
  }
}

TEST(RunMigrations, AFailedApplyRollsBack) {
  auto db = memory_connection();
  // A database from elsewhere: a table of the same name, no history.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE user (x);"));
  // The migration creates `device` before `user`, so it fails at its second statement with one
  // table already made.
  auto report = run_migrations(db, kTestNow);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), MigrationError::Kind::Apply);
  EXPECT_EQ(base::Error::from(report.error()).diagnostic(),
            "unable to apply migration 0\n\nCaused by:\n    table \"user\" already exists");
  // No transaction is left open on the connection, which would otherwise take in the caller's next
  // statements.
  EXPECT_TRUE(db.is_autocommit());
  // `device` is gone again, which shows the rollback. The history table stays, because it was
  // created before the transaction began, and it has no row.
  EXPECT_EQ(tables(db), (std::vector<std::string>{"schema_history", "user"}));
  EXPECT_TRUE(history(db).empty());
}

TEST(Rfc3339, UtcWithNanoseconds) {
  EXPECT_EQ(rfc3339_utc(sys_days{1970y / January / 1}), "1970-01-01T00:00:00.000000000Z");
  // A leap day at its last nanosecond: the fraction is not rounded up, which would carry into
  // March.
  EXPECT_EQ(rfc3339_utc(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999999ns),
            "2024-02-29T23:59:59.999999999Z");
}

}  // namespace
}  // namespace manager::storage
