/*
 * Checks the session and control-policy statements against a real migrated database held in
 * memory. Tests save a `user` row first where a session write has to succeed, because the foreign
 * key refuses a session without one. Results are then read back through the storage functions or
 * plain SQL, with an empty set of due logouts unless the test is about a due one. Write failures
 * come from a temporary trigger or the foreign key, and the captured log shows which label was
 * written and that no token was.
 */
#include "manager/src/storage/session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log/capture.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/logouts_due.hpp"
#include "manager/src/storage/migrations.hpp"
#include "manager/src/storage/storage.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

// The fixture is built anew for each test, so rows, triggers and log lines do not carry over from
// one test to the next.
class SessionRowTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a database without tables.
  void SetUp() override { ASSERT_TRUE(run_migrations(db, kTestNow)); }

  // A statement on `table` fails as on a full disk.
  void fail_on(std::string_view event, std::string_view table) {
    // RAISE(ABORT) undoes the statement that fired the trigger and makes the given text the error
    // message. The trigger has a fixed name, so one must be dropped before the next is made. The
    // assertion returns from this helper only, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(db.execute_batch("CREATE TRIGGER full_disk BEFORE " + std::string(event) + " ON " +
                                 std::string(table) +
                                 " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  }

  Connection db = std::move(Connection::open(":memory:").value());
  // Holds no user, so reads given this one depend on the table alone.
  const LogoutsDue none_due;
  base::log::LogCapture log;
};

