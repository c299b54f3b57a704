/*
 * Starts the agent's storage again and again over one temporary folder and checks what is left on
 * disk, in the log and in the fake platform after it. A test usually prepares the folder and the
 * fakes, opens and closes the storage in an inner scope, spoils something (the key, the database,
 * a platform call) and opens again. State passes between those starts only through the folder and
 * the fakes, so a handle has to be closed before the next start stands for a restart. Scripted
 * steps replace the open and the rename where a failure cannot be had from real files, and the
 * last tests call the lower-level open directly.
 */
#include "manager/src/storage/open.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/capture.hpp"
#include "manager/src/platform/linux/machine_data_protection.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/key.hpp"
#include "manager/src/storage/migrations.hpp"
#include "manager/src/storage/logouts_due.hpp"
#include "manager/src/storage/session.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

using platform::OsError;

constexpr std::string_view kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// The library's process-wide default for new connections. Tests of the
// recovery paths lower it so that each open of a passphrase-keyed file costs
// microseconds instead of a full key derivation; the production default is
// checked in PassphraseKey below.
void set_default_kdf_iter(int iterations) {
  auto db = Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute_batch("PRAGMA cipher_default_kdf_iter = " + std::to_string(iterations)));
}

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed first, so that a failed `stat` gives mode 0 after the reported failure and not whatever
  // was on the stack. The mask drops the file type and keeps the permission bits with setuid,
  // setgid and sticky: a regular file of mode 0100600 gives 0600.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

constexpr std::string_view kSpareMark = "logout-due-spare";

// Every start that opens its folder makes the spare mark: it is left out.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Not recursive: a folder such as "platform" counts as one name, and what is inside it does not
  // show.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != kSpareMark) names.push_back(entry.path().filename());
  }
  // Directory order is unspecified, and the tests compare whole lists, so expected lists have to
  // be written in sorted order too ("agent.bak" before "agent.db" before "key").
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `f` on the storage's connection while the lock is held, and gives its result by value, so
// nothing returned refers to the connection through a plain reference. An EXPECT is used since
// ASSERT does a bare `return`, which does not compile in a function that gives a value.
template <class F>
auto with(const Storage& storage, F f) {
  auto guard = storage.try_lock();
  EXPECT_TRUE(guard);
  return f(**guard);
}

std::optional<std::string> stored_uuid(const Storage& storage) {
  return with(storage, [](Connection& db) -> std::optional<std::string> {
    auto uuid = read_device_uuid(db);
    return uuid ? std::optional(*uuid) : std::nullopt;
  });
}

// Gives -1 when the query fails, a count no table can have, so a failed read cannot pass for an
// empty table.
std::int64_t user_rows(const Storage& storage) {
  return with(storage, [](Connection& db) {
    return db.query_row("SELECT COUNT(*) FROM user", [](const Row& row) { return row.get<std::int64_t>(0); })
        .value_or(-1);
  });
}

// One folder, one set of fakes and one log per test; calling `open` twice is two starts of the
// same installation. The log gathers lines from the start of the test on, so a test that checks
// only a later start clears it first.
class OpenStorageTest : public ::testing::Test {
 protected:
  // The iteration count is not stored in the file: a database made with 2 iterations opens only
  // with 2. The value is therefore set once for the whole suite, not changed between two starts of
  // a test.
  static void SetUpTestSuite() { set_default_kdf_iter(2); }
  // Puts the count back for the tests outside this suite in the same process; `PassphraseKey`
  // expects to read 256000.
  static void TearDownTestSuite() { set_default_kdf_iter(256000); }

  // `single_user` is true by default here because the in-memory fall-back sets it to false: a test
  // can tell from `single_user()` alone whether it got the file or the fall-back.
  StorageOptions options(bool encryption = true, bool single_user = true) const {
    return {dir.path(), encryption, single_user};
  }
  StoragePlatform fakes_platform() { return {fakes.protection, fakes.credentials, fakes.vault}; }
  // The fixed time makes backup names and migration stamps predictable. Only `encryption` and the
  // steps vary; a test that needs another time or folder calls `open_storage` itself.
  base::Result<Storage, OpenError> open(bool encryption = true, const OpenSteps& steps = {}) {
    return open_storage(options(encryption), fakes_platform(), kTestNow, steps);
  }
  std::filesystem::path db_file() const { return dir.path() / "agent.db"; }

  // Declared first and so destroyed last: the folder is still there while the log capture and the
  // fakes go away.
  TempDir dir;
  FakePlatform fakes;
  base::log::LogCapture log;
};

TEST_F(OpenStorageTest, FirstStartCreatesTheKeyAndTheDatabaseAndImports) {
  fakes.vault.put("Zelkorin", "ClientId", kUuid);
  auto storage = open();
  ASSERT_TRUE(storage) << base::Error::from(storage.error()).diagnostic();
  EXPECT_TRUE(storage->single_user());
  ASSERT_TRUE(storage->legacy());
  EXPECT_EQ(storage->legacy()->uuid, kUuid);
  EXPECT_EQ(stored_uuid(*storage), kUuid);

  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"agent.db", "key"}));
  EXPECT_EQ(mode_of(db_file()), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "key"), 0600u);
  // A missing key file is the normal case at a first start, so it gives a warning, and the next
  // check holds the whole start to having logged no error.
  EXPECT_TRUE(log.contains(" WARN manager::storage::vault: Error opening key "));
  EXPECT_FALSE(log.contains("ERROR"));

  // The key in the file opens the database.
  auto key = get_database_key({fakes.protection, fakes.credentials}, dir.path());
  ASSERT_TRUE(key);
  // Opened a second time while `storage` still holds its own connection. It succeeds only if the
  // key read back from the file is the one the database was made with, since a wrong key fails at
  // the first read.
  EXPECT_TRUE(open_database(db_file(), DatabaseKey::passphrase(*key), kTestNow));
}

