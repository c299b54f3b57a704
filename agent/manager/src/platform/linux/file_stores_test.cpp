/*
 * Runs the file-backed credential store, the legacy vault and the private-file helpers against
 * real files in a temporary folder. Each test builds its own TempDir, acts through the class or
 * function under test, then checks the returned value or error code and what is left on disk:
 * names, contents and permission bits. The tests share no state, so they can run in any order. The
 * cases lean on failures as much as on successes, since callers tell them apart by OsError code
 * and by the `opened` flag.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "manager/src/platform/linux/entry_names.hpp"
#include "manager/src/platform/linux/file_credential_store.hpp"
#include "manager/src/platform/linux/file_legacy_vault.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {
namespace {

using testing::bytes;
using testing::mode_of;
using testing::TempDir;

// Lists folders as well as files, with paths relative to `dir`. Directory iteration has no fixed
// order, so the names are sorted before they are compared. Comparing the whole list also catches
// leftovers such as a temporary file.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(entry.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EntryFileName, EveryNameStaysOneFileInItsFolder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
  };
  // Only a leading dot is encoded, which is enough to break "." and ".."; later dots stay, because
  // every slash becomes %2F and no path step survives. A percent sign is encoded too, so "%2E" as
  // a name cannot collide with an encoded dot. Bytes outside ASCII are encoded one by one, and the
  // name with a zero byte needs its explicit length or the literal would end after "a".
  const Case cases[] = {
      {"db_key.marrowgate-service", "db_key.marrowgate-service"},
      {"ClientId", "ClientId"},
      {".", "%2E"},
      {"..", "%2E."},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
      {".hidden", "%2Ehidden"},
      {std::string_view("a\0b", 3), "a%00b"},
      {"a b%", "a%20b%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_file_name(c.name), c.file) << c.name;
  // Each slash grows to three characters, so 85 of them give 85 * 3 = 255, the longest file name
  // Linux allows; one more slash must give no name at all.
  EXPECT_EQ(entry_file_name(std::string(85, '/')).value().size(), 255u);
  EXPECT_EQ(entry_file_name(std::string(86, '/')), std::nullopt);  // 258 characters encoded
}

TEST(FileCredentialStore, WritesOwnerOnlyFilesAndReportsMissingEntries) {
  TempDir dir;
  const auto folder = dir.path() / "platform" / "credentials";
  FileCredentialStore store(folder);

  auto missing = store.read("db_key.marrowgate-service");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, OsError::kNotFound);

  ASSERT_TRUE(store.write({"db_key.marrowgate-service", "db_key", "comment", bytes("v1")}));
  // The second write goes to an existing entry and must replace it; the listing below then shows
  // one file and no temporary one.
  ASSERT_TRUE(store.write({"db_key.marrowgate-service", "db_key", "comment", bytes("value 2")}));
  EXPECT_EQ(store.read("db_key.marrowgate-service").value(), bytes("value 2"));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "db_key.marrowgate-service"), 0600u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"db_key.marrowgate-service"});

  ASSERT_TRUE(store.remove("db_key.marrowgate-service"));
  // Removing twice tells a real removal from a call that succeeds regardless.
  auto gone = store.remove("db_key.marrowgate-service");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, OsError::kNotFound);

  // An empty target has no file name (see the last case of the table above), so the write is
  // refused as a bad parameter.
  auto empty = store.write({"", "", "", bytes("x")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, OsError::kInvalidParameter);
}

TEST(FileCredentialStore, HostileTargetNamesStayInsideTheFolder) {
  TempDir dir;
  const auto folder = dir.path() / "credentials";
  FileCredentialStore store(folder);
  ASSERT_TRUE(store.write({"../outside", "u", "", bytes("x")}));
  ASSERT_TRUE(store.write({"..", "u", "", bytes("y")}));
  // The listing starts one level above the store's folder, where an unencoded "../outside" would
  // have landed.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"credentials", "credentials/%2E.",
                                                            "credentials/%2E.%2Foutside"}));
  EXPECT_EQ(store.read("../outside").value(), bytes("x"));
}

// The vault keeps one folder per resource and one file per user name, whose content is the
// password. An absent entry is kElementNotFound here, while the credential store says kNotFound.
TEST(FileLegacyVault, ReadsSeededCredentialsAndRemovesThem) {
  TempDir dir;
  const auto folder = dir.path() / "vault";
  FileLegacyVault vault(folder);
  ASSERT_TRUE(vault.open());

  auto missing = vault.retrieve("Zelkorin", "ClientId");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, OsError::kElementNotFound);

  std::filesystem::create_directories(folder / "Zelkorin");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the vault reads it.
  std::ofstream(folder / "Zelkorin" / "ClientId") << "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  auto found = vault.retrieve("Zelkorin", "ClientId");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->password, bytes("1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
  EXPECT_EQ(found->user_name, "ClientId");

  ASSERT_TRUE(vault.remove("Zelkorin", "ClientId"));
  EXPECT_FALSE(std::filesystem::exists(folder / "Zelkorin" / "ClientId"));
  auto again = vault.remove("Zelkorin", "ClientId");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, OsError::kElementNotFound);

  // A name made to climb out of the folder is answered like any absent entry.
  auto hostile = vault.retrieve("..", "../../x");
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().code, OsError::kElementNotFound);
}

TEST(PrivateFiles, ReplaceLeavesOnlyTheNewOwnerOnlyFile) {
  TempDir dir;
  const auto file = dir.path() / "key";
  // The old file is longer and readable by others, so leftover bytes or the old mode would show if
  // the replacement kept either.
  std::ofstream(file) << "a much longer old content than the new one";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(replace_file_private(file, bytes("new")));
  EXPECT_EQ(read_whole_file(file).value(), bytes("new"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});

  auto no_dir = replace_file_private(dir.path() / "missing" / "key", bytes("x"));
  ASSERT_FALSE(no_dir);
  // `opened` is false when the failure came before there was a file to work on, here because the
  // parent folder is absent.
  EXPECT_FALSE(no_dir.error().opened);
  EXPECT_EQ(no_dir.error().error.code, OsError::kFileNotFound);
}

TEST(PrivateFiles, ReadTellsOpeningFromReadingFailures) {
  TempDir dir;
  auto missing = read_whole_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().opened);
  EXPECT_EQ(missing.error().error.code, OsError::kFileNotFound);

  // Linux opens a directory for reading but fails the read itself, which makes it a simple way to
  // get an error with `opened` true.
  std::filesystem::create_directory(dir.path() / "a-directory");
  auto directory = read_whole_file(dir.path() / "a-directory");
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().opened);
}

TEST(PrivateFiles, ALinkIsNotFollowedWhenReading) {
  TempDir dir;
  std::ofstream(dir.path() / "elsewhere") << "someone else's file";
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "key");
  auto linked = read_whole_file(dir.path() / "key");
  ASSERT_FALSE(linked);
  EXPECT_FALSE(linked.error().opened);
  // The link's target exists and is readable, so only the refusal to follow the link can cause
  // this error.
  EXPECT_EQ(linked.error().error.code, OsError::kAccessDenied);
}

TEST(PrivateFiles, EnsurePrivateFileAndRenameWithoutReplacing) {
  TempDir dir;
  const auto db = dir.path() / "agent.db";
  ASSERT_TRUE(ensure_private_file(db));
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(std::filesystem::file_size(db), 0u);

  // An existing file keeps its content and only has its mode tightened, from 0644 to 0600.
  std::ofstream(dir.path() / "open.db") << "data";
  ASSERT_EQ(::chmod((dir.path() / "open.db").c_str(), 0644), 0);
  ASSERT_TRUE(ensure_private_file(dir.path() / "open.db"));
  EXPECT_EQ(mode_of(dir.path() / "open.db"), 0600u);
  EXPECT_EQ(read_whole_file(dir.path() / "open.db").value(), bytes("data"));

  auto refused = rename_no_replace(dir.path() / "open.db", db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, OsError::kAlreadyExists);
  // The same source is renamed again, which also shows that the refused attempt left it in place.
  ASSERT_TRUE(rename_no_replace(dir.path() / "open.db", dir.path() / "agent.bak"));
  EXPECT_EQ(read_whole_file(dir.path() / "agent.bak").value(), bytes("data"));

  ASSERT_TRUE(ensure_private_directory(dir.path() / "a" / "b"));
  // The parent created along the way is owner-only too, not just the folder asked for.
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
}

// A folder found again in a shared place is removed only when nobody else
// can have put anything in it.
TEST(PrivateFiles, OnlyAPrivateDirectoryIsRemoved) {
  TempDir dir;
  ASSERT_TRUE(ensure_private_directory(dir.path() / "own" / "inner"));
  std::ofstream(dir.path() / "own" / "inner" / "installer.msi") << "payload";
  ASSERT_TRUE(remove_private_directory(dir.path() / "own"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "own"));
  EXPECT_TRUE(remove_private_directory(dir.path() / "own"));  // gone already

  std::filesystem::create_directory(dir.path() / "open");
  // Set explicitly, as the mode given at creation depends on the umask. Nobody else can write to a
  // 0755 folder, yet it is refused as well.
  ASSERT_EQ(::chmod((dir.path() / "open").c_str(), 0755), 0);
  std::filesystem::create_directory(dir.path() / "target");
  std::ofstream(dir.path() / "target" / "kept") << "someone else's";
  std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "link");
  for (const char* name : {"open", "link"}) {
    auto refused = remove_private_directory(dir.path() / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, OsError::kAccessDenied) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "open"));
  // The link is refused without touching what it points to.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "target" / "kept"));
}

}  // namespace
}  // namespace manager::platform
