/*
 * Checks how the data of a 1.x agent reach the new database: the parsing of its TOML file, the
 * import from that file with the credential store or else from the vault, and the one-time
 * hand-over of the imported tokens. The import tests share a fixture with fakes of both stores, a
 * temporary directory, a migrated in-memory database and a captured log. They fill the stores, run
 * the import, and then compare the returned record, the stored rows, what the vault still holds
 * and what was logged. The hand-over tests use no database: they build a record by hand and watch
 * the `taken` flag that its copies share.
 */
#include "manager/src/storage/legacy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log/capture.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/migrations.hpp"
#include "manager/src/storage/logouts_due.hpp"
#include "manager/src/storage/session.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

using platform::OsError;

constexpr std::string_view kLegacyUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

TEST(ReadLegacyStorage, OnlyAWellFormedFileIsUsed) {
  // Keys and tables the reader has no use for, here `other` and `[table]`, do not spoil the file,
  // even though `other` is a number.
  auto good = read_legacy_storage("uuid = \"abc\"\naccess = \"a\"\nrefresh = \"r\"\nother = 5\n[table]\nx = 1\n");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->uuid, "abc");
  EXPECT_EQ(good->access, "a");
  EXPECT_EQ(good->refresh, "r");
  EXPECT_FALSE(good->taken->load());

  auto uuid_only = read_legacy_storage("uuid = \"abc\"");
  ASSERT_TRUE(uuid_only);
  // A token the file does not name is left unset rather than failing the read; the uuid is the one
  // value that must be there.
  EXPECT_FALSE(uuid_only->access);

  struct Case {
    std::string_view text;
    LegacyFileError::Kind kind;
  };
  // A value of the wrong type, a missing uuid and a text that does not parse are told apart. An
  // empty text is valid TOML, so it counts as lacking the uuid. A key given twice is an error of
  // the format, not a case of the last one winning. The byte 0xFF occurs nowhere in UTF-8, so that
  // text gets a kind of its own.
  const Case cases[] = {
      {"uuid = \"abc\"\naccess = 5\n", LegacyFileError::Kind::NotAString},
      {"uuid = 7\n", LegacyFileError::Kind::NotAString},
      {"access = \"a\"\n", LegacyFileError::Kind::MissingUuid},
      {"", LegacyFileError::Kind::MissingUuid},
      {"uuid = \"a\"\nuuid = \"b\"\n", LegacyFileError::Kind::NotToml},
      {"uuid = \"a\n", LegacyFileError::Kind::NotToml},
      {"uuid = \"\xff\"\n", LegacyFileError::Kind::NotUtf8},
  };
  for (const auto& c : cases) {
    auto bad = read_legacy_storage(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().kind(), c.kind) << c.text;
  }
}

class ImportTest : public ::testing::Test {
 protected:
  // The import inserts into the tables made here, so they must exist first. A failed assertion in
  // SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(run_migrations(db, kTestNow)); }

  // Runs the import on the fixture's stores, directory and database. Tests that need another
  // database or directory call import_legacy_data themselves.
  std::optional<LegacyStorage> import(bool single_user = true) {
    return import_legacy_data(LegacyPlatform{fakes.credentials, fakes.vault}, dir.path(), db, single_user);
  }
  // The stored session's tokens of `uid`, "access|refresh".
  std::optional<std::string> session_of(std::string_view uid) {
    // A LogoutsDue made without arguments lists no logout, so no row is held back from this read.
    auto row = read_session_tokens(db, LogoutsDue(), uid);
    if (!row) return std::nullopt;
    return row->access_token.expose() + "|" + row->refresh_token.expose();
  }
  std::optional<std::string> device_uuid() {
    auto uuid = read_device_uuid(db);
    return uuid ? std::optional(*uuid) : std::nullopt;
  }

  TempDir dir;
  FakePlatform fakes;
  Connection db = std::move(Connection::open(":memory:").value());
  base::log::LogCapture log;
};

