/*
 * Checks the data protection against real files in a temporary folder. The tests cover the round
 * trip and the modes of what it creates, the refusal of altered or foreign blobs, and the refusal
 * of a secret with loose permissions. Each test protects something first, since that call creates
 * the secret the later steps rely on.
 */
#include "manager/src/platform/linux/machine_data_protection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "manager/src/platform/linux/test_support.hpp"

namespace manager::platform {
namespace {

using testing::bytes;
using testing::mode_of;
using testing::TempDir;
using testing::text;

TEST(MachineDataProtection, RoundTripCreatesAnOwnerOnlySecret) {
  TempDir dir;
  // The "platform" folder is not created here, so the first protect has to make it as well as the
  // file.
  const auto secret = dir.path() / "platform" / "machine-secret";
  MachineDataProtection dp(secret);

  auto blob = dp.protect(bytes("Abcdefgh123456"), bytes("entropy-entropy-entr"));
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(text(*blob).substr(0, 4), "MGDP");
  EXPECT_EQ(text(*blob).find("Abcdefgh123456"), std::string::npos);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(secret.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(secret), 32u);

  auto plain = dp.unprotect(*blob, bytes("entropy-entropy-entr"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(text(*plain), "Abcdefgh123456");

  // A second protection of the same data uses a fresh nonce.
  auto again = dp.protect(bytes("Abcdefgh123456"), bytes("entropy-entropy-entr"));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);

  // Empty data and empty entropy skip both update calls, leaving a blob of header, nonce and tag.
  auto empty = dp.protect({}, {});
  ASSERT_TRUE(empty);
  auto empty_back = dp.unprotect(*empty, {});
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->empty());
}

TEST(MachineDataProtection, RefusesWhatItDidNotProtect) {
  TempDir dir;
  MachineDataProtection dp(dir.path() / "machine-secret");
  auto blob = dp.protect(bytes("secret"), bytes("right"));
  ASSERT_TRUE(blob);

  auto wrong_entropy = dp.unprotect(*blob, bytes("wrong"));
  ASSERT_FALSE(wrong_entropy);
  EXPECT_EQ(wrong_entropy.error().code, OsError::kInvalidData);

  auto flipped = *blob;
  // The blob has 5 + 12 + 6 + 16 = 39 bytes, so index 19 falls in the ciphertext at 17 to 22. The
  // header stays intact and the tag check has to catch the change.
  flipped[flipped.size() / 2] ^= std::byte{1};
  EXPECT_FALSE(dp.unprotect(flipped, bytes("right")));

  auto truncated = *blob;
  // Ten bytes keep the magic and version but fall short of the 33-byte minimum.
  truncated.resize(10);
  auto short_blob = dp.unprotect(truncated, bytes("right"));
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error().code, OsError::kInvalidData);

  // Another machine: another secret.
  MachineDataProtection other(dir.path() / "other-secret");
  // This protect creates the second secret; without it the next call would fail for a missing
  // file, not a wrong key.
  ASSERT_TRUE(other.protect(bytes("x"), {}));
  EXPECT_FALSE(other.unprotect(*blob, bytes("right")));

  // No secret at all: nothing made here can be opened, and nothing is created.
  MachineDataProtection fresh(dir.path() / "missing" / "machine-secret");
  auto none = fresh.unprotect(*blob, bytes("right"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, OsError::kBadKeyState);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(MachineDataProtection, RefusesASecretOthersCanRead) {
  TempDir dir;
  const auto secret = dir.path() / "machine-secret";
  MachineDataProtection dp(secret);
  auto blob = dp.protect(bytes("secret"), {});
  ASSERT_TRUE(blob);
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  auto refused = dp.unprotect(*blob, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, OsError::kAccessDenied);
  // Protect must fail too, and not swap the exposed secret for a new one.
  EXPECT_FALSE(dp.protect(bytes("more"), {}));
}

}  // namespace
}  // namespace manager::platform