TEST_F(OpenStorageTest, AnExistingDatabaseOpensWithoutImport) {
  // The temporary storage is destroyed within this statement, so the database is closed before the
  // next start.
  ASSERT_TRUE(open());
  fakes.vault.put("Zelkorin", "ClientId", kUuid);
  // Counted after the `put`, so that only calls made by the second start could change it. An equal
  // count shows more than a skipped import: with the mark at `Done` the start does not look into
  // the vault even for tokens to remove.
  const auto vault_calls = fakes.vault.calls().size();
  auto storage = open();
  ASSERT_TRUE(storage);
  EXPECT_FALSE(storage->legacy());
  EXPECT_EQ(fakes.vault.calls().size(), vault_calls);
  EXPECT_EQ(stored_uuid(*storage), std::nullopt);
}

// The previous version's data, in either of the places it kept it.
enum class LegacySource { File, Vault };

// `name` only labels the failure trace; `source` decides where the data is put.
struct LegacyCase {
  std::string name;
  LegacySource source;
};

const LegacyCase kLegacySources[] = {{"agent.toml", LegacySource::File}, {"vault", LegacySource::Vault}};

// Both sources hold the same uuid and the same two tokens, so a test can loop over them with one
// set of expectations. They differ in the places: the file case splits the uuid (agent.toml) from
// the tokens (credential store), the vault case keeps all three together.
void put_legacy_data(const std::filesystem::path& dir, FakePlatform& fakes, LegacySource source) {
  if (source == LegacySource::File) {
    write_text(dir / "agent.toml", "uuid = \"" + std::string(kUuid) + "\"\n");
    fakes.credentials.put(keyring_credential("access", "old-a"));
    fakes.credentials.put(keyring_credential("refresh", "old-r"));
  } else {
    fakes.vault.put("Zelkorin", "ClientId", kUuid);
    fakes.vault.put("Zelkorin", "AuthToken", "old-a");
    fakes.vault.put("Zelkorin", "ReauthToken", "old-r");
  }
}

// A base folder holding the previous version's data, with the fakes that keep
// its secrets.
struct LegacyBase {
  // The body runs after all members below are initialised, so the folder and the fakes exist by
  // the time the data is put into them.
  explicit LegacyBase(LegacySource source) { put_legacy_data(dir.path(), platform, source); }
  base::Result<Storage, OpenError> open() const { return open_storage(options, storage_platform, kTestNow); }
  // The previous version's places refuse to let their tokens go, or let
  // them go again.
  void refuse_removals(bool refuse) {
    const std::optional<OsError> error =
        refuse ? std::optional(OsError::of(OsError::kAccessDenied)) : std::nullopt;
    // Set on both stores whatever the source was, so that callers need not know which of them
    // holds the tokens.
    platform.credentials.remove_error = error;
    platform.vault.remove_error = error;
  }

  TempDir dir;
  FakePlatform platform;
  StorageOptions options{dir.path(), true, true};
  // Holds references to the members of `platform`, so it must be declared after it, and a copied
  // or moved `LegacyBase` would still refer to the fakes of the original. The tests build it in
  // place and keep it there.
  StoragePlatform storage_platform{platform.protection, platform.credentials, platform.vault};
};

// Whether any copy of the previous version's tokens is left where it kept them.
bool legacy_tokens_left(const FakePlatform& fakes) {
  // Looks in the places of both sources, so a token that turned up in the wrong store would be
  // noticed as well.
  return fakes.credentials.get("access.marrowgate-service") || fakes.credentials.get("refresh.marrowgate-service") ||
         fakes.vault.contains("Zelkorin", "AuthToken") || fakes.vault.contains("Zelkorin", "ReauthToken");
}

std::optional<std::string> session_of(const Storage& storage, std::string_view uid) {
  return with(storage, [uid](Connection& db) -> std::optional<std::string> {
    // Gets a default-made `LogoutsDue` and not the storage's own, so the answer tells what the
    // session table holds, without the logouts that this storage knows to be due.
    auto row = read_session_tokens(db, LogoutsDue(), uid);
    if (!row) return std::nullopt;
    return row->access_token.expose() + "|" + row->refresh_token.expose();
  });
}

// Deletes the row directly, past `logouts_due()`, so no logout mark is made. A session that stays
// away after a new database is made therefore owes it to the handling of the old tokens, not to a
// mark. "default" is the user under whom the import stores its session.
void log_out(const Storage& storage) {
  with(storage, [](Connection& db) { ASSERT_TRUE(db.execute("DELETE FROM session WHERE uid = ?1", "default")); });
}

// A logout is final: once the import is in the database, the tokens it came
// from are gone, so that a database made anew later cannot bring them back.
TEST_F(OpenStorageTest, TokensLoggedOutOfNeverComeBack) {
  for (const auto& c : kLegacySources) {
    SCOPED_TRACE(c.name);
    LegacyBase legacy(c.source);
    FakePlatform& platform = legacy.platform;
    {
      // The inner scopes end each start: the storage is closed before the folder is changed or
      // opened again.
      auto first = legacy.open();
      ASSERT_TRUE(first);
      ASSERT_EQ(session_of(*first, "default"), "old-a|old-r");
      log_out(*first);
    }
    EXPECT_FALSE(legacy_tokens_left(platform));
    {
      auto restarted = legacy.open();
      ASSERT_TRUE(restarted);
      EXPECT_EQ(session_of(*restarted, "default"), std::nullopt);
    }
    // Without its key file the start makes a new key, the old database cannot be read with it and
    // is moved aside, and the new one is marked as due for an import. This is the one way back in
    // for tokens that were left behind.
    std::filesystem::remove(legacy.dir.path() / "key");

    auto recreated = legacy.open();
    ASSERT_TRUE(recreated);
    ASSERT_TRUE(recreated->legacy());  // the import ran again: the device keeps its uuid
    EXPECT_EQ(stored_uuid(*recreated), kUuid);
    EXPECT_EQ(session_of(*recreated, "default"), std::nullopt);
    // The second import found the uuid but no tokens, so it has none to hand over either, besides
    // having stored no session.
    EXPECT_FALSE(take_legacy_tokens(*recreated, "default"));
  }
}