TEST_F(ImportTest, FromTheLegacyFileWithTokensFromTheCredentialStore) {
  write_text(dir.path() / "agent.toml", "uuid = \"" + std::string(kLegacyUuid) + "\"\naccess = \"file-a\"\n");
  // The file has an access token too, "file-a", and the vault has another uuid. The record ends
  // with "cred-a" and the file's uuid, so the credential store goes before the file for tokens,
  // and a usable file keeps the vault from being asked at all.
  fakes.credentials.put(keyring_credential("access", "cred-a"));
  fakes.credentials.put(keyring_credential("refresh", "cred-r"));
  fakes.vault.put("Zelkorin", "ClientId", "vault-uuid");

  auto record = import();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uuid, kLegacyUuid);
  EXPECT_EQ(record->access, "cred-a");
  EXPECT_EQ(record->refresh, "cred-r");
  EXPECT_EQ(device_uuid(), kLegacyUuid);
  EXPECT_TRUE(fakes.vault.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ImportTest, AnUnusableLegacyFileImportsNothingSilently) {
  // Valid TOML, but `access` is a number. A file that is there and cannot be used ends the import:
  // there is no falling back to the vault, although it holds a uuid, and neither store is asked.
  write_text(dir.path() / "agent.toml", "uuid = \"x\"\naccess = 12\n");
  fakes.vault.put("Zelkorin", "ClientId", "vault-uuid");
  EXPECT_FALSE(import());
  EXPECT_EQ(device_uuid(), std::nullopt);
  EXPECT_TRUE(fakes.vault.calls().empty());
  EXPECT_TRUE(fakes.credentials.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ImportTest, FromTheVaultRemovingOnlyTheTokens) {
  fakes.vault.put("Zelkorin", "ClientId", kLegacyUuid);
  fakes.vault.put("Zelkorin", "AuthToken", "vault-a");
  fakes.vault.put("Zelkorin", "ReauthToken", "vault-r");

  // The directory holds no agent.toml, which is what sends the import to the vault.
  auto record = import();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uuid, kLegacyUuid);
  EXPECT_EQ(record->access, "vault-a");
  EXPECT_EQ(record->refresh, "vault-r");
  EXPECT_EQ(device_uuid(), kLegacyUuid);
  // In single-user mode the session belongs to the user id "default".
  EXPECT_EQ(session_of("default"), "vault-a|vault-r");
  // The uuid stays in the vault and the two tokens go, once the database has both the uuid and the
  // session.
  EXPECT_TRUE(fakes.vault.contains("Zelkorin", "ClientId"));
  EXPECT_FALSE(fakes.vault.contains("Zelkorin", "AuthToken"));
  EXPECT_FALSE(fakes.vault.contains("Zelkorin", "ReauthToken"));
  const auto lines = log.without_time();
  ASSERT_EQ(lines.size(), 3u);
  // Just the beginning of this line is compared, up to the part of the system's message that the
  // test relies on.
  EXPECT_TRUE(lines[0].starts_with(" WARN manager::storage: Error opening toml storage: The system cannot find"));
  EXPECT_EQ(lines[1], " INFO manager::storage: Checking for 1.x data to migrate...");
  EXPECT_EQ(lines[2], " INFO manager::storage: Reusing uuid " + std::string(kLegacyUuid) + " from 1.x agent");
}

TEST_F(ImportTest, VaultWithoutTokensImportsTheUuidOnly) {
  fakes.vault.put("Zelkorin", "ClientId", kLegacyUuid);
  auto record = import();
  ASSERT_TRUE(record);
  // Missing tokens are no failure: the record is returned with the uuid alone, and the uuid is
  // stored as the device's.
  EXPECT_FALSE(record->access);
  EXPECT_FALSE(record->refresh);
  EXPECT_EQ(device_uuid(), kLegacyUuid);
  const std::string vault_target = "DEBUG manager::platform::windows::legacy_storage: ";
  // Index 3 follows the three lines that a vault import logs up to "Reusing uuid". The refresh
  // token is asked for before the access token, so its message comes first.
  EXPECT_EQ(log.without_time()[3], vault_target + "Error fetching key 'ReauthToken' from PasswordVault! Element not "
                                                  "found. (0x80070490)");
  EXPECT_EQ(log.without_time()[4], vault_target + "Error fetching key 'AuthToken' from PasswordVault! Element not "
                                                  "found. (0x80070490)");
  // With no token found there is nothing to take out, so the vault must not see a removal.
  for (const auto& call : fakes.vault.calls()) EXPECT_FALSE(call.starts_with("remove")) << call;
}

TEST_F(ImportTest, NewInstallationFindsNothing) {
  EXPECT_FALSE(import());
  const auto lines = log.without_time();
  // Three lines mean that the import stopped at the missing uuid: a request for either token would
  // have logged a fourth.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "DEBUG manager::platform::windows::legacy_storage: Error fetching key 'ClientId' from PasswordVault! "
            "Element not found. (0x80070490)");

  // Without this, index 2 below would still point at the first import's message. The uuid is now
  // in the vault, so the failure to open it is the one reason left for finding nothing.
  log.clear();
  fakes.vault.put("Zelkorin", "ClientId", kLegacyUuid);
  fakes.vault.open_error = OsError(0x80040154, "Class not registered");
  EXPECT_FALSE(import());
  EXPECT_EQ(log.without_time()[2],
            "DEBUG manager::platform::windows::legacy_storage: Error initializing PasswordVault! Class not "
            "registered (0x80040154)");
}

