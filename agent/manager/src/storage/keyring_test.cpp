/*
 * Exercises the keyring functions against a fake credential store while capturing the log. Because
 * failures reach the caller only as a missing value, the tests check the log lines as well as the
 * results. Store errors are switched on through the fake's error fields.
 */
#include "manager/src/storage/keyring.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

using platform::OsError;

// GoogleTest builds a new fixture for each test, so neither stored entries, injected errors nor
// log lines carry over.
class KeyringTest : public ::testing::Test {
 protected:
  platform::fake::FakeCredentialStore store;
  base::log::LogCapture log;
};

TEST_F(KeyringTest, ValuesAreUtf16TextUnderTheServiceTarget) {
  store_last_active_user_id(store, "S-1-5-21-1-2-3-1000 \xc3\xa9");
  auto stored = store.get("last_active_user_id.marrowgate-service");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user_name, "last_active_user_id");
  EXPECT_EQ(stored->secret, keyring_credential("x", "S-1-5-21-1-2-3-1000 \xc3\xa9").secret);
  // The two UTF-8 bytes c3 a9 are one UTF-16 unit, so the 22 bytes of input become 21 units, or 42
  // bytes.
  EXPECT_EQ(stored->secret.size(), 2 * 21u);
  EXPECT_EQ(read_last_active_user_id(store), "S-1-5-21-1-2-3-1000 \xc3\xa9");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(KeyringTest, DeletingAMissingEntryOnlyNotes) {
  // No value means delete, and the store is still empty.
  store_last_active_user_id(store, std::nullopt);
  EXPECT_EQ(log.without_time(),
            std::vector<std::string>{"DEBUG manager::storage::vault: NO entry for last_active_user_id"});
  EXPECT_EQ(read_last_active_user_id(store), std::nullopt);
  EXPECT_EQ(log.lines().size(), 1u);  // a missing entry is read silently
}

TEST_F(KeyringTest, FailuresAreLoggedAndGiveNoValue) {
  auto odd = keyring_credential("access", "abc");
  // Three characters take six bytes; with five left, the last unit is incomplete and decoding
  // fails, although the store's read succeeds.
  odd.secret.pop_back();
  store.put(odd);
  EXPECT_EQ(read_keyring_value(store, "access"), std::nullopt);

  store.read_error = OsError::of(OsError::kAccessDenied);
  EXPECT_EQ(read_keyring_value(store, "refresh"), std::nullopt);
  store.read_error.reset();

  store.write_error = OsError::of(OsError::kDiskFull);
  store_keyring_value(store, "refresh", "x");
  store.remove_error = OsError::of(OsError::kAccessDenied);
  store_keyring_value(store, "refresh", std::nullopt);

  // The empty name is refused before the store is asked, so no injected error plays a part.
  EXPECT_EQ(read_keyring_value(store, ""), std::nullopt);

  const auto lines = log.without_time();
  // Stops the test on a wrong count, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with(" WARN manager::storage::vault: Error fetching access: ")) << lines[0];
  EXPECT_EQ(lines[1], " WARN manager::storage::vault: Error fetching refresh: Access is denied. (os error 5)");
  EXPECT_EQ(lines[2],
            " WARN manager::storage::vault: Error setting refresh: There is not enough space on the disk. (os error "
            "112)");
  EXPECT_EQ(lines[3], " WARN manager::storage::vault: Error deleting refresh: Access is denied. (os error 5)");
  EXPECT_TRUE(lines[4].starts_with(" WARN manager::storage::vault: Unable to create keyring entry ")) << lines[4];
}

}  // namespace
}  // namespace manager::storage
