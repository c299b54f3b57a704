#pragma once
// The database schema: one versioned migration, "V0__initial", recorded in a
// history table with its checksum. A history that does not match this
// program's migration fails the run; nothing is then applied.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

inline constexpr std::string_view kMigrationHistoryTable = "schema_history";

struct Migration {
  std::int32_t version;
  std::string name;  // without prefix and version: "initial"
  std::string sql;

  // SipHash-1-3 (keys zero) over the name and 0xFF, the version as 4
  // little-endian bytes, the SQL text and 0xFF.
  std::uint64_t checksum() const;
};

// The program's only migration, "V0__initial": the tables device, user,
// settings, control_policy and session. The database it creates is marked,
// in the same transaction, as waiting for the import of the previous
// version (import_state.hpp).
const Migration& initial_migration();

class MigrationError {
 public:
  enum class Kind {
    CreateHistory,  // the history table could not be created
    ReadHistory,    // the history could not be read
    Divergent,      // version 0 applied with another name or checksum
    Missing,        // a version applied that this program does not know
    Apply,          // applying the migration failed (rolled back)
  };

  MigrationError(Kind kind, std::int64_t version, std::optional<DbError> cause = std::nullopt);

  Kind kind() const { return kind_; }
  std::int64_t version() const { return version_; }
  std::string message() const;
  const base::Error* cause() const { return cause_ ? &*cause_ : nullptr; }

 private:
  Kind kind_;
  std::int64_t version_;
  std::optional<base::Error> cause_;
};

struct MigrationReport {
  // Versions applied by this run (empty when the schema was up to date).
  std::vector<std::int32_t> applied;
};

// Brings the schema up to date. `applied_on` is recorded in the history (UTC,
// RFC 3339).
base::Result<MigrationReport, MigrationError> run_migrations(Connection& connection,
                                                             std::chrono::system_clock::time_point applied_on);

// "2026-12-14T05:51:12.123456789Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace manager::storage
