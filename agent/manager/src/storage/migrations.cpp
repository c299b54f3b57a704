/*
 * Brings a database to the program's one schema and records this in a history table. A run creates
 * the history table if needed, reads it, and compares version, name and checksum of its rows with
 * the built-in migration; the migration is applied only when the history is empty. The schema, the
 * mark that an import is due and the history row are written in one transaction, so a failure
 * leaves none of them. The SQL is put together from a list of tables on first use and then kept
 * for the life of the process.
 */
#include "manager/src/storage/migrations.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/codec/siphash.hpp"
#include "manager/src/storage/import_state.hpp"

namespace manager::storage {

namespace {

// Filled by position in the list below, so the order of the fields matters. An empty
// `default_text` means no DEFAULT clause, and a column is NOT NULL unless `nullable` is set.
struct Column {
  std::string_view name;
  std::string_view type;
  bool primary_key = false;
  std::string_view default_text = {};
  bool nullable = false;
};

struct Table {
  std::string_view name;
  std::vector<Column> columns;
  // Adds a foreign key from `uid` to the user's `id`, so a table that sets it needs a column of
  // that name.
  bool references_user = false;
};

// The checksum covers this exact text: change nothing in how it is built.
std::string build_initial_sql() {
  // The order of tables and columns is the order in the SQL text. Swapping two would give another
  // checksum, and databases that already have the schema would then fail as Divergent.
  const std::vector<Table> tables = {
      {"device", {{"uuid", "TEXT", true}}, false},
      {"user", {{"id", "TEXT", true}, {"name", "TEXT"}}, false},
      {"settings",
       {{"uid", "TEXT", true},
        {"disconnect_on_quit", "BOOLEAN"},
        {"launch_on_login", "BOOLEAN"},
        {"wifi_protection", "BOOLEAN"},
        {"desktop_notifications", "BOOLEAN"}},
       true},
      {"control_policy",
       {{"uid", "TEXT", true},
        {"disconnect_on_quit", "TEXT"},
        {"launch_on_login", "TEXT"},
        {"wifi_protection", "TEXT"},
        {"allow_logout", "BOOLEAN"},
        {"allow_disconnect", "TEXT"}},
       true},
      {"session",
       {{"uid", "TEXT", true},
        {"access_token", "TEXT"},
        {"refresh_token", "TEXT"},
        {"user_type", "TEXT", false, "Internal"},
        {"company_name", "TEXT", false, {}, true}},
       true},
  };
  std::string sql;
  for (const auto& table : tables) {
    sql += fmt::format("CREATE TABLE \"{}\" (", table.name);
    bool first = true;
    for (const auto& column : table.columns) {
      if (!first) sql += ", ";
      first = false;
      // The clauses follow in a fixed order. The column `user_type` becomes "user_type" TEXT
      // DEFAULT 'Internal' NOT NULL, and the nullable `company_name` just "company_name" TEXT.
      sql += fmt::format("\"{}\" {}", column.name, column.type);
      if (column.primary_key) sql += " PRIMARY KEY";
      if (!column.default_text.empty()) sql += fmt::format(" DEFAULT '{}'", column.default_text);
      if (!column.nullable) sql += " NOT NULL";
    }
    if (table.references_user) sql += ", FOREIGN KEY(\"uid\") REFERENCES \"user\"(\"id\")";
    sql += ");";
  }
  return sql;
}

struct AppliedMigration {
  std::int64_t version;
  std::string name;
  std::string checksum;
};

DbResult<std::vector<AppliedMigration>> read_history(Connection& connection) {
  auto stmt = connection.prepare(
      fmt::format("SELECT version, name, applied_on, checksum FROM {} ORDER BY version ASC;", kMigrationHistoryTable));
  if (!stmt) return base::unexpected(stmt.error());
  std::vector<AppliedMigration> rows;
  for (;;) {
    // A step yields true for a row and false at the end. An error at any row gives up the whole
    // read, so a history cut short is not mistaken for a complete one.
    auto stepped = stmt->step();
    if (!stepped) return base::unexpected(stepped.error());
    if (!*stepped) break;
    const Row row = stmt->row();
    auto version = row.get<std::int64_t>(0);
    if (!version) return base::unexpected(version.error());
    auto name = row.get<std::string>(1);
    if (!name) return base::unexpected(name.error());
    // Index 3, because `applied_on` is column 2 of the query; the time has no part in the
    // comparison.
    auto checksum = row.get<std::string>(3);
    if (!checksum) return base::unexpected(checksum.error());
    rows.push_back({*version, std::move(*name), std::move(*checksum)});
  }
  return rows;
}

bool checksum_matches(std::string_view text, std::uint64_t expected) {
  std::uint64_t value = 0;
  // The whole text must be one decimal number that fits 64 bits. from_chars skips no blanks, so "
  // 12" fails; "12x" stops before the end; too large a number sets `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value == expected;
}

// `creates` says that the migration makes the database's first schema: the
// database then still waits for the import of the previous version, and
// says so in the same transaction, so that no start can see the schema
// without that mark.
DbResult<void> apply(Connection& connection, const Migration& migration,
                     std::chrono::system_clock::time_point applied_on, bool creates) {
  // DEFERRED takes no lock yet; the first statement that needs one does. If this fails, no
  // transaction is open and there is nothing to roll back.
  if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) return begun;
  auto applied = connection.execute_batch(migration.sql);
  // From here on a step runs only if the one before succeeded, so `applied` keeps the first error
  // for the caller.
  if (applied && creates) applied = write_import_state(connection, ImportState::Due);
  if (applied) {
    // Every value here is the program's own (number, fixed name, time, decimal).
    applied = connection.execute_batch(fmt::format(
        "INSERT INTO {} (version, name, applied_on, checksum) VALUES ({}, '{}', '{}', '{}')", kMigrationHistoryTable,
        migration.version, migration.name, rfc3339_utc(applied_on), migration.checksum()));
  }
  if (applied) applied = connection.execute_batch("COMMIT");
  if (!applied) {
    // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
    // would then fail. The result is dropped so that the caller gets the error that caused it.
    if (!connection.is_autocommit()) (void)connection.execute_batch("ROLLBACK");
    return applied;
  }
  return {};
}

}  // namespace

