// The agent's executable over in-process fake tunnels, with one tenancy made
// at start and the server channel's agent configuration handled by an
// updater whose pinned installer signer and trust anchors come from files
// the test names (a shipped agent takes them from its build). The adapters,
// the updater and its download, signature check, tray stop and installer
// run are the agent's own code.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/lib.hpp"
#include "manager/src/machine/manager_deps.hpp"
#include "manager/src/platform/service_manager.hpp"
#include "manager/src/tenancies/fake_deps.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/wireguard/fake_tunnel.hpp"
#include "service/program.hpp"

namespace {

namespace tenancies = manager::tenancies;
namespace updates = manager::updates;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string file_text(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The build's settings with the test's pins, download trust, folders,
// installer and tray name (unique per test, so no other process on the machine is taken
// for the tray).
updates::UpdateSettings test_update_settings() {
  updates::UpdateSettings settings = updates::build_update_settings();
  settings.signer_sha256 = file_text(env_or_empty("MG_TEST_UPDATE_SIGNER_FILE"));
  while (!settings.signer_sha256.empty() &&
         (settings.signer_sha256.back() == '\n' || settings.signer_sha256.back() == '\r')) {
    settings.signer_sha256.pop_back();
  }
  settings.trust_anchors_pem = file_text(env_or_empty("MG_TEST_UPDATE_ANCHORS_FILE"));
  if (const auto ca = env_or_empty("SSL_CERT_FILE"); !ca.empty()) settings.download_ca_file = ca;
  if (const auto dir = env_or_empty("MG_TEST_UPDATE_TEMP_DIR"); !dir.empty()) settings.temp_dir = dir;
  if (const auto tray = env_or_empty("MG_TEST_TRAY_PREFIX"); !tray.empty()) settings.tray_name_prefix = tray;
  if (const auto installer = env_or_empty("MG_TEST_UPDATE_INSTALLER"); !installer.empty()) {
    settings.installer_program = installer;
  }
  return settings;
}

// Adds the one tenancy the agent configuration is applied for.
class OneTenancy final : public manager::adapters::Adapter {
 public:
  explicit OneTenancy(const manager::adapters::AdapterContext& context) : collection_(*context.tenancies) {}

  base::async::Awaitable<base::Result<void>> init() override {
    auto handle = co_await tenancies::tenancy_collection_add_user(collection_, std::nullopt);
    if (!handle) co_return base::fail("no tenancy", handle.error());
    co_return base::Result<void>{};
  }
  base::async::Awaitable<base::Result<void>> shutdown() override { co_return base::Result<void>{}; }
  base::async::Awaitable<void> stop(base::async::Deadline) override { co_return; }

 private:
  tenancies::TenancyCollection collection_;
};

// The tenancy first, then the agent's own adapters with the test's pins.
std::vector<std::unique_ptr<manager::adapters::Adapter>> test_adapters(manager::adapters::AdapterContext& context) {
  std::vector<std::unique_ptr<manager::adapters::Adapter>> built;
  built.push_back(std::make_unique<OneTenancy>(context));
  for (auto& adapter : manager::machine::adapters_with_update_settings(context, test_update_settings())) {
    built.push_back(std::move(adapter));
  }
  return built;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto scm = manager::platform::make_service_manager();
  return service::program_main(args, *scm, [](manager::RuntimeConfig config, manager::ShutdownReceiver& stop,
                                              base::async::Clock& clock) {
    auto probes = std::make_shared<manager::conn_probe::ProbeSettings>();
    probes->probe_task = false;
    config.probe_settings = probes;
    manager::ManagerDeps deps = manager::machine::default_manager_deps(clock);
    // Fake tunnels leave nothing on the machine for a later start to remove.
    deps.clean_after_earlier_run = {};
    deps.build_adapters = test_adapters;
    deps.tenancy_deps = [](const base::async::Executor& executor, base::async::Clock& clock) {
      [[clang::no_destroy]] static manager::wireguard::fake::FakeTunnelFactory tunnels;
      return manager::tenancies::testing::fake_tenancy_deps(executor, clock, tunnels.factory());
    };
    return manager::run_manager(std::move(config), stop, std::move(deps));
  });
}