// A removal that failed (or a stop right after the import) is done by a
// later start.
TEST_F(OpenStorageTest, TokensThatCouldNotBeRemovedAreRemovedAtALaterStart) {
  for (const auto& c : kLegacySources) {
    SCOPED_TRACE(c.name);
    LegacyBase legacy(c.source);
    FakePlatform& platform = legacy.platform;
    // Only removals fail; reading still works. The import therefore goes through, and its tokens
    // exist twice: in the database and where they came from.
    legacy.refuse_removals(true);
    {
      auto first = legacy.open();
      ASSERT_TRUE(first);
      EXPECT_EQ(session_of(*first, "default"), "old-a|old-r");
    }
    EXPECT_TRUE(legacy_tokens_left(platform));

    legacy.refuse_removals(false);
    auto second = legacy.open();
    ASSERT_TRUE(second);
    // Only a database whose mark says `Due` gives a `LegacyStorage`. This one is past that, so the
    // start goes straight to removing the tokens, and the session that was imported first stays as
    // it was.
    EXPECT_FALSE(second->legacy());  // no second import
    EXPECT_FALSE(legacy_tokens_left(platform));
    EXPECT_EQ(session_of(*second, "default"), "old-a|old-r");
  }
}

// The previous version's tokens cannot be removed (its credentials folder
// is read-only) and the user signs out: a database made anew must not sign
// her in again with them, while the device keeps its uuid. Once they could
// be removed, nothing of them is left.
TEST_F(OpenStorageTest, TokensWhoseRemovalKeepsFailingAreNotImportedAgain) {
  for (const auto& c : kLegacySources) {
    SCOPED_TRACE(c.name);
    LegacyBase legacy(c.source);
    FakePlatform& platform = legacy.platform;
    legacy.refuse_removals(true);
    {
      auto first = legacy.open();
      ASSERT_TRUE(first);
      ASSERT_EQ(session_of(*first, "default"), "old-a|old-r");
      log_out(*first);
    }
    ASSERT_TRUE(legacy_tokens_left(platform));
    // Forces a new database while the old tokens can still be read, the state in which an import
    // that looked only at the new database would take them again.
    std::filesystem::remove(legacy.dir.path() / "key");

    {
      auto recreated = legacy.open();
      ASSERT_TRUE(recreated);
      ASSERT_TRUE(recreated->legacy());
      EXPECT_EQ(stored_uuid(*recreated), kUuid);
      // The import ran, as the uuid shows, yet left the tokens alone: they are still in their
      // store (checked below) but neither in the session table nor offered through
      // `take_legacy_tokens`.
      EXPECT_EQ(session_of(*recreated, "default"), std::nullopt);
      EXPECT_FALSE(take_legacy_tokens(*recreated, "default"));
    }
    EXPECT_TRUE(legacy_tokens_left(platform));

    legacy.refuse_removals(false);
    auto restarted = legacy.open();
    ASSERT_TRUE(restarted);
    EXPECT_FALSE(legacy_tokens_left(platform));
    EXPECT_EQ(session_of(*restarted, "default"), std::nullopt);
    // Once the last token is gone this file has to go too, so a finished removal leaves nothing in
    // the folder.
    EXPECT_FALSE(std::filesystem::exists(legacy.dir.path() / "legacy-tokens-imported"));
  }
}

// A logout whose row could not be deleted (a full disk) leaves a mark
// beside the database: while the row cannot be deleted the session is not
// read at later starts, and the first start that can delete it does, before
// any session is read. Other users' sessions stay.
TEST_F(OpenStorageTest, ALogoutDueIsMadeAtTheFirstStartThatCan) {
  // RAISE(ABORT) undoes the statement but leaves the connection usable, as a failed write would.
  // The trigger is part of the schema in the file, so the "full disk" lasts across restarts until
  // it is dropped; it stops deletions from `session` and no other write.
  constexpr std::string_view kFullDisk =
      "CREATE TRIGGER full_disk BEFORE DELETE ON session BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
  {
    auto first = open();
    ASSERT_TRUE(first);
    with(*first, [&](Connection& db) {
      // "u" signs out; "v" is there to show that the retries at later starts touch nobody else.
      for (std::string_view uid : {"u", "v"}) {
        save_user(db, uid, "User");
        ASSERT_TRUE(save_session(db, uid, base::Secret("a"), base::Secret("r")));
      }
      ASSERT_TRUE(db.execute_batch(kFullDisk));
      EXPECT_FALSE(first->logouts_due().delete_session(db, "u"));
    });
    EXPECT_TRUE(log.contains("ERROR manager::storage::db: delete_session\n\nCaused by:\n    database or disk is full"));
  }
  // The mark's name ends in 75, the hexadecimal ASCII code of "u". `files_in` leaves the spare
  // mark out, which is why the next line checks that one by itself.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"agent.db", "key", "logout-due.75"}));
  EXPECT_EQ(mode_of(dir.path() / kSpareMark), 0600u);
  {
    auto still_full = open();
    ASSERT_TRUE(still_full);
    with(*still_full, [&](Connection& db) {
      // This start has already tried the deletion inside `open_storage` and failed on the trigger,
      // so the logout is still due.
      EXPECT_TRUE(still_full->logouts_due().contains("u"));
      EXPECT_FALSE(still_full->logouts_due().contains("v"));
      // Dropped only after this start's own retry, so the row and the mark stay until the next
      // start: the folder still holds three files below.
      ASSERT_TRUE(db.execute_batch("DROP TRIGGER full_disk"));
    });
  }
  EXPECT_EQ(files_in(dir.path()).size(), 3u);

  // `open_storage` retries before it returns the handle, so the session is gone before a caller
  // can read one.
  auto freed = open();
  ASSERT_TRUE(freed);
  with(*freed, [&](Connection&) { EXPECT_TRUE(freed->logouts_due().empty()); });
  EXPECT_EQ(session_of(*freed, "u"), std::nullopt);
  EXPECT_EQ(session_of(*freed, "v"), "a|r");
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"agent.db", "key"}));
  EXPECT_TRUE(log.contains(" INFO manager::storage::logouts_due: Deleted the session of u, whose logout was due"));
}