std::uint64_t Migration::checksum() const {
  base::codec::SipHasher13 hasher;
  // The order of these calls and the 32-bit width of the version are part of the stored value.
  // Changing either makes recorded checksums stop matching, even with the same SQL.
  hasher.write_str(name);
  hasher.write_i32(version);
  hasher.write_str(sql);
  return hasher.finish();
}

const Migration& initial_migration() {
  // Built once, at the first call, and safely so when several threads make it; the reference stays
  // valid afterwards.
  static const Migration migration{0, "initial", build_initial_sql()};
  return migration;
}

MigrationError::MigrationError(Kind kind, std::int64_t version, std::optional<DbError> cause)
    : kind_(kind), version_(version) {
  if (cause) cause_ = base::Error::from(*cause);
}

std::string MigrationError::message() const {
  switch (kind_) {
    case Kind::CreateHistory: return "unable to create the migration history";
    case Kind::ReadHistory: return "unable to read the migration history";
    case Kind::Divergent: return fmt::format("applied migration {} differs from this program's", version_);
    case Kind::Missing: return fmt::format("applied migration {} is unknown to this program", version_);
    case Kind::Apply: return fmt::format("unable to apply migration {}", version_);
  }
  return {};
}

base::Result<MigrationReport, MigrationError> run_migrations(Connection& connection,
                                                             std::chrono::system_clock::time_point applied_on) {
  using Kind = MigrationError::Kind;
  const Migration& migration = initial_migration();

  // Runs before the migration's transaction and outside it, so the empty history table remains
  // when applying fails. An existing one is left as it is.
  if (auto created = connection.execute_batch(fmt::format(
          "CREATE TABLE IF NOT EXISTS {} (version INT4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), "
          "checksum VARCHAR(255));",
          kMigrationHistoryTable));
      !created) {
    return base::unexpected(MigrationError(Kind::CreateHistory, migration.version, created.error()));
  }
  auto history = read_history(connection);
  if (!history) return base::unexpected(MigrationError(Kind::ReadHistory, migration.version, history.error()));

  bool applied_before = false;
  for (const auto& row : *history) {
    // The version is looked at first: a row of another version is reported as Missing whatever its
    // name and checksum. The first row that does not fit ends the run before anything is applied.
    if (row.version != migration.version) return base::unexpected(MigrationError(Kind::Missing, row.version));
    if (row.name != migration.name || !checksum_matches(row.checksum, migration.checksum())) {
      return base::unexpected(MigrationError(Kind::Divergent, row.version));
    }
    applied_before = true;
  }
  MigrationReport report;
  if (applied_before) return report;
  // `creates` is true because an empty history means that this migration makes the first schema.
  if (auto done = apply(connection, migration, applied_on, true); !done) {
    return base::unexpected(MigrationError(Kind::Apply, migration.version, done.error()));
  }
  report.applied.push_back(migration.version);
  return report;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, also before 1970, so the time of day is not negative: one second before the epoch
  // is 23:59:59 on 1969-12-31.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  // Counting in nanoseconds fixes the fraction at nine digits whatever the tick of the clock: 5 ms
  // is printed as 005000000.
  const hh_mm_ss clock{duration_cast<nanoseconds>(time - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

}  // namespace manager::storage
