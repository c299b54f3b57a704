// The artefact check every acceptance test ends with: it must find a
// planted secret wherever it lands, and leave the protected stores alone.

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/process.hpp"
#include "support/world.hpp"

namespace {

using acceptance::Secrets;

std::vector<std::string> found_files(const std::vector<Secrets::Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.file.filename().string() + ":" + f.what);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SecretsCheck, FindsEachPlantedSecretOutsideTheProtectedStores) {
  tests::support::TempDir dir("mg-secrets");
  const auto& root = dir.path();
  std::filesystem::create_directories(root / "base" / "logs");
  std::filesystem::create_directories(root / "base" / "storage");
  std::filesystem::create_directories(root / "received");
  std::ofstream(root / "base" / "logs" / "agent.log.2026-12-14") << "INFO login body={\"password\":\"pw-Xy7qK3mZ\"}\n";
  std::ofstream(root / "received" / "upload-0") << std::string("PK\x03\x04", 4) << "rt-refresh0123456789abcd";
  std::ofstream(root / "agent.toml") << "login_as = ['alice', 'pw-Xy7qK3mZ']\n";
  // Where secrets belong: the encrypted database and the key file.
  std::ofstream(root / "base" / "storage" / "agent.db") << "rt-refresh0123456789abcd";
  std::ofstream(root / "base" / "storage" / "key") << "pw-Xy7qK3mZ";
  // A code inside a longer number is another number; alone it is the code.
  std::ofstream(root / "clean.log") << "at 2026-12-14T16:31:05.123456789012Z pid 9123456789\n";
  std::ofstream(root / "code.log") << "code=12345678\n";

  Secrets secrets;
  secrets.add("password", "pw-Xy7qK3mZ");
  secrets.add("refresh token", "rt-refresh0123456789abcd");
  secrets.add("one-time code", "12345678");
  EXPECT_THAT(found_files(acceptance::find_secrets_in_artefacts(secrets, root)),
              ::testing::ElementsAre("agent.log.2026-12-14:password", "agent.toml:password", "code.log:one-time code",
                                     "upload-0:refresh token"));
}

TEST(SecretsCheck, RefusesValuesTooShortToGrepFor) {
  Secrets secrets;
  EXPECT_NONFATAL_FAILURE(secrets.add("code", "1234"), "too short");
  secrets.add("nothing", "");
  EXPECT_TRUE(secrets.all().empty());
}

}  // namespace