// A folder that takes no change at all (here, gone from its place) keeps
// neither the deletion nor its mark: the logout lasts only this run, until
// a later statement can mark it.
TEST_F(OpenStorageTest, ALogoutThatCannotBeMarkedIsNotFinalUntilALaterStatementMarksIt) {
  auto storage = open();
  ASSERT_TRUE(storage);
  // A sibling of the folder, since a folder cannot be renamed to a place inside itself.
  const auto moved = dir.path().string() + ".moved";
  with(*storage, [&](Connection& db) {
    save_user(db, "u", "User");
    ASSERT_TRUE(save_session(db, "u", base::Secret("a"), base::Secret("r")));
    ASSERT_TRUE(db.execute_batch("CREATE TRIGGER full_disk BEFORE DELETE ON session BEGIN "
                                 "SELECT RAISE(ABORT, 'database or disk is full'); END"));
    // The open connection goes on working with its file after the rename, but the folder's path
    // leads nowhere, so no mark can be created there. Users and session are stored before this,
    // while the path is still good.
    std::filesystem::rename(dir.path(), moved);
    EXPECT_FALSE(storage->logouts_due().delete_session(db, "u"));
    // `contains` and `final` part here: the logout holds for this run because it is remembered in
    // memory, but it is not final, as neither the database nor the folder has kept it.
    EXPECT_TRUE(storage->logouts_due().contains("u"));
    EXPECT_FALSE(storage->logouts_due().final("u"));
    std::filesystem::rename(moved, dir.path());
    // The trigger is still in place, so this retry cannot delete the row either; what it can do
    // now is write the mark, and that alone makes the logout final. The mark in the file list
    // below confirms it.
    storage->logouts_due().retry(db);
    EXPECT_TRUE(storage->logouts_due().final("u"));
  });
  EXPECT_TRUE(log.contains("ERROR manager::storage::logouts_due: Unable to keep the logout of u due beyond this run"));
  EXPECT_TRUE(log.contains(" INFO manager::storage::logouts_due: The logout of u is final again"));
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"agent.db", "key", "logout-due.75"}));
}

// A first start that ended before its import was stored leaves a file: the
// next start imports all the same.
TEST_F(OpenStorageTest, AFirstStartEndedBeforeItsImportImportsAtTheNextStart) {
  struct Case {
    std::string name;
    bool migrated;  // ended after the schema was made, else before (an empty file)
  };
  const Case cases[] = {{"during the key derivation", false}, {"after the migrations", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyBase legacy(LegacySource::Vault);
    FakePlatform& platform = legacy.platform;
    const std::filesystem::path& case_dir = legacy.dir.path();
    const KeyPlatform key_platform{platform.protection, platform.credentials};
    const auto key = generate_database_key();
    // Saved before the database is made, as in a real start. With no key file the start would make
    // a key of its own, and a database already made with this one would be moved aside instead of
    // opened.
    ASSERT_TRUE(save_database_key(key_platform, key, case_dir));
    const auto file = case_dir / "agent.db";
    ASSERT_TRUE(platform::ensure_private_file(file));
    // `open_database` stops after the migrations and knows nothing of the import, so it leaves
    // just the state of a start that ended between the two. In the other case the file stays at
    // zero bytes and the next start builds the schema in it.
    if (c.migrated) ASSERT_TRUE(open_database(file, DatabaseKey::passphrase(key), kTestNow));

    auto storage = legacy.open();
    ASSERT_TRUE(storage);
    ASSERT_TRUE(storage->legacy());
    EXPECT_EQ(stored_uuid(*storage), kUuid);
    EXPECT_EQ(session_of(*storage, "default"), "old-a|old-r");
    EXPECT_FALSE(legacy_tokens_left(platform));
  }
}

// A database made before the import left a mark in it was imported into (or
// not) when it was made: it is never imported into again, and the tokens
// that start left behind go.
TEST_F(OpenStorageTest, ADatabaseOfAnEarlierBuildIsNotImportedAgain) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    with(*first, [](Connection& db) {
      // The import's mark is kept in `user_version`; setting it to 0 gives the state that is read
      // as `Unmarked`. The previous version's data is put in place only afterwards, so the first
      // start had nothing to import.
      ASSERT_TRUE(db.execute_batch("PRAGMA user_version = 0"));
      save_user(db, std::nullopt, "made by an earlier build");
    });
  }
  put_legacy_data(dir.path(), fakes, LegacySource::File);
  auto storage = open();
  ASSERT_TRUE(storage);
  EXPECT_FALSE(storage->legacy());
  EXPECT_EQ(stored_uuid(*storage), std::nullopt);
  EXPECT_EQ(session_of(*storage, "default"), std::nullopt);
  // The row saved above is still the only one: the database was opened as it is, not moved aside
  // and made anew.
  EXPECT_EQ(user_rows(*storage), 1);
  EXPECT_FALSE(legacy_tokens_left(fakes));
}

TEST_F(OpenStorageTest, ALostKeyFileCostsTheDatabase) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    with(*first, [](Connection& db) { save_user(db, std::nullopt, "kept in the old file"); });
  }
  std::filesystem::remove(dir.path() / "key");
  fakes.vault.put("Zelkorin", "ClientId", kUuid);
  // Drops the first start's lines, so the messages checked below can only come from the recovery.
  log.clear();

  auto storage = open();
  ASSERT_TRUE(storage);
  // There is no "key.bak": with no key file there is nothing to keep, and the database takes the
  // first backup name, attempt 0.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"agent.bak", "agent.db", "key"}));
  EXPECT_TRUE(log.contains("ERROR manager::storage::db: Unable to open database '" + db_file().string() +
                           "': Error reading db\n\nCaused by:\n    file is not a database\n"));
  EXPECT_TRUE(log.contains(" WARN manager::storage::db: Moved database '" + db_file().string() + "' aside to '" +
                           (dir.path() / "agent.bak").string() + "'"));
  ASSERT_TRUE(storage->legacy());  // the import ran again
  EXPECT_EQ(stored_uuid(*storage), kUuid);
  EXPECT_EQ(with(*storage, [](Connection& db) {
              return db.query_row("SELECT count(*) FROM user", [](const Row& r) { return r.get<std::int64_t>(0); })
                  .value();
            }),
            0);
}

