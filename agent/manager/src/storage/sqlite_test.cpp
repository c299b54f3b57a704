/*
 * Pins down how the SQLite wrapper behaves against a real SQLCipher library: opening, error
 * mapping, typed binds and reads, the statement cache and file encryption. Calls on `Connection`
 * give either a value or a `DbError`, and reads hand the current `Row` to a callback and give back
 * what it returns. Most cases use a fresh in-memory database, so tables made in one test are not
 * seen by another; those about paths and encryption work on files in a `TempDir`.
 */
#include "manager/src/storage/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

// The database lives only as long as this connection, so every call starts from an empty schema.
Connection open_memory() {
  auto connection = Connection::open(":memory:");
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

TEST(SqliteConnection, OpensWithTheAgentSettings) {
  auto db = open_memory();
  EXPECT_TRUE(db.is_autocommit());
  auto timeout = db.query_row("PRAGMA busy_timeout", [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(timeout);
  EXPECT_EQ(*timeout, 5000);
  auto foreign_keys = db.query_row("PRAGMA foreign_keys", [](const Row& r) { return r.get<bool>(0); });
  ASSERT_TRUE(foreign_keys);
  EXPECT_TRUE(*foreign_keys);
  auto version = db.query_row("PRAGMA cipher_version", [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(version);
  EXPECT_EQ(version->substr(0, 2), "4.");
}

TEST(SqliteConnection, PathsThatCannotBeOpened) {
  // The explicit length keeps the zero byte inside the view. As a C string the path would end
  // after `a` and name another file.
  auto nul = Connection::open(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), DbError::Kind::InvalidPath);

  auto missing_dir = Connection::open("/nonexistent-dir-for-test/agent.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), DbError::Kind::Sqlite);
  EXPECT_EQ(missing_dir.error().code(), SQLITE_CANTOPEN);

  // A link in place of the database would have it written wherever it points.
  TempDir dir;
  { ASSERT_TRUE(Connection::open((dir.path() / "elsewhere.db").string())); }
  std::filesystem::create_symlink(dir.path() / "elsewhere.db", dir.path() / "agent.db");
  auto linked = Connection::open((dir.path() / "agent.db").string());
  ASSERT_FALSE(linked);
  // The low byte of an extended code is its primary code: SQLITE_CANTOPEN_SYMLINK is 1550, and
  // 1550 & 0xff is 14, SQLITE_CANTOPEN.
  EXPECT_EQ(linked.error().code() & 0xff, SQLITE_CANTOPEN);
}

TEST(SqliteConnection, NoRowsIsToldApartFromFailures) {
  auto db = open_memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER);"));
  auto none = db.query_row("SELECT n FROM t WHERE id = ?1", [](const Row& r) { return r.get<std::int64_t>(0); },
                           "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
  EXPECT_EQ(none.error().message(), "Query returned no rows");

  auto bad = db.query_row("SELECT n FROM missing", [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is_no_rows());
  EXPECT_EQ(bad.error().code(), SQLITE_ERROR);
  EXPECT_EQ(bad.error().message(), "no such table: missing");
}

TEST(SqliteConnection, ExtendedCodesOfConstraints) {
  auto db = open_memory();
  ASSERT_TRUE(db.execute_batch(
      "CREATE TABLE p (id TEXT PRIMARY KEY);"
      "CREATE TABLE c (uid TEXT PRIMARY KEY, FOREIGN KEY(uid) REFERENCES p(id));"));
  // Fails only because the connection has foreign keys switched on; SQLite leaves them off by
  // default and would take the row. The extended code 787 is 19 + 3 * 256, and 19 is
  // SQLITE_CONSTRAINT.
  auto orphan = db.execute("INSERT INTO c (uid) VALUES (?1)", "nobody");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().extended_code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(orphan.error().code(), SQLITE_CONSTRAINT);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(db.execute("INSERT INTO p (id) VALUES (?1)", "a"));
  auto duplicate = db.execute("INSERT INTO p (id) VALUES (?1)", "a");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().extended_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(SqliteStatement, BindsAndReadsEveryType) {
  auto db = open_memory();
  // Columns without a declared type convert nothing, so each value keeps the storage class it was
  // bound with.
  ASSERT_TRUE(db.execute_batch("CREATE TABLE v (i, r, t, b, z, n, f, o);"));
  const std::array<std::byte, 3> bytes{std::byte{1}, std::byte{0}, std::byte{0xff}};
  auto inserted = db.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", std::int64_t{-7}, 2.5,
                             std::string("a\0b", 3), Blob{bytes}, ZeroBlob{4}, nullptr, true,
                             std::optional<std::string>{});
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 1);

  auto read = db.query_row("SELECT i, r, t, b, z, n, f, o FROM v", [&bytes](const Row& r) -> DbResult<bool> {
    EXPECT_EQ(r.get<std::int64_t>(0).value(), -7);
    EXPECT_EQ(r.get<double>(1).value(), 2.5);
    EXPECT_EQ(r.get<double>(0).value(), -7.0);  // a real read accepts an integer
    EXPECT_EQ(r.get<std::string>(2).value(), std::string("a\0b", 3));
    EXPECT_EQ(r.get<std::vector<std::byte>>(3).value(), std::vector<std::byte>(bytes.begin(), bytes.end()));
    EXPECT_EQ(r.get<std::vector<std::byte>>(4).value().size(), 4u);
    EXPECT_EQ(r.type(5), ColumnType::Null);
    EXPECT_EQ(r.get<bool>(6).value(), true);
    EXPECT_EQ(r.get<std::optional<std::string>>(7).value(), std::nullopt);
    EXPECT_EQ(r.get<std::optional<std::int64_t>>(0).value(), -7);
    return true;
  });
  ASSERT_TRUE(read) << read.error().message();
}

TEST(SqliteStatement, StrictReadsRefuseOtherTypes) {
  auto db = open_memory();
  struct Case {
    const char* sql;
    DbError expected;
    std::string message;
  };
  // Each query gives one column that a string read must refuse. An expression without an alias is
  // named by its own text, hence `count(*)`. The last case does have the type text, but the byte
  // ff is not valid UTF-8, so it gets an error of its own.
  const Case cases[] = {
      {"SELECT count(*) FROM sqlite_master", DbError::invalid_column_type(0, "count(*)", ColumnType::Integer),
       "Invalid column type Integer at index: 0, name: count(*)"},
      {"SELECT NULL AS x", DbError::invalid_column_type(0, "x", ColumnType::Null),
       "Invalid column type Null at index: 0, name: x"},
      {"SELECT 1.5 AS x", DbError::invalid_column_type(0, "x", ColumnType::Real),
       "Invalid column type Real at index: 0, name: x"},
      {"SELECT x'00' AS x", DbError::invalid_column_type(0, "x", ColumnType::Blob),
       "Invalid column type Blob at index: 0, name: x"},
      {"SELECT CAST(x'ff' AS TEXT) AS x", DbError::invalid_text(0), "Invalid UTF-8 text at column index: 0"},
  };
  for (const auto& c : cases) {
    auto text = db.query_row(c.sql, [](const Row& r) { return r.get<std::string>(0); });
    ASSERT_FALSE(text) << c.sql;
    EXPECT_EQ(text.error(), c.expected) << c.sql;
    EXPECT_EQ(text.error().message(), c.message) << c.sql;
  }
  auto flag = db.query_row("SELECT 'true'", [](const Row& r) { return r.get<bool>(0); });
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().kind(), DbError::Kind::InvalidColumnType);
  auto out_of_range = db.query_row("SELECT 1", [](const Row& r) { return r.get<std::int64_t>(1); });
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind(), DbError::Kind::InvalidColumnIndex);

  EXPECT_EQ(DbError::invalid_column_type(0, "count(*)", ColumnType::Integer).debug_form(),
            "InvalidColumnType(0, \"count(*)\", Integer)");
}

TEST(SqliteStatement, CacheReusesStatementsAndKeepsSixteen) {
  auto db = open_memory();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (n INTEGER);"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.execute("INSERT INTO t (n) VALUES (?1)", i));
  // Three runs of the same text share one entry, and the CREATE run by `execute_batch` adds none.
  EXPECT_EQ(db.cached_statement_count(), 1u);

  for (int i = 0; i < 20; ++i) {
    const std::string sql = "SELECT " + std::to_string(i);
    ASSERT_TRUE(db.query_row(sql, [](const Row& r) { return r.get<std::int64_t>(0); }));
  }
  // The insert and 20 different selects make 21 texts, more than the cache holds, so the count
  // stops at the capacity.
  EXPECT_EQ(db.cached_statement_count(), Connection::kStatementCacheCapacity);

  // A statement returned to the cache comes back reset, its bindings cleared.
  {
    auto stmt = db.prepare_cached("SELECT ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE((*stmt)->bind(1, "left over"));
    ASSERT_TRUE((*stmt)->step().value());
  }
  // Same text, so the cached statement is used again, this time with nothing bound. An unbound
  // parameter reads as NULL; a binding that stayed behind would give `left over`.
  auto reused = db.query_row("SELECT ?1", [](const Row& r) { return r.get<std::optional<std::string>>(0); });
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, std::nullopt);
}

TEST(SqliteStatement, RefusesTrailingStatements) {
  auto db = open_memory();
  // SQLite compiles just the first statement of a text and hands back the rest. Without the
  // refusal `SELECT 2` would be dropped silently; a tail of blanks, as below, is accepted.
  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code(), SQLITE_MISUSE);
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
}

TEST(SqliteEncryption, RawKeyFileIsEncryptedAndWrongKeyFailsAtFirstRead) {
  TempDir dir;
  const auto path = (dir.path() / "enc.db").string();
  {
    auto db = Connection::open(path);
    ASSERT_TRUE(db);
    // The key has to be set before the first access to the database. In the x'...' form SQLCipher
    // takes the 64 hex digits as the 32-byte key itself and derives nothing from a passphrase.
    ASSERT_TRUE(db->execute_batch(std::string("PRAGMA key = \"x'") + std::string(64, 'a') + "'\";"));
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);"));
  }
  std::ifstream file(path, std::ios::binary);
  std::string header(16, '\0');
  file.read(header.data(), 16);
  // An unencrypted database begins with these 16 bytes, the last of them zero; the explicit length
  // keeps that zero in the comparison.
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));

  auto db = Connection::open(path);
  ASSERT_TRUE(db);
  // Setting a wrong key succeeds, since SQLCipher does not test it until a page is read. The count
  // below forces that first read.
  ASSERT_TRUE(db->execute_batch(std::string("PRAGMA key = \"x'") + std::string(64, 'b') + "'\";"));
  auto read = db->query_row("SELECT count(*) FROM sqlite_master", [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), SQLITE_NOTADB);
}

}  // namespace
}  // namespace manager::storage