TEST_F(SessionRowTest, UpsertKeepsOneRowPerUserAndLeavesTheTenancysColumns) {
  save_user(db, "u1", "Alice");
  ASSERT_TRUE(save_session(db, "u1", "a1", "r1"));
  // Gives the second save something to lose: a save that replaced the whole row would reset both
  // columns.
  ASSERT_TRUE(db.execute("UPDATE session SET user_type = 'Azure', company_name = 'Example' WHERE uid = 'u1'"));
  ASSERT_TRUE(save_session(db, "u1", "a2", "r2"));

  auto tokens = read_session_tokens(db, none_due, "u1");
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->access_token, "a2");
  EXPECT_EQ(tokens->refresh_token, "r2");
  // The bare columns beside count(*) are well defined here because the table holds a single row; a
  // second row would already show in the count.
  EXPECT_EQ(db.query_row("SELECT count(*), user_type, company_name FROM session",
                         [](const Row& r) -> DbResult<std::string> {
                           return std::to_string(r.get<std::int64_t>(0).value()) + " " +
                                  r.get<std::string>(1).value() + " " + r.get<std::string>(2).value();
                         })
                .value(),
            "1 Azure Example");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionRowTest, MissingRowIsNoRowsAndAWrongColumnTypeAnError) {
  auto missing = read_session_tokens(db, none_due, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_rows());

  save_user(db, "u2", "Bob");
  // X'07' is a blob literal, which SQLite stores as a blob whatever the column's declared type.
  // The access token is valid text, so the error can come only from the refresh token.
  ASSERT_TRUE(db.execute("INSERT INTO session (uid, access_token, refresh_token) VALUES ('u2', 'a', X'07')"));
  auto wrong = read_session_tokens(db, none_due, "u2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), DbError::Kind::InvalidColumnType);
}

TEST_F(SessionRowTest, AFailedUpsertIsLoggedUnderItsLabelWithoutTheTokens) {
  EXPECT_FALSE(save_session(db, "no-user-row", "secret-access", "secret-refresh"));
  // The whole line is compared, so a token added anywhere in it would fail the test.
  EXPECT_EQ(log.without_time(),
            std::vector<std::string>{
                "ERROR manager::storage::db: save_session\n\nCaused by:\n    FOREIGN KEY constraint failed"});
  EXPECT_TRUE(read_session_tokens(db, none_due, "no-user-row").error().is_no_rows());
}

TEST_F(SessionRowTest, TheTenancysFactsReadAsTheyWereWritten) {
  save_user(db, "u1", "Alice");
  ASSERT_TRUE(save_session(db, "u1", "a1", "r1"));
  // A freshly inserted row must read as the struct's defaults: Internal and no company name.
  EXPECT_EQ(read_session_facts(db, none_due, "u1").value(), SessionFacts{});

  ASSERT_TRUE(save_session_type(db, "u1", data_model::AccountType::Azure));
  ASSERT_TRUE(save_company_name(db, "u1", "Example"));
  EXPECT_EQ(read_session_facts(db, none_due, "u1").value(),
            (SessionFacts{.account_type = data_model::AccountType::Azure, .company_name = "Example"}));
  ASSERT_TRUE(save_company_name(db, "u1", std::nullopt));
  EXPECT_EQ(read_session_facts(db, none_due, "u1").value(),
            (SessionFacts{.account_type = data_model::AccountType::Azure, .company_name = std::nullopt}));
  // A type this program does not know reads as the default.
  ASSERT_TRUE(db.execute("UPDATE session SET user_type = 'Martian' WHERE uid = 'u1'"));
  EXPECT_EQ(read_session_facts(db, none_due, "u1").value().account_type, data_model::AccountType::Internal);
  // A write to a user without a row changes nothing and is no failure.
  ASSERT_TRUE(save_company_name(db, "nobody", "Example"));
  // The update matched no row and did not insert one either.
  EXPECT_TRUE(read_session_facts(db, none_due, "nobody").error().is_no_rows());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionRowTest, TheControlPolicyIsJoinedIntoTheSettingsUntilDeleted) {
  save_user(db, "u1", "Alice");
  save_settings(db, "u1", default_settings());
  data_model::AgentControlPolicy policy;
  policy.wifi_protection = data_model::PolicySetting::EnforceTrue;
  policy.launch_on_login = data_model::PolicySetting::DefaultFalse;
  policy.disconnect_on_quit = data_model::PolicySetting::EnforceFalse;
  policy.allow_logout = false;
  policy.allow_disconnect = data_model::DisconnectPolicy::Never;
  policy.exempt_devices = {"not stored"};
  ASSERT_TRUE(save_control_policy(db, "u1", policy));
  // The stored policy comes back without its exempt devices, so the expected value must drop them
  // before the comparison.
  policy.exempt_devices.clear();
  EXPECT_EQ(get_settings(db, "u1").policy, policy);
  policy.allow_logout = true;
  // The second save meets an existing row and must replace it; only allow_logout differs from the
  // first.
  ASSERT_TRUE(save_control_policy(db, "u1", policy));
  EXPECT_EQ(get_settings(db, "u1").policy, policy);
  ASSERT_TRUE(delete_control_policy(db, "u1"));
  EXPECT_FALSE(get_settings(db, "u1").policy);
  // Deleting when no policy is left succeeds too and logs nothing.
  ASSERT_TRUE(delete_control_policy(db, "u1"));
  EXPECT_TRUE(log.lines().empty());
}

// Every write logs its own failure under its label, without the values.
TEST_F(SessionRowTest, AFailedWriteIsLoggedUnderItsLabel) {
  save_user(db, "u1", "Alice");
  ASSERT_TRUE(save_session(db, "u1", "a1", "r1"));
  const data_model::AgentControlPolicy policy{};
  // SQLite triggers fire once per affected row. Without this row the DELETE case would touch
  // nothing and succeed, as the UPDATE cases would without the session row above.
  ASSERT_TRUE(save_control_policy(db, "u1", policy));
  struct Case {
    std::string_view event;
    std::string_view table;
    std::function<DbResult<void>()> write;
    std::string_view label;
  };
  // The session row exists, so save_session takes the update half of its upsert and is caught by
  // an UPDATE trigger. The lambdas refer to locals of this test and must run before it ends.
  const Case cases[] = {
      {"UPDATE", "session", [&] { return save_session(db, "u1", "secret-a", "secret-r"); }, "save_session"},
      {"UPDATE", "session", [&] { return save_session_type(db, "u1", data_model::AccountType::Azure); },
       "update_session_type"},
      {"UPDATE", "session", [&] { return save_company_name(db, "u1", "Example"); }, "update_company_name"},
      {"INSERT", "control_policy", [&] { return save_control_policy(db, "u1", policy); }, "save_acp"},
      {"DELETE", "control_policy", [&] { return delete_control_policy(db, "u1"); }, "save_acp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lines of the previous case would otherwise spoil the exact comparison below.
    log.clear();
    ASSERT_NO_FATAL_FAILURE(fail_on(c.event, c.table));
    EXPECT_FALSE(c.write());
    EXPECT_EQ(log.without_time(),
              std::vector<std::string>{"ERROR manager::storage::db: " + std::string(c.label) +
                                       "\n\nCaused by:\n    database or disk is full"});
    // Frees the trigger's name for the next case and lets that case fail by its own trigger alone.
    ASSERT_TRUE(db.execute_batch("DROP TRIGGER full_disk"));
  }
  // None of the failed updates left a partial change: the token is still the one saved at the
  // start.
  EXPECT_EQ(read_session_tokens(db, none_due, "u1").value().access_token, "a1");
}

// A session signed out of whose row could not be deleted yet: every read
// finds no session, and a client made then is not given the previous
// version's pair either.
TEST_F(SessionRowTest, TheRowOfADueLogoutIsNoRowToEveryRead) {
  save_user(db, "u1", "Alice");
  ASSERT_TRUE(save_session(db, "u1", "a1", "r1"));
  ASSERT_TRUE(save_company_name(db, "u1", "Example"));
  LogoutsDue due;
  // The blocked delete leaves the row in place, which makes the logout due instead of done.
  ASSERT_NO_FATAL_FAILURE(fail_on("DELETE", "session"));
  ASSERT_FALSE(due.delete_session(db, "u1"));
  ASSERT_TRUE(due.contains("u1"));
  // Proves that the row is still readable without the due logout, so the empty results below come
  // from `due` and not from a missing row.
  ASSERT_TRUE(read_session_tokens(db, none_due, "u1"));

  EXPECT_TRUE(read_session_tokens(db, due, "u1").error().is_no_rows());
  EXPECT_TRUE(read_session_facts(db, due, "u1").error().is_no_rows());
  LegacyStorage legacy;
  legacy.owner = "u1";
  legacy.access = base::Secret("legacy-a");
  legacy.refresh = base::Secret("legacy-r");
  // `due` is moved into the storage here, so the reads that need it come before this line. The
  // storage has its own empty connection; the session row is read through `db`.
  const Storage storage(legacy, std::move(Connection::open(":memory:").value()), false, std::move(due));
  auto loaded = load_session_tokens(storage, db, "u1", "u1");
  ASSERT_TRUE(loaded);
  // The load succeeds but holds no tokens: the outer result is the success, the inner optional is
  // the signed-out state.
  EXPECT_FALSE(*loaded);

  // Without the logout, the row's tokens; with no row, the previous
  // version's pair, once.
  const Storage plain(legacy, std::move(Connection::open(":memory:").value()), false);
  // The row wins over the previous version's pair and does not use it up, as the later load still
  // gets it.
  loaded = load_session_tokens(plain, db, "u1", "u1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, "a1");
  // The trigger has to go first, or the DELETE below would fail.
  ASSERT_TRUE(db.execute_batch("DROP TRIGGER full_disk"));
  ASSERT_TRUE(db.execute("DELETE FROM session"));
  loaded = load_session_tokens(plain, db, "u1", "u1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, "legacy-a");
  loaded = load_session_tokens(plain, db, "u1", "u1");
  ASSERT_TRUE(loaded);
  // The first load used the pair up and wrote no session row from it, so this one finds neither.
  EXPECT_FALSE(*loaded);
}

}  // namespace
}  // namespace manager::storage
