#include "manager/src/machine/machine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "manager/src/platform/linux/test_support.hpp"

namespace manager::machine {
namespace {

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Points the platform folder at a private one for the test's life.
class PlatformFolderEnv {
 public:
  explicit PlatformFolderEnv(const std::filesystem::path& dir) {
    for (const char* name : {"MARROWGATE_PLATFORM_DIR", "MARROWGATE_BASE_DIR"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("MARROWGATE_PLATFORM_DIR", dir.c_str(), 1);
    ::setenv("MARROWGATE_BASE_DIR", dir.parent_path().c_str(), 1);
  }
  ~PlatformFolderEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  PlatformFolderEnv(const PlatformFolderEnv&) = delete;
  PlatformFolderEnv& operator=(const PlatformFolderEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The running agent's tenancies measure the device, read the machine's
// facts and build diagnostics from the platform folder's stand-ins and the
// machine itself, not from nothing.
TEST(MachineTenancyDeps, DeviceServicesReadTheMachinesSources) {
  platform::testing::TempDir temp;
  const std::filesystem::path platform_dir = temp.path() / "platform";
  std::filesystem::create_directory(platform_dir);
  std::filesystem::permissions(platform_dir, std::filesystem::perms::owner_all);
  write_text(platform_dir / "registry.json",
             R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme": {"Enabled": {"type": "REG_DWORD", "number": 1}}})");
  write_text(platform_dir / "wmi.json",
             R"({"ROOT\\CIMV2": {"SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem": )"
             R"([{"Manufacturer": "Acme", "Model": "Anvil", "Name": "host"}]}})");
  const std::string present = (temp.path() / "present").string();
  write_text(present, "x");
  const PlatformFolderEnv env(platform_dir);

  base::async::ManualClock clock;
  base::async::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  const tenancies::TenancyDeps deps = tenancy_deps(runtime.executor(), clock);
  ASSERT_TRUE(deps.collect_posture);
  ASSERT_TRUE(deps.posture_loop);
  ASSERT_TRUE(deps.machine_facts);
  // A route handle needs no privilege: only reads of the routing table.
  ASSERT_TRUE(deps.build_diagnostics);

  data_model::DevicePosturePolicy policy;
  policy.file_requirements = {present, (temp.path() / "missing").string()};
  policy.registry_key_requirements = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled"};
  policy.process_requirements = {"any"};
  const data_model::Posture posture = runtime.block_on(deps.collect_posture(policy));
  EXPECT_EQ(posture.files, std::vector<std::string>{present});
  EXPECT_EQ(posture.registry,
            (std::map<std::string, std::string>{{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled", "0x0000000000000001"}}));
  // This test's own process is among the running ones, its binary unsigned.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool found_self = false;
  for (const data_model::ProcessModel& process : posture.processes) {
    if (process.binary_path != self) continue;
    found_self = true;
    EXPECT_EQ(process.publisher, "");
    EXPECT_EQ(process.hash, "");
  }
  EXPECT_TRUE(found_self);

  const tenancies::MachineFacts facts = runtime.block_on(deps.machine_facts());
  EXPECT_EQ(facts.device.manufacturer, "Acme");
  EXPECT_EQ(facts.device.model, "Anvil");
}

}  // namespace
}  // namespace manager::machine