TEST_F(OpenStorageTest, AnUndecryptableKeyFileIsKeptBesideTheMovedDatabase) {
  const auto secret = dir.path() / "platform" / "machine-secret";
  platform::MachineDataProtection machine(secret);
  const StoragePlatform platform{machine, fakes.credentials, fakes.vault};
  {
    auto first = open_storage(options(), platform, kTestNow);
    ASSERT_TRUE(first);
    with(*first, [](Connection& db) { save_user(db, std::nullopt, "kept in the old file"); });
  }
  const std::string old_key_text = read_text(dir.path() / "key");

  // One start with the platform folder pointing elsewhere: no machine secret.
  std::filesystem::rename(secret, dir.path() / "old-secret");
  log.clear();
  auto second = open_storage(options(), platform, kTestNow);
  ASSERT_TRUE(second);
  // Both backups have the plain name, attempt 0, since neither "key.bak" nor "agent.bak" existed.
  // "platform" is a folder and "old-secret" the file moved out of it above.
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"agent.bak", "agent.db", "key", "key.bak", "old-secret", "platform"}));
  EXPECT_EQ(read_text(dir.path() / "key.bak"), old_key_text);
  EXPECT_NE(read_text(dir.path() / "key"), old_key_text);
  EXPECT_TRUE(log.contains(" WARN manager::storage::vault: Moved key file '" + (dir.path() / "key").string() +
                           "' aside to '" + (dir.path() / "key.bak").string() + "'"));

  // With the old machine secret put back, the kept key opens the kept database.
  platform::MachineDataProtection old_machine(dir.path() / "old-secret");
  auto old_key = unprotect_database_key(old_machine, read_text(dir.path() / "key.bak"));
  ASSERT_TRUE(old_key);
  // Key, database and machine secret all come from the first start; any one of them from the
  // second would make this open fail.
  auto old_db = open_database(dir.path() / "agent.bak", DatabaseKey::passphrase(*old_key), kTestNow);
  ASSERT_TRUE(old_db) << base::Error::from(old_db.error()).diagnostic();
  EXPECT_EQ(old_db->query_row("SELECT name FROM user", [](const Row& r) { return r.get<std::string>(0); }).value(),
            "kept in the old file");
}

TEST_F(OpenStorageTest, AKeptKeyFileAndItsDatabaseShareTheirBackupName) {
  struct Case {
    std::vector<std::string> earlier;  // backups left by earlier starts
    bool stamped;                      // whether the pair gets a time stamp
  };
  // With only "agent.bak" present, "key.bak" is free, but the key still skips attempt 0 because
  // the database could not have the matching name. With only "key.bak" present, the database
  // starts at the key's attempt 1 and leaves the free "agent.bak" alone. Both ways the pair ends
  // in ".20261214T000000Z.bak".
  const Case cases[] = {
      {{}, false},
      {{"agent.bak"}, true},
      {{"key.bak"}, true},
      {{"agent.bak", "key.bak"}, true},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    ASSERT_TRUE(open_storage({case_dir.path(), true, true}, fakes_platform(), kTestNow));
    for (const auto& name : c.earlier) write_text(case_dir.path() / name, "earlier " + name);
    // Replaces the key of a working installation, so the start has a key file that gives no key
    // and a database that the new key cannot read: both have to be moved.
    write_text(case_dir.path() / "key", "not a key file");

    ASSERT_TRUE(open_storage({case_dir.path(), true, true}, fakes_platform(), kTestNow));
    for (const auto& name : c.earlier) EXPECT_EQ(read_text(case_dir.path() / name), "earlier " + name);
    std::vector<std::string> kept_keys;
    std::vector<std::string> kept_databases;
    for (const auto& name : files_in(case_dir.path())) {
      if (std::find(c.earlier.begin(), c.earlier.end(), name) != c.earlier.end()) continue;
      // Cuts off "key" here and "agent" below, leaving ".bak" or the time stamp with ".bak", so
      // that the two lists can be compared directly. The live "key" has no dot after it and
      // "agent.db" no ".bak", so neither is counted.
      if (name.starts_with("key.")) kept_keys.push_back(name.substr(3));
      if (name.starts_with("agent.") && name.ends_with(".bak")) kept_databases.push_back(name.substr(5));
    }
    ASSERT_EQ(kept_keys.size(), 1u) << c.earlier.size();
    EXPECT_EQ(kept_keys, kept_databases);
    EXPECT_EQ(kept_keys[0] != ".bak", c.stamped) << kept_keys[0];
    EXPECT_EQ(read_text(case_dir.path() / ("key" + kept_keys[0])), "not a key file");
  }
}

// The open's own time names the backup and stamps the new database's
// migration.
TEST_F(OpenStorageTest, AnEarlierBackupIsKept) {
  // The encrypted database's backup name, which this start does not use: it must neither block a
  // name nor be changed.
  write_text(dir.path() / "agent.bak", "earlier backup");
  write_text(dir.path() / "unencrypted-agent.bak", "earlier plain backup");
  write_text(dir.path() / "unencrypted-agent.db", std::string(4096, 'x'));
  // `kTestNow` is midnight UTC, so this is 05:51:12.005. The backup name drops the fraction
  // (055112Z) while the migration's stamp keeps it (12.005000000), and one value shows both.
  const auto now = kTestNow + std::chrono::hours(5) + std::chrono::minutes(51) + std::chrono::milliseconds(12005);
  auto storage = open_storage(options(false), fakes_platform(), now);
  ASSERT_TRUE(storage);
  EXPECT_EQ(read_text(dir.path() / "unencrypted-agent.bak"), "earlier plain backup");
  EXPECT_EQ(read_text(dir.path() / "agent.bak"), "earlier backup");
  const std::string stamped = "unencrypted-agent.20261214T055112Z.bak";
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"agent.bak", stamped, "unencrypted-agent.bak", "unencrypted-agent.db"}));
  EXPECT_EQ(read_text(dir.path() / stamped), std::string(4096, 'x'));
  EXPECT_TRUE(log.contains("aside to '" + (dir.path() / stamped).string() + "'"));
  EXPECT_EQ(with(*storage,
                 [](Connection& db) {
                   return db.query_row("SELECT applied_on FROM schema_history",
                                       [](const Row& row) { return row.get<std::string>(0); });
                 })
                .value_or("none"),
            "2026-12-14T05:51:12.005000000Z");
}

