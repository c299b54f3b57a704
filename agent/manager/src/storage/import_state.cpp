#include "manager/src/storage/import_state.hpp"

#include <fmt/format.h>

namespace manager::storage {

DbResult<ImportState> read_import_state(Connection& connection) {
  auto version = connection.query_row("PRAGMA user_version", [](const Row& row) { return row.get<std::int64_t>(0); });
  if (!version) return base::unexpected(std::move(version.error()));
  switch (*version) {
    case static_cast<std::int64_t>(ImportState::Unmarked): return ImportState::Unmarked;
    case static_cast<std::int64_t>(ImportState::Due): return ImportState::Due;
    case static_cast<std::int64_t>(ImportState::Imported): return ImportState::Imported;
    // Done's own value 3 ends here as well, together with unknown ones such as 7 or -1.
    default: return ImportState::Done;
  }
}

DbResult<void> write_import_state(Connection& connection, ImportState state) {
  // A pragma takes no parameters; the value is one of the enum's.
  return connection.execute_batch(fmt::format("PRAGMA user_version = {}", static_cast<std::int32_t>(state)));
}

}  // namespace manager::storage
