// The agent's local database as it lies on disk: the built
// `marrowgate-service` under its own `mg-scm serve`, its base and platform
// folders in the test's temporary folder. The files are read back with the
// SQLCipher shell of the same build, given the key that the test recovers
// from the key file with the platform's own data protection.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/src/platform/linux/machine_data_protection.hpp"
#include "manager/src/storage/key.hpp"
#include "manager/src/storage/migrations.hpp"
#include "support/agent_harness.hpp"
#include "support/process.hpp"
#include "support/sqlcipher_shell.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using tests::support::Environment;
using tests::support::keyed;
using tests::support::Outcome;

constexpr const char* kService = tests::support::kAgentService;
constexpr const char* kApi = "127.0.0.1:9";
constexpr const char* kShuttingDown = " INFO manager: Shutting down...";
constexpr std::string_view kPlainHeader{"SQLite format 3\0", 16};
constexpr auto kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// The tables, the migration history and the device uuid of an agent
// database.
const std::string kContentQueries = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;\n"
                                    "SELECT version, name FROM " +
                                    std::string(manager::storage::kMigrationHistoryTable) +
                                    ";\n"
                                    "SELECT uuid FROM device;\n";

// What `kContentQueries` gives: the five tables and the history, its one
// row, and the one device row.
std::string expected_content(const std::string& uuid) {
  std::vector<std::string> tables{"control_policy", "device", "session", "settings", "user",
                                  std::string(manager::storage::kMigrationHistoryTable)};
  std::sort(tables.begin(), tables.end());
  std::string text;
  for (const auto& table : tables) text += table + "\n";
  return text + "0|initial\n" + uuid + "\n";
}

::testing::Matcher<const Outcome&> Prints(const std::string& out) {
  return AllOf(Field(&Outcome::exit_code, 0), Field(&Outcome::out, out), Field(&Outcome::err, ""));
}

::testing::Matcher<const Outcome&> IsNotADatabase() {
  return AllOf(Field(&Outcome::exit_code, 1), Field(&Outcome::err, HasSubstr("file is not a database")));
}

class StorageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager(
        tests::support::clean_environment().set("MARROWGATE_PLATFORM_DIR", platform_dir().string())));
  }

  fs::path base_dir() const { return harness_.base_dir(); }
  fs::path platform_dir() const { return harness_.dir() / "platform"; }
  fs::path key_file() const { return base_dir() / "key"; }
  fs::path database() const { return base_dir() / "agent.db"; }

  // Registers a copy of the agent beside an agent.toml that keeps it on
  // loopback, plus `extra` lines.
  void install_agent(const std::string& extra = "") const {
    harness_.install_agent(MARROWGATE_SERVICE, "api = '" + std::string(kApi) + "'\n" +
                                                   "telemetry_endpoint = 'https://127.0.0.1:9/telemetry'\n"
                                                   "telemetry_enabled = false\n" +
                                                   extra);
  }

  // Starts the agent and gives the device uuid of this start's line.
  std::string start_agent() {
    harness_.start_agent();
    if (HasFatalFailure()) return {};
    ++starts_;
    const bool logged = tests::support::wait_until([&] { return start_lines().size() >= starts_; });
    EXPECT_TRUE(logged) << "no start line";
    if (!logged) return {};
    const auto line = start_lines()[starts_ - 1];
    const auto start = tests::support::parse_start_line(line);
    EXPECT_TRUE(start) << line;
    if (!start) return {};
    EXPECT_EQ(start->api, kApi);
    return start->uuid;
  }

  // Asks for STOP and expects "Shutting down..." and the exit code 0.
  void stop_agent() {
    ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
    EXPECT_THAT(harness_.manager().scm({"query", kService}).out, StartsWith("state=STOPPED exit=0\n"));
    ++stops_;
    const auto lines = log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& line) { return line.ends_with(kShuttingDown); }),
              stops_);
  }

  std::vector<std::string> log_lines() const { return harness_.log_lines(); }
  std::vector<std::string> start_lines() const { return harness_.start_lines(); }

  // The database key, recovered from the key file the way the agent does.
  std::string database_key() const {
    manager::platform::MachineDataProtection protection(platform_dir() /
                                                        manager::platform::MachineDataProtection::kSecretFileName);
    auto key = manager::storage::unprotect_database_key(protection, read_file(key_file()));
    EXPECT_TRUE(key) << (key ? "" : key.error().message());
    return key ? key->expose() : std::string();
  }

  Outcome shell(const fs::path& file, const std::string& input) const {
    return tests::support::run_sqlcipher_shell(SQLCIPHER_SHELL, harness_.dir(), file, input);
  }

  // No log line, and nothing mg-scm kept of the agent's outputs, shows `key`.
  void expect_key_never_shown(const std::string& key) const {
    ASSERT_FALSE(key.empty());
    EXPECT_THAT(log_lines(), Not(Contains(HasSubstr(key))));
    EXPECT_THAT(harness_.manager().log(), Not(Contains(HasSubstr(key))));
  }

  tests::support::AgentHarness harness_{"mg-storage", MG_SCM};
  std::size_t starts_ = 0;
  long stops_ = 0;
};