TEST_F(OpenStorageTest, WithoutEncryptionTheKeyFileIsNotTouched) {
  // Not a usable key: had the start looked at it, it would have moved it aside and written a new
  // one.
  write_text(dir.path() / "key", "sentinel");
  auto storage = open(false);
  ASSERT_TRUE(storage);
  EXPECT_EQ(read_text(dir.path() / "key"), "sentinel");
  EXPECT_TRUE(fakes.protection.calls().empty());
  // The length is given because the header ends in a zero byte, which a plain conversion from the
  // literal would drop, leaving 15 characters to compare with 16.
  EXPECT_EQ(read_text(dir.path() / "unencrypted-agent.db").substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_FALSE(std::filesystem::exists(db_file()));
}

TEST_F(OpenStorageTest, ADivergentMigrationHistoryIsRecreated) {
  {
    auto first = open(false);
    ASSERT_TRUE(first);
    with(*first, [](Connection& db) {
      // The file stays readable, so the open gets past the read and fails only in
      // `run_migrations`. That kind of failure is recovered in the same way as an unreadable file.
      ASSERT_TRUE(db.execute_batch("UPDATE schema_history SET checksum = '12345'"));
    });
  }
  log.clear();
  auto storage = open(false);
  ASSERT_TRUE(storage);
  EXPECT_TRUE(log.contains("Error reading db") == false);
  EXPECT_TRUE(log.contains(": migration error\n\nCaused by:\n    applied migration 0 differs from this program's"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "unencrypted-agent.bak"));
}

TEST_F(OpenStorageTest, AConnectionThatCannotBeOpenedIsFatal) {
  // The folder does not exist, so the file cannot be created. Encryption is off to keep the key
  // steps out of it. For this kind `open_storage` returns at once: no backup, no second open, no
  // database in memory.
  auto storage = open_storage({dir.path() / "missing", false, false}, fakes_platform(), kTestNow);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), OpenError::Kind::Connection);
  EXPECT_EQ(storage.error().message(), "unable to open db");
}

// A database file that is a link would make the agent work on whatever it
// points to: refused, and the error says why.
TEST_F(OpenStorageTest, ALinkedDatabaseIsRefusedAsALink) {
  const auto elsewhere = dir.path() / "elsewhere.db";
  // Its content is no database either: if the link were followed, the open would fail as `ReadDb`
  // and the link would be moved aside. The kind `Connection` shows that it stopped before that.
  std::ofstream(elsewhere) << "not the agent's";
  std::filesystem::create_symlink(elsewhere, db_file());
  auto storage = open();
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), OpenError::Kind::Connection);
  EXPECT_EQ(base::Error::from(storage.error()).diagnostic(),
            "unable to open db\n\nCaused by:\n    '" + db_file().string() + "' is a symbolic link");
  EXPECT_EQ(read_text(elsewhere), "not the agent's");
}

// A kill while the key file was written leaves its temporary copy, which
// holds the key: the next start removes it, and nothing else of the kind.
TEST_F(OpenStorageTest, AnUnfinishedKeyFileIsRemovedAtTheNextStart) {
  ASSERT_TRUE(open());
  std::ofstream(dir.path() / "key.tmp-Ab12Cd") << "half a key";
  // "folder" has six characters, like a real temporary suffix, so name and length match and only
  // the check for a regular file spares it. "Ab12Cd.kept" below is a regular file but eleven
  // characters long, so its length spares it.
  std::filesystem::create_directory(dir.path() / "key.tmp-folder");
  std::ofstream(dir.path() / "key.tmp-Ab12Cd.kept") << "not ours";
  log.clear();
  ASSERT_TRUE(open());
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"agent.db", "key", "key.tmp-Ab12Cd.kept", "key.tmp-folder"}));
  EXPECT_TRUE(log.contains(" WARN manager::storage::vault: Removed the unfinished key file '" +
                           (dir.path() / "key.tmp-Ab12Cd").string() + "'"));
}

// The recovery with scripted steps.
struct ScriptedSteps {
  std::vector<base::Result<void, OpenError>> opens;  // outcome per open, in order
  std::optional<OsError> rename_error;
  std::vector<std::string> calls;

  OpenSteps steps() {
    OpenSteps s;
    s.open_database = [this](const std::filesystem::path& path, const std::optional<DatabaseKey>& key,
                             std::chrono::system_clock::time_point now)
        -> base::Result<Connection, OpenError> {
      calls.push_back("open " + path.filename().string());
      // The call was recorded just above and counts itself, so the first open has index 1 and
      // reads `opens[0]`. Opens beyond the end of the list go to the real `open_database`.
      const std::size_t index = std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("open"); });
      if (index <= opens.size() && !opens[index - 1]) return base::unexpected(opens[index - 1].error());
      return open_database(path, key, now);
    };
    s.rename = [this](const std::filesystem::path& from, const std::filesystem::path& to)
        -> base::Result<void, OsError> {
      // File names without their folder, so that expected lists do not depend on the temporary
      // path. Recorded before the failure, so a refused rename shows up too.
      calls.push_back("rename " + from.filename().string() + " " + to.filename().string());
      if (rename_error) return base::unexpected(*rename_error);
      return platform::rename_no_replace(from, to);
    };
    return s;
  }
};

base::Result<void, OpenError> failing(OpenError::Kind kind, std::string cause) {
  return base::unexpected(OpenError(kind, base::Error(std::move(cause))));
}

