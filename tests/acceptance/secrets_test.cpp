// The artefact check every acceptance test ends with: it must find a
// planted secret wherever it lands, and leave the protected stores alone.

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "support/process.hpp"
#include "support/sanitizer.hpp"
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

namespace {

class ArtefactsTest : public acceptance::AcceptanceTest {};

// The agent writes what a tray asks it to log into its log, and the log
// into the diagnostics package: a value planted that way must be found in
// both, the package unpacked.
TEST_F(ArtefactsTest, APlantedValueIsFoundInTheLogAndInsideTheDiagnosticsPackage) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  const std::string planted = "planted-7Qx2Lm9Vr4";
  ASSERT_TRUE(tray->send(ipc::msg::DebugLog{planted}));
  ASSERT_TRUE(world().wait_for_log(planted));
  ASSERT_TRUE(tray->send(ipc::msg::UploadDiagnosticPackage{}));
  ASSERT_TRUE(tests::support::wait_until(
      [&] { return !world().service().requests_to(fake_mg::paths::kUpload).empty(); }, acceptance::kPatience))
      << "no package uploaded";

  Secrets secrets;
  secrets.add("planted value", planted);
  bool in_log = false;
  bool in_package = false;
  for (const auto& finding : world().find_in_artefacts(secrets)) {
    const std::string path = finding.file.string();
    in_log = in_log || finding.file.filename().string().starts_with("agent.log.");
    in_package = in_package || (path.find("/received/upload-") != std::string::npos &&
                                path.find(".unpacked/") != std::string::npos);
  }
  EXPECT_TRUE(in_log);
  EXPECT_TRUE(in_package);
}

// Whoever can read the agent's memory later (a core dump, a crash report,
// memory swapped out) must not find the password or the one-time code of a
// login that is over: not in the HTTP request that carried them, nor in the
// pipe frame that brought them.
TEST_F(ArtefactsTest, AfterALoginTheAgentsMemoryHoldsNeitherThePasswordNorTheCode) {
  if (tests::support::kAddressSanitizer) GTEST_SKIP() << "a core dump of an AddressSanitizer process takes minutes";
  ASSERT_NO_FATAL_FAILURE(start_world({.mfa = true, .extra_toml = "connect_immediately = false\n"}));
  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password(), world().mfa_code()));
  // A round trip after the login: the requests before it are handled.
  ASSERT_TRUE(tray->ask<ipc::msg::AzClientId>(ipc::msg::FetchAzClientId{}));
  const pid_t agent = world().harness().agent_pid();
  ASSERT_GT(agent, 0);

  tests::support::TempDir dumps("mg-core");
  const std::string prefix = (dumps.path() / "agent").string();
  const auto dumped = tests::support::try_sh({"gcore", "-o", prefix, std::to_string(agent)});
  const std::filesystem::path core = prefix + "." + std::to_string(agent);
  ASSERT_TRUE(std::filesystem::exists(core)) << "gcore: " << dumped.err;

  Secrets secrets;
  secrets.add("password", world().password());
  secrets.add("one-time code", world().mfa_code());
  std::vector<std::string> found;
  for (const auto& finding : secrets.scan(dumps.path())) found.push_back(finding.what);
  EXPECT_THAT(found, ::testing::IsEmpty()) << "in the agent's memory after the login";
}

}  // namespace