TEST_F(ImportTest, FailuresToRemoveOrInsertDoNotStopTheImport) {
  fakes.vault.put("Zelkorin", "ClientId", kLegacyUuid);
  fakes.vault.put("Zelkorin", "AuthToken", "a");
  fakes.vault.put("Zelkorin", "ReauthToken", "r");
  // The vault still gives out its entries but refuses to delete them. The record and the stored
  // session must come out as if the deletion had worked.
  fakes.vault.remove_error = OsError::of(OsError::kAccessDenied);
  auto record = import();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->access, "a");
  EXPECT_EQ(session_of("default"), "a|r");
  EXPECT_TRUE(log.contains("DEBUG manager::platform::windows::legacy_storage: Error deleting key 'AuthToken' from "
                           "PasswordVault! Access is denied. (os error 5)"));
  // Kept beside the database, which may be lost: those tokens were imported.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "legacy-tokens-imported"));

  // A database that takes nothing: the import stays due, and the tokens stay
  // in the vault, the only place they are kept, without being handed out
  // (signed out of, they would come back with the import of a later start).
  // Another machine's folder, where they were never imported.
  fakes.vault.remove_error.reset();
  log.clear();
  const TempDir fresh;
  Connection bare = std::move(Connection::open(":memory:").value());  // no tables
  auto again = import_legacy_data(LegacyPlatform{fakes.credentials, fakes.vault}, fresh.path(), bare, true);
  ASSERT_TRUE(again);
  // The record still shows the token, but its flag is already set, so take_tokens gives nothing
  // out.
  EXPECT_EQ(again->access, "a");
  EXPECT_TRUE(again->taken->load());
  EXPECT_FALSE(take_tokens(*again, true, std::nullopt));
  EXPECT_TRUE(log.contains(
      "ERROR manager::storage::db: Unable to insert old uuid\n\nCaused by:\n    no such table: device"));
  EXPECT_TRUE(fakes.vault.contains("Zelkorin", "AuthToken"));
  EXPECT_TRUE(fakes.vault.contains("Zelkorin", "ReauthToken"));
}

// The pair is stored as its owner's session when the database is made, so
// that it survives a stop before the first refresh and a run in which the
// owner's tenancy is not made; the vault lets the tokens go only after that,
// and lets them go also when nobody could take them, so that no later
// import brings them back.
TEST_F(ImportTest, TheTokensAreStoredAsTheirOwnersSessionBeforeTheVaultLetsThemGo) {
  // `stored_under` is the user id whose session row must exist afterwards, or none when the tokens
  // have no owner to be stored for.
  struct Case {
    std::string name;
    bool single_user;
    std::optional<std::string> last_active_user;
    std::optional<std::string> stored_under;
  };
  const std::vector<Case> cases = {
      {"single user", true, std::nullopt, "default"},
      {"the last active user", false, "S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000"},
      {"nobody known", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New stores and a new database for each case, so that a session or credential of one case
    // cannot decide the next.
    FakePlatform platform;
    Connection fresh = std::move(Connection::open(":memory:").value());
    ASSERT_TRUE(run_migrations(fresh, kTestNow));
    platform.vault.put("Zelkorin", "ClientId", kLegacyUuid);
    platform.vault.put("Zelkorin", "AuthToken", "vault-a");
    platform.vault.put("Zelkorin", "ReauthToken", "vault-r");
    // In multi-user mode the owner is read from this credential. Without it, as in the last case,
    // no session can be written.
    if (c.last_active_user) platform.credentials.put(keyring_credential("last_active_user_id", *c.last_active_user));

    auto record = import_legacy_data(LegacyPlatform{platform.credentials, platform.vault}, dir.path(), fresh,
                                     c.single_user);
    ASSERT_TRUE(record);
    const bool stored = c.stored_under.has_value();
    if (stored) {
      auto row = read_session_tokens(fresh, LogoutsDue(), *c.stored_under);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->access_token, "vault-a");
      EXPECT_EQ(row->refresh_token, "vault-r");
    }
    // The flag is set exactly when the pair went into the database, because it must not be handed
    // out a second time from the record. With nobody known it stays unset, yet the vault entries
    // are removed all the same.
    EXPECT_EQ(record->taken->load(), stored);
    EXPECT_FALSE(platform.vault.contains("Zelkorin", "AuthToken"));
    EXPECT_FALSE(platform.vault.contains("Zelkorin", "ReauthToken"));
    EXPECT_TRUE(platform.vault.contains("Zelkorin", "ClientId"));
  }
}