TEST_F(OpenStorageTest, BothOpensFailingFallsBackToMemory) {
  ScriptedSteps script;
  script.opens = {failing(OpenError::Kind::ReadDb, "database is locked"),
                  failing(OpenError::Kind::ReadDb, "database is locked")};
  // Not `kAlreadyExists`, so `move_aside` gives up after one name instead of trying the next, and
  // the second open meets the same file.
  script.rename_error = OsError(32, "The process cannot access the file because it is being used by another process.");
  fakes.vault.put("Zelkorin", "ClientId", kUuid);

  auto storage = open(true, script.steps());
  ASSERT_TRUE(storage);
  EXPECT_FALSE(storage->single_user());  // whatever the configuration says
  EXPECT_FALSE(storage->legacy());        // no import into memory
  // Three calls and no more: the in-memory database is opened without going through the steps.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"open agent.db", "rename agent.db agent.bak", "open agent.db"}));
  EXPECT_EQ(with(*storage, [](Connection& db) { return get_settings(db, std::nullopt); }), default_settings());
  with(*storage, [](Connection& db) {
    save_user(db, std::nullopt, "memory");
    EXPECT_TRUE(db.query_row("SELECT name FROM user", [](const Row& r) { return r.get<std::string>(0); }));
  });

  const auto errors = log.without_time();
  std::vector<std::string> error_lines;
  std::copy_if(errors.begin(), errors.end(), std::back_inserter(error_lines),
               [](const std::string& l) { return l.starts_with("ERROR"); });
  // The complete list in order: the first open, the rename that failed without ending the
  // recovery, and the second open. The warnings logged for the missing key are filtered out above.
  EXPECT_EQ(error_lines,
            (std::vector<std::string>{
                "ERROR manager::storage::db: Unable to open database '" + db_file().string() +
                    "': Error reading db\n\nCaused by:\n    database is locked",
                "ERROR manager::storage::db: rename db\n\nCaused by:\n    The process cannot access the file because "
                "it is being used by another process. (os error 32)",
                "ERROR manager::storage::db: Unable to open or recreate db! Error reading db\n\nCaused by:\n    "
                "database is locked"}));
}

TEST_F(OpenStorageTest, AFailedMigrationIsRecoveredByTheSecondOpen) {
  ScriptedSteps script;
  // One entry, so only the first open fails, before it touches the file. The rename and the second
  // open are real, which is why the old text is found unchanged in the backup.
  script.opens = {failing(OpenError::Kind::Migration, "applied migration 0 differs from this program's")};
  write_text(db_file(), "whatever was there");
  fakes.vault.put("Zelkorin", "ClientId", kUuid);

  auto storage = open(true, script.steps());
  ASSERT_TRUE(storage);
  EXPECT_TRUE(storage->single_user());
  ASSERT_TRUE(storage->legacy());  // the recreated file gets the import
  EXPECT_EQ(read_text(dir.path() / "agent.bak"), "whatever was there");
  EXPECT_TRUE(log.contains("Error reading db") == false);
  EXPECT_TRUE(log.contains("': migration error\n\nCaused by:\n    applied migration 0 differs"));
}

TEST_F(OpenStorageTest, AFatalFailureOfTheSecondOpenIsReported) {
  ScriptedSteps script;
  // No database file was written, so the real rename between the two opens fails as well; that is
  // logged and does not keep the second open from being tried. Its `Connection` error then goes to
  // the caller and not to the fall-back in memory.
  script.opens = {failing(OpenError::Kind::ReadDb, "file is not a database"),
                  failing(OpenError::Kind::Connection, "unable to open database file")};
  auto storage = open(false, script.steps());
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), OpenError::Kind::Connection);
}

TEST_F(OpenStorageTest, AJournalMovesWithItsDatabase) {
  // A journal left by a crash belongs to the old file: beside the new one it
  // would be rolled into it.
  ScriptedSteps script;
  // The first failure is scripted so that the library does not get to the made-up journal before
  // it is moved.
  script.opens = {failing(OpenError::Kind::ReadDb, "file is not a database")};
  write_text(dir.path() / "unencrypted-agent.db", std::string(4096, 'x'));
  write_text(dir.path() / "unencrypted-agent.db-journal", std::string(512, 'j'));
  ASSERT_TRUE(open(false, script.steps()));
  // The companion's suffix is put after the backup's whole name ("unencrypted-agent.bak-journal"),
  // the name under which the library would look for it if the backup were opened.
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"unencrypted-agent.bak", "unencrypted-agent.bak-journal", "unencrypted-agent.db"}));
  EXPECT_EQ(read_text(dir.path() / "unencrypted-agent.bak-journal"), std::string(512, 'j'));
}

TEST_F(OpenStorageTest, AKeyFileThatCannotBeKeptIsNeitherReplacedNorItsDatabaseMoved) {
  ASSERT_TRUE(open());
  const std::string database = read_text(db_file());
  write_text(dir.path() / "key", "not a key file");
  ScriptedSteps script;
  script.rename_error = OsError(5, "Access is denied.");
  log.clear();

  auto storage = open(true, script.steps());
  ASSERT_TRUE(storage);
  EXPECT_FALSE(storage->single_user());  // the in-memory database
  // One rename and no open at all: the start goes to memory before it makes a new key, so the old
  // key file and its database stay together and a later start can try again.
  EXPECT_EQ(script.calls, std::vector<std::string>{"rename key key.bak"});
  EXPECT_EQ(read_text(dir.path() / "key"), "not a key file");
  EXPECT_EQ(read_text(db_file()), database);
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"agent.db", "key"}));
  EXPECT_TRUE(log.contains("ERROR manager::storage::vault: Unable to keep the key file '" +
                           (dir.path() / "key").string() + "': Access is denied. (os error 5)"));
}

// A new key that the key file cannot take is kept in the credential entry
// that a later start moves into the file: the database it made stays
// usable, with no new backup at each start.
TEST_F(OpenStorageTest, ANewKeyTheFileCannotTakeIsKeptInTheCredentialStore) {
  fakes.protection.protect_error = OsError(5, "Access is denied.");
  {
    auto first = open();
    ASSERT_TRUE(first);
    // Still true, so this run is on the file and not on the fall-back in memory, although the key
    // file could not be written.
    EXPECT_TRUE(first->single_user());
    with(*first, [](Connection& db) { save_user(db, std::nullopt, "kept across starts"); });
  }
  // The key was written here and read back before the database was made with it.
  EXPECT_TRUE(fakes.credentials.get("db_key.marrowgate-service"));
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"agent.db"});

  // Still no key file: the entry's key opens the database.
  {
    // `get_database_key` gives nothing and there is no key file, so the start takes the key from
    // the credential entry. If a key file were there, the entry would not be asked and the file
    // would be moved aside instead.
    auto second = open();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->legacy());
    EXPECT_EQ(user_rows(*second), 1);
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"agent.db"});

  // The file can be written again: the key moves into it.
  fakes.protection.protect_error.reset();
  auto third = open();
  ASSERT_TRUE(third);
  EXPECT_EQ(user_rows(*third), 1);
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"agent.db", "key"}));
  // The entry goes once the file holds the key, so a single copy remains.
  EXPECT_FALSE(fakes.credentials.get("db_key.marrowgate-service"));
  EXPECT_FALSE(log.contains("Unable to open database"));
}

