#pragma once
// The SQLCipher shell of the build run on a database file, for tests that
// read back what the agent stored. The statements (the key among them) go to
// its standard input, never into any process's arguments.

#include <filesystem>
#include <string>

#include "support/process.hpp"

namespace tests::support {

// Runs `shell` on `database` with `input` as its standard input; its outputs
// are kept in files in `work`. "-bail": the first failing statement ends the
// run, so a wrong key shows as one error and exit code 1. Bounded like every
// child of these tests; a failure to run it is a test failure.
Outcome run_sqlcipher_shell(const std::string& shell, const std::filesystem::path& work,
                            const std::filesystem::path& database, const std::string& input);

// A statement list that opens the database with `key` first; SQLCipher
// answers the key statement with "ok".
inline std::string keyed(const std::string& key, const std::string& queries) {
  return "PRAGMA key = '" + key + "';\n" + queries;
}

}  // namespace tests::support
