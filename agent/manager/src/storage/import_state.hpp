#pragma once
// Where the import of the previous major version stands, kept in the
// database itself (its header's user version), so that a start decides by
// what was committed, not by whether a file existed: a first start that ends
// between creating the file and storing the import imports at the next start.

#include <cstdint>

#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

enum class ImportState : std::int32_t {
  // Made by a build that imported when it created the file: whatever that
  // start found is in, and the previous version's tokens may still be
  // where it kept them.
  Unmarked = 0,
  // Made by this program; nothing imported yet.
  Due = 1,
  // Imported; the previous version's tokens may still be where it kept them.
  Imported = 2,
  // Imported, and no copy of those tokens is left.
  Done = 3,
};

// The state of the database on `connection`; a value this program does not
// know reads as Done (a later program's database: nothing to do here).
DbResult<ImportState> read_import_state(Connection& connection);

// Sets it, inside the caller's transaction when there is one.
DbResult<void> write_import_state(Connection& connection, ImportState state);

}  // namespace manager::storage