TEST_F(StorageProcessTest, FirstStartCreatesTheKeyAndAnEncryptedDatabase) {
  ASSERT_NO_FATAL_FAILURE(install_agent());
  const auto uuid = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  EXPECT_THAT(uuid, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(log_lines(), Contains(HasSubstr(" WARN manager::storage::vault: Error opening key ")));
  EXPECT_THAT(log_lines(), Not(Contains(HasSubstr(" ERROR "))));

  // One line of Base64 without padding and without a line end.
  const auto key_text = read_file(key_file());
  EXPECT_THAT(key_text, MatchesRegex("[A-Za-z0-9+/]+"));
  const auto key = database_key();
  EXPECT_THAT(key, MatchesRegex("[A-Za-z0-9]{14}"));
  expect_key_never_shown(key);

  const auto header = read_file(database()).substr(0, kPlainHeader.size());
  EXPECT_NE(header, kPlainHeader) << "the database is stored in the clear";
  EXPECT_THAT(shell(database(), keyed(key, kContentQueries)), Prints("ok\n" + expected_content(uuid)));
  EXPECT_THAT(shell(database(), keyed("WrongKey000000", kContentQueries)), IsNotADatabase());
  EXPECT_THAT(shell(database(), kContentQueries), IsNotADatabase());

  EXPECT_EQ(permissions(key_file()), kOwnerOnlyFile);
  EXPECT_EQ(permissions(database()), kOwnerOnlyFile);
  EXPECT_EQ(permissions(base_dir()), fs::perms::owner_all);
  EXPECT_EQ(permissions(platform_dir() / manager::platform::MachineDataProtection::kSecretFileName), kOwnerOnlyFile);
  EXPECT_FALSE(fs::exists(base_dir() / "unencrypted-agent.db"));
}

TEST_F(StorageProcessTest, RestartKeepsTheKeyTheDatabaseAndTheUuid) {
  ASSERT_NO_FATAL_FAILURE(install_agent());
  const auto first = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  const auto key_text = read_file(key_file());
  const auto lines_of_first_run = log_lines().size();

  const auto second = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  EXPECT_EQ(second, first);
  EXPECT_EQ(read_file(key_file()), key_text);
  EXPECT_FALSE(fs::exists(base_dir() / "agent.bak"));
  const auto lines = log_lines();
  const std::vector<std::string> second_run(lines.begin() + static_cast<long>(lines_of_first_run), lines.end());
  EXPECT_THAT(second_run, Not(Contains(AnyOf(HasSubstr(" WARN "), HasSubstr(" ERROR ")))));

  // The one device row is the first start's.
  EXPECT_THAT(shell(database(), keyed(database_key(), kContentQueries)), Prints("ok\n" + expected_content(first)));
}

TEST_F(StorageProcessTest, LostKeyFileMovesTheDatabaseAsideAndStartsAnew) {
  ASSERT_NO_FATAL_FAILURE(install_agent());
  const auto first = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  const auto old_key = database_key();
  ASSERT_TRUE(fs::remove(key_file()));

  const auto second = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  EXPECT_THAT(second, Not(IsEmpty()));
  EXPECT_NE(second, first) << "the device gets a new uuid";

  const auto backup = base_dir() / "agent.bak";
  const auto lines = log_lines();
  EXPECT_THAT(lines, Contains(HasSubstr(" ERROR manager::storage::db: Unable to open database '" + database().string() +
                                        "': Error reading db")));
  EXPECT_THAT(lines, Contains(EndsWith(" WARN manager::storage::db: Moved database '" + database().string() +
                                       "' aside to '" + backup.string() + "'")));

  // A new key for the new database; the old one still opens the backup.
  const auto new_key = database_key();
  EXPECT_NE(new_key, old_key);
  expect_key_never_shown(new_key);
  expect_key_never_shown(old_key);
  EXPECT_THAT(shell(database(), keyed(new_key, kContentQueries)), Prints("ok\n" + expected_content(second)));
  EXPECT_THAT(shell(backup, keyed(old_key, kContentQueries)), Prints("ok\n" + expected_content(first)));
  EXPECT_THAT(shell(database(), keyed(old_key, kContentQueries)), IsNotADatabase());
  EXPECT_EQ(permissions(key_file()), kOwnerOnlyFile);
  EXPECT_EQ(permissions(database()), kOwnerOnlyFile);
  EXPECT_EQ(permissions(backup), kOwnerOnlyFile);
}

// One start without the machine secret (the platform folder pointing
// elsewhere): the key file cannot be decrypted, and is kept beside the
// database it opens.
TEST_F(StorageProcessTest, AKeyFileThatCannotBeDecryptedIsKeptBesideTheMovedDatabase) {
  ASSERT_NO_FATAL_FAILURE(install_agent());
  const auto first = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  const auto old_key_text = read_file(key_file());
  const auto secret = platform_dir() / manager::platform::MachineDataProtection::kSecretFileName;
  const auto old_secret = harness_.dir() / "old-machine-secret";
  fs::rename(secret, old_secret);

  const auto second = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  EXPECT_NE(second, first);
  const auto kept_key = base_dir() / "key.bak";
  const auto backup = base_dir() / "agent.bak";
  EXPECT_EQ(read_file(kept_key), old_key_text);
  EXPECT_NE(read_file(key_file()), old_key_text);
  EXPECT_THAT(log_lines(), Contains(EndsWith(" WARN manager::storage::vault: Moved key file '" + key_file().string() +
                                             "' aside to '" + kept_key.string() + "'")));
  EXPECT_EQ(permissions(kept_key), kOwnerOnlyFile);

  // With the old machine secret put back, the kept key opens the kept database.
  manager::platform::MachineDataProtection old_protection(old_secret);
  const auto old_key = manager::storage::unprotect_database_key(old_protection, read_file(kept_key));
  ASSERT_TRUE(old_key) << old_key.error().message();
  expect_key_never_shown(old_key->expose());
  EXPECT_THAT(shell(backup, keyed(old_key->expose(), kContentQueries)), Prints("ok\n" + expected_content(first)));
  EXPECT_THAT(shell(database(), keyed(database_key(), kContentQueries)), Prints("ok\n" + expected_content(second)));
}

TEST_F(StorageProcessTest, WithoutEncryptionThePlainDatabaseIsUsedAndTheKeyFileLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(install_agent("storage_encryption = false\n"));
  // A key file of an earlier run is neither read nor replaced.
  fs::create_directories(base_dir());
  fs::permissions(base_dir(), fs::perms::owner_all);
  const std::string stale_key = "not a key file";
  std::ofstream(key_file()) << stale_key;

  const auto uuid = start_agent();
  ASSERT_NO_FATAL_FAILURE(stop_agent());
  EXPECT_THAT(uuid, Not(IsEmpty()));

  const auto plain = base_dir() / "unencrypted-agent.db";
  EXPECT_EQ(read_file(plain).substr(0, kPlainHeader.size()), kPlainHeader);
  EXPECT_THAT(shell(plain, kContentQueries), Prints(expected_content(uuid)));
  EXPECT_FALSE(fs::exists(database()));
  EXPECT_EQ(read_file(key_file()), stale_key);
  EXPECT_THAT(log_lines(), Not(Contains(AnyOf(HasSubstr("manager::storage::vault"), HasSubstr(" ERROR ")))));
  EXPECT_EQ(permissions(plain), kOwnerOnlyFile);
}

}  // namespace