// Nowhere to keep a new key: no file is made that could never be opened
// again; this run goes on a database in memory.
TEST_F(OpenStorageTest, ANewKeyThatCannotBeKeptAnywhereFallsBackToMemory) {
  fakes.protection.protect_error = OsError(5, "Access is denied.");
  // With the file refused as well, the key read back from the store cannot match, and the start
  // gives up on keeping it.
  fakes.credentials.write_error = OsError(1312, "A specified logon session does not exist.");
  auto storage = open();
  ASSERT_TRUE(storage);
  EXPECT_FALSE(storage->single_user());  // the in-memory database
  // The start turns to memory before the first open, so not even an empty "agent.db" is left for
  // the next start to stumble over.
  EXPECT_TRUE(files_in(dir.path()).empty());
  EXPECT_TRUE(log.contains("ERROR manager::storage::vault: Error saving database key: encrypting key"));
  EXPECT_TRUE(log.contains(
      "ERROR manager::storage::vault: Unable to keep the new database key anywhere, running on a database in memory"));
}

TEST(OpenDatabase, KeysThatAreNotLettersAndDigitsNeverReachTheLibrary) {
  TempDir dir;
  const auto file = dir.path() / "agent.db";
  // Spliced into the statement, the quote would end the key and the rest would run as SQL, making
  // the file "x". The key is checked before the path is touched, so "agent.db" is not created
  // either.
  auto opened = open_database(file, DatabaseKey::passphrase("abc'; ATTACH DATABASE 'x' AS y; --"), kTestNow);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), OpenError::Kind::EnterKey);
  EXPECT_EQ(base::Error::from(opened.error()).diagnostic(), "Error entering key\n\nCaused by:\n    Invalid database key");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(OpenDatabase, ARelativeNameIsNeverTakenForAUri) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process; it is put back after the inner scope has
  // closed the database and before the folder is removed.
  std::filesystem::current_path(dir.path());
  {
    // Read as a URI this would ask for a database in memory and leave no file. Made absolute, it
    // begins with "/" and is an ordinary, if odd, file name, which the check at the end looks for.
    auto db = open_database("file:agent.db?mode=memory", std::nullopt, kTestNow);
    ASSERT_TRUE(db);
    save_user(*db, std::nullopt, "on disk");
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:agent.db?mode=memory"));
}

TEST(OpenDatabase, RawKeyAndMemory) {
  TempDir dir;
  std::array<std::byte, 32> raw{};
  raw[0] = std::byte{1};
  const auto file = dir.path() / "agent.db";
  {
    auto db = open_database(file, DatabaseKey::raw(raw), kTestNow);
    ASSERT_TRUE(db);
    save_user(*db, std::nullopt, "raw");
  }
  // One byte of 32 differs. The library takes a key without checking it, so the wrong one passes
  // the key statement and shows only at the first read: the kind is `ReadDb`, not `EnterKey`.
  raw[0] = std::byte{2};
  auto wrong = open_database(file, DatabaseKey::raw(raw), kTestNow);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), OpenError::Kind::ReadDb);

  auto memory = open_memory_database(kTestNow);
  ASSERT_TRUE(memory);
  EXPECT_FALSE(memory->single_user());
  EXPECT_FALSE(memory->legacy());
}

// One open through the real passphrase path, with the library's defaults.
TEST(PassphraseKey, TheDefaultFormatAndNoKeyInTheLog) {
  TempDir dir;
  base::log::LogCapture log;
  // Real protection in place of the fake one, so the key takes the same way to the file and back
  // as on a Linux machine.
  platform::MachineDataProtection machine(dir.path() / "platform" / "machine-secret");
  FakePlatform fakes;
  const StoragePlatform platform{machine, fakes.credentials, fakes.vault};
  {
    auto storage = open_storage({dir.path(), true, false}, platform, kTestNow);
    ASSERT_TRUE(storage);
  }
  const auto key = get_database_key({machine, fakes.credentials}, dir.path());
  ASSERT_TRUE(key);
  const std::string header = read_text(dir.path() / "agent.db").substr(0, 16);
  // A plain database begins with the fixed SQLite header; an encrypted one keeps its salt in those
  // 16 bytes.
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));  // a random salt

  auto db = open_database(dir.path() / "agent.db", DatabaseKey::passphrase(*key), kTestNow);
  ASSERT_TRUE(db);
  const auto pragma = [&](const char* sql) {
    return db->query_row(sql, [](const Row& r) { return r.get<std::string>(0); }).value();
  };
  EXPECT_EQ(pragma("PRAGMA kdf_iter"), "256000");
  EXPECT_EQ(pragma("PRAGMA cipher_page_size"), "4096");
  EXPECT_EQ(pragma("PRAGMA cipher_hmac_algorithm"), "HMAC_SHA512");
  EXPECT_EQ(pragma("PRAGMA cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");

  EXPECT_TRUE(log.contains("DEBUG manager::storage::db: pragma key: Ok(\"ok\")"));
  // An expected line, not a failure: the count is an integer and is read as text. Getting a row at
  // all proves that the key fits, so `open_database` logs the outcome of the column read and does
  // not act on it.
  EXPECT_TRUE(log.contains("DEBUG manager::storage::db: row: Err(InvalidColumnType(0, \"count(*)\", Integer))"));
  // The two checks above show that debug lines are captured, so this search covers the most
  // talkative level, including the line logged right after the key statement.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(key->expose()), std::string::npos) << line;
}

}  // namespace
}  // namespace manager::storage
