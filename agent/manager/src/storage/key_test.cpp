/*
 * Checks the rules for valid keys, the key file's format and permissions, the move from the
 * credential store and the log line for each kind of failure. The tests share a fixture with a
 * temporary directory, a fake platform whose calls can be made to fail, and a log capture. A
 * typical test arranges the file or the entry, calls get_database_key or save_database_key, then
 * compares the result, the log and what is left in the store. The last one replaces the fake
 * protection with the machine's own implementation.
 */
#include "manager/src/storage/key.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/codec/fake_random.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/linux/machine_data_protection.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

using platform::OsError;

class KeyTest : public ::testing::Test {
 protected:
  // KeyPlatform holds references, so the result is valid only as long as the fixture's fakes.
  KeyPlatform key_platform() { return {fakes.protection, fakes.credentials}; }
  std::filesystem::path key_file() const { return dir.path() / "key"; }

  TempDir dir;
  FakePlatform fakes;
  base::log::LogCapture log;
};

TEST(DatabaseKey, GeneratedKeysAreFourteenLettersAndDigits) {
  // The fake source stands in for the system's random numbers, so the 50 keys do not depend on
  // them.
  base::codec::FakeRandom random(7);
  for (int i = 0; i < 50; ++i) {
    const std::string key = generate_database_key(random).expose();
    EXPECT_EQ(key.size(), 14u);
    EXPECT_TRUE(is_valid_database_key(key)) << key;
  }
  // These two come from the system source. With 62 possible characters in 14 places, an accidental
  // match is practically impossible.
  EXPECT_NE(generate_database_key(), generate_database_key());
}

TEST(DatabaseKey, OnlyLettersAndDigitsOfSaneLengthAreKeys) {
  // 8 letters and 6 digits make 14, the shortest length allowed; 64 is the longest.
  EXPECT_TRUE(is_valid_database_key("Abcdefgh123456"));
  EXPECT_TRUE(is_valid_database_key(std::string(64, 'z')));
  EXPECT_FALSE(is_valid_database_key(std::string(65, 'z')));
  EXPECT_FALSE(is_valid_database_key("Abcdefgh12345"));
  // 13 good characters and a quote: the length of 14 is right, so the quote alone is the reason
  // for refusal.
  EXPECT_FALSE(is_valid_database_key("Abcdefgh12345'"));
  EXPECT_FALSE(is_valid_database_key("x'; ATTACH 'y"));
  // The two bytes of one accented letter bring the length to 15, within the limits, so this fails
  // on the character check.
  EXPECT_FALSE(is_valid_database_key("Abcdefgh12345\xc3\xa9"));
}