// An import retried at the start after a run that could not store it leaves
// the session the user made in that run.
TEST_F(ImportTest, ASessionTheUserAlreadyHasStays) {
  // `session.uid` refers to `user.id`, so the user's row goes in before the session's.
  ASSERT_TRUE(db.execute("INSERT INTO user (id, name) VALUES (?1, '')", "default"));
  ASSERT_TRUE(save_session(db, "default", base::Secret("new-a"), base::Secret("new-r")));
  fakes.vault.put("Zelkorin", "ClientId", kLegacyUuid);
  fakes.vault.put("Zelkorin", "AuthToken", "vault-a");
  fakes.vault.put("Zelkorin", "ReauthToken", "vault-r");
  ASSERT_TRUE(import());
  // The import finds a row for "default" and does not overwrite it with the older pair. The
  // vault's tokens are dropped even so, since they would otherwise be offered again.
  EXPECT_EQ(session_of("default"), "new-a|new-r");
  EXPECT_FALSE(fakes.vault.contains("Zelkorin", "AuthToken"));
}

TEST_F(ImportTest, TheTokensOwnerIsTheLastActiveUserAtImport) {
  fakes.vault.put("Zelkorin", "ClientId", kLegacyUuid);
  fakes.vault.put("Zelkorin", "AuthToken", "a");
  fakes.vault.put("Zelkorin", "ReauthToken", "r");
  fakes.credentials.put(keyring_credential("last_active_user_id", "S-1-5-21-1-2-3-1000"));
  // The import runs in single-user mode here, and the record still names the last active user as
  // owner, although the session row of that mode is stored under "default".
  auto record = import();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner, "S-1-5-21-1-2-3-1000");
}

// A record as an import would return it, with both tokens and a flag that is not yet set. Without
// an argument the tokens have no owner.
LegacyStorage with_tokens(std::optional<std::string> owner = std::nullopt) {
  LegacyStorage legacy;
  legacy.uuid = std::string(kLegacyUuid);
  legacy.access = "a";
  legacy.refresh = "r";
  legacy.owner = std::move(owner);
  return legacy;
}

TEST(TakeTokens, SingleUserHandsThemOutOnce) {
  const LegacyStorage legacy = with_tokens();
  const LegacyStorage copy = legacy;  // copies share the flag
  // Single-user mode needs no user id: none is given here and the pair is handed out.
  auto first = take_tokens(legacy, true, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->access, "a");
  EXPECT_EQ(first->refresh, "r");
  // The copy still holds both strings; what refuses this call is the flag that the first call set
  // through the other object.
  EXPECT_FALSE(take_tokens(copy, true, "someone"));
}

TEST(TakeTokens, MultiUserOnlyToTheirOwner) {
  const LegacyStorage legacy = with_tokens("S-1-5-21-1-2-3-1000");
  // A caller without an id and one whose id differs in the last digit are both refused. A refusal
  // for the wrong user must leave the flag alone, or the owner would find the tokens gone.
  EXPECT_FALSE(take_tokens(legacy, false, std::nullopt));
  EXPECT_FALSE(take_tokens(legacy, false, "S-1-5-21-1-2-3-1001"));
  EXPECT_FALSE(legacy.taken->load());  // still there for their owner
  EXPECT_TRUE(take_tokens(legacy, false, "S-1-5-21-1-2-3-1000"));
  // Even the owner gets them once.
  EXPECT_FALSE(take_tokens(legacy, false, "S-1-5-21-1-2-3-1000"));

  const LegacyStorage unowned = with_tokens();
  // In multi-user mode tokens without an owner go to nobody, unlike in single-user mode, where the
  // owner does not matter.
  EXPECT_FALSE(take_tokens(unowned, false, "S-1-5-21-1-2-3-1000"));
}

TEST(TakeTokens, AMissingTokenUsesUpTheHandOver) {
  LegacyStorage legacy = with_tokens();
  legacy.refresh.reset();
  EXPECT_FALSE(take_tokens(legacy, true, std::nullopt));
  EXPECT_TRUE(legacy.taken->load());
  // Completing the pair afterwards does not help: the flag was set by the first attempt, and it
  // decides before the tokens do.
  legacy.refresh = "r";
  EXPECT_FALSE(take_tokens(legacy, true, std::nullopt));
}

TEST(TakeTokens, ExactlyOneOfManyConcurrentCallersReceivesThem) {
  const LegacyStorage legacy = with_tokens();
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread holds its own copy of the record, so the shared flag is all that keeps them
    // apart. It has to be tested and set in one atomic step: with a load followed by a store, two
    // of the eight could both see it unset.
    threads.emplace_back([copy = legacy, &received] {
      if (take_tokens(copy, true, std::nullopt)) ++received;
    });
  }
  // The count is final only once the threads have ended. They also refer to `received`, which must
  // outlive them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(received.load(), 1);
}

}  // namespace
}  // namespace manager::storage
