#include "manager/src/storage/session.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/migrations.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

class SessionRowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run_migrations(db, kTestNow)); }

  Connection db = std::move(Connection::open(":memory:").value());
  base::log::LogCapture log;
};

TEST_F(SessionRowTest, UpsertKeepsOneRowPerUserAndLeavesTheTenancysColumns) {
  save_user(db, "u1", "Alice");
  ASSERT_TRUE(save_session(db, "u1", "a1", "r1"));
  ASSERT_TRUE(db.execute("UPDATE session SET user_type = 'Azure', company_name = 'Example' WHERE uid = 'u1'"));
  ASSERT_TRUE(save_session(db, "u1", "a2", "r2"));

  auto tokens = read_session_tokens(db, "u1");
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->access_token, "a2");
  EXPECT_EQ(tokens->refresh_token, "r2");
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
  auto missing = read_session_tokens(db, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_rows());

  save_user(db, "u2", "Bob");
  ASSERT_TRUE(db.execute("INSERT INTO session (uid, access_token, refresh_token) VALUES ('u2', 'a', X'07')"));
  auto wrong = read_session_tokens(db, "u2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), DbError::Kind::InvalidColumnType);
}

TEST_F(SessionRowTest, AFailedUpsertIsLoggedUnderItsLabelWithoutTheTokens) {
  EXPECT_FALSE(save_session(db, "no-user-row", "secret-access", "secret-refresh"));
  EXPECT_EQ(log.without_time(),
            std::vector<std::string>{
                "ERROR manager::storage::db: save_session\n\nCaused by:\n    FOREIGN KEY constraint failed"});
  EXPECT_TRUE(read_session_tokens(db, "no-user-row").error().is_no_rows());
}

}  // namespace
}  // namespace manager::storage