TEST_F(KeyTest, FirstStartHasNoKeyAndSavingWritesOneBase64Line) {
  // The file is missing, the store has no entry, and the second attempt to open the file gives the
  // warning. The first attempt is silent, hence one line.
  EXPECT_EQ(get_database_key(key_platform(), dir.path()), std::nullopt);
  EXPECT_EQ(log.without_time(), std::vector<std::string>{
                                    " WARN manager::storage::vault: Error opening key The system cannot find the "
                                    "file specified. (os error 2)"});
  EXPECT_EQ(fakes.credentials.calls(), std::vector<std::string>{"read db_key.marrowgate-service"});

  log.clear();
  ASSERT_TRUE(save_database_key(key_platform(), "Abcdefgh123456", dir.path()));
  const std::string text = read_text(key_file());
  EXPECT_FALSE(text.empty());
  // The alphabet contains neither "=" nor a line ending, so this also proves that there is no
  // padding and only one line.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // Read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(get_database_key(key_platform(), dir.path()), "Abcdefgh123456");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(KeyTest, KeyFromAnEarlierVersionMovesIntoTheFile) {
  fakes.credentials.put(keyring_credential("db_key", "Moved0Key12345"));
  EXPECT_EQ(get_database_key(key_platform(), dir.path()), "Moved0Key12345");
  EXPECT_FALSE(fakes.credentials.get("db_key.marrowgate-service"));
  // Decrypts the file directly, so the key is proven to be on disk and not just returned from the
  // entry.
  EXPECT_EQ(unprotect_database_key(fakes.protection, read_text(key_file())).value(), "Moved0Key12345");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(KeyTest, AMovedKeyWhoseEntryCannotBeDeletedIsStillUsed) {
  fakes.credentials.put(keyring_credential("db_key", "Moved0Key12345"));
  // The removal is the last step of the move, so by then the file is written and verified; the
  // failure costs a warning, not the key.
  fakes.credentials.remove_error = OsError::of(OsError::kAccessDenied);
  EXPECT_EQ(get_database_key(key_platform(), dir.path()), "Moved0Key12345");
  EXPECT_EQ(log.without_time(), std::vector<std::string>{
                                    " WARN manager::storage::vault: Error deleting db_key: Access is denied. (os "
                                    "error 5)"});
}

TEST_F(KeyTest, TheEntryStaysWhenTheKeyFileCannotBeWritten) {
  fakes.credentials.put(keyring_credential("db_key", "Moved0Key12345"));
  // Protection fails before anything is written, so the entry must remain as the only copy. The
  // log shows the failed save first, then the file that is still missing.
  fakes.protection.protect_error = OsError::of(OsError::kInvalidParameter);
  EXPECT_EQ(get_database_key(key_platform(), dir.path()), std::nullopt);
  EXPECT_TRUE(fakes.credentials.get("db_key.marrowgate-service"));
  EXPECT_EQ(log.without_time(),
            (std::vector<std::string>{
                "ERROR manager::storage::vault: Error saving database key: encrypting key",
                " WARN manager::storage::vault: Error opening key The system cannot find the file specified. (os "
                "error 2)"}));
}

TEST_F(KeyTest, AnEntryThatIsNoValidKeyIsNeitherMovedNorDeleted) {
  // Quotes, spaces and a semicolon make this no valid key, so the move stops before it saves
  // anything.
  fakes.credentials.put(keyring_credential("db_key", "x'; DETACH 'y"));
  EXPECT_EQ(get_database_key(key_platform(), dir.path()), std::nullopt);
  EXPECT_TRUE(fakes.credentials.get("db_key.marrowgate-service"));
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(KeyTest, KeyFilesThatDoNotDecryptGiveNoKey) {
  // The explicit lengths leave out the literal's terminating null, which would otherwise become
  // part of the protected bytes.
  const std::string good = protect_database_key(fakes.protection, std::as_bytes(std::span("Abcdefgh123456", 14))).value();
  const std::string bad_key = protect_database_key(fakes.protection, std::as_bytes(std::span("short'", 6))).value();
  const std::string not_utf8 = protect_database_key(fakes.protection, std::as_bytes(std::span("\xff\xfe", 2))).value();
  struct Case {
    std::string text;
    std::string logged;
  };
  // The cases stop at successive steps: the first two at Base64, "AAAA" decodes to three bytes
  // that the protection refuses, and the last two decrypt but fail the checks on the key itself.
  const Case cases[] = {
      {good + "\n",
       " WARN manager::storage::vault: Error decrypting key key file is not Base64 text\n\nCaused by:\n    "},
      {good + "==", " WARN manager::storage::vault: Error decrypting key key file is not Base64 text"},
      {"AAAA", " WARN manager::storage::vault: Error decrypting key unable to unprotect key\n\nCaused by:\n    The "
               "data is invalid. (os error 13)"},
      {bad_key, " WARN manager::storage::vault: Error decrypting key key is not 14 to 64 letters and digits"},
      {not_utf8, " WARN manager::storage::vault: Error decrypting key key is not UTF-8"},
  };
  for (const auto& c : cases) {
    log.clear();
    write_text(key_file(), c.text);
    EXPECT_EQ(get_database_key(key_platform(), dir.path()), std::nullopt) << c.text;
    // Exactly one line: a file that exists but is unusable is reported once, with no second
    // attempt.
    ASSERT_EQ(log.without_time().size(), 1u) << c.text;
    EXPECT_TRUE(log.without_time()[0].starts_with(c.logged)) << log.without_time()[0];
  }
  // Protected on another computer.
  log.clear();
  // The text is the valid one again, so the refusal set on the next line is the only cause of
  // failure.
  write_text(key_file(), good);
  fakes.protection.unprotect_error = OsError::of(OsError::kBadKeyState);
  EXPECT_EQ(get_database_key(key_platform(), dir.path()), std::nullopt);
  EXPECT_TRUE(log.contains("Error decrypting key unable to unprotect key"));
  EXPECT_TRUE(fakes.credentials.calls().empty());  // the key file exists: the store is not asked
}

TEST_F(KeyTest, AKeyFileThatCannotBeReadGivesNoKey) {
  // On Linux a directory can be opened for reading but not read, which reaches the "reading"
  // message instead of the "opening" one.
  std::filesystem::create_directory(key_file());
  EXPECT_EQ(get_database_key(key_platform(), dir.path()), std::nullopt);
  ASSERT_EQ(log.without_time().size(), 1u);
  EXPECT_TRUE(log.without_time()[0].starts_with(" WARN manager::storage::vault: Error reading key "));
}

TEST_F(KeyTest, SaveFailuresNameTheirStep) {
  // Protection works here, but the temporary file cannot be created in a directory that does not
  // exist.
  EXPECT_FALSE(save_database_key(key_platform(), "Abcdefgh123456", dir.path() / "missing"));
  fakes.protection.protect_error = OsError::of(OsError::kInvalidParameter);
  // The directory is fine this time, so the protection error is what stops the save.
  EXPECT_FALSE(save_database_key(key_platform(), "Abcdefgh123456", dir.path()));
  EXPECT_EQ(log.without_time(),
            (std::vector<std::string>{"ERROR manager::storage::vault: Error saving database key: opening key",
                                      "ERROR manager::storage::vault: Error saving database key: encrypting key"}));
}

TEST_F(KeyTest, KeyFileWithTheMachineDataProtection) {
  platform::MachineDataProtection machine(dir.path() / "platform" / "machine-secret");
  const KeyPlatform real{machine, fakes.credentials};
  // Saving and loading share one machine secret, so the key comes back unchanged.
  ASSERT_TRUE(save_database_key(real, "Abcdefgh123456", dir.path()));
  EXPECT_EQ(get_database_key(real, dir.path()), "Abcdefgh123456");
  EXPECT_EQ(read_text(key_file()).find('='), std::string::npos);

  // Another machine secret: the file does not decrypt.
  platform::MachineDataProtection other(dir.path() / "elsewhere" / "machine-secret");
  const KeyPlatform elsewhere{other, fakes.credentials};
  // The file is untouched since the successful read above; only the secret differs, which ties the
  // key file to the machine that wrote it.
  EXPECT_EQ(get_database_key(elsewhere, dir.path()), std::nullopt);
}

}  // namespace
}  // namespace manager::storage
