#pragma once
// Helpers shared by the storage tests.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/utf.hpp"
#include "manager/src/platform/fake/fake_credential_store.hpp"
#include "manager/src/platform/fake/fake_data_protection.hpp"
#include "manager/src/platform/fake/fake_legacy_vault.hpp"
#include "manager/src/platform/linux/test_support.hpp"

namespace manager::storage {

// The time the tests open and migrate their databases at.
inline constexpr std::chrono::system_clock::time_point kTestNow =
    std::chrono::sys_days{std::chrono::December / 14 / 2026};

// A private temporary directory, removed with its content.
using platform::testing::TempDir;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A credential as the agent stores it: UTF-16LE text under
// "<user name>.marrowgate-service".
inline platform::GenericCredential keyring_credential(std::string_view user_name, std::string_view value) {
  auto units = base::codec::utf8_to_utf16le(value).value();
  std::vector<std::byte> secret;
  for (auto b : units) secret.push_back(static_cast<std::byte>(b));
  return {std::string(user_name) + ".marrowgate-service", std::string(user_name), "", secret};
}

// The three platform fakes the storage uses.
struct FakePlatform {
  platform::fake::FakeDataProtection protection;
  platform::fake::FakeCredentialStore credentials;
  platform::fake::FakeLegacyVault vault;
};

}  // namespace manager::storage
