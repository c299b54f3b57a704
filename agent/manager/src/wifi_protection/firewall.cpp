/*
 * Switches inbound blocking on the machine in two ways: through the agent's own driver service and
 * its device, or through the system firewall's per-profile flag. The free functions do the
 * blocking work and hand back the error that ended it; `PlatformWifiProtection` runs them on the
 * blocking pool under one shared mutex and flattens a `DriverFailure` into the interface's
 * `DriverError`. Ensuring falls through to configuring, which begins by removing the old service.
 * Service handles are closed by hand, so a new early return has to close them too.
 */
#include "manager/src/wifi_protection/firewall.hpp"

#include <array>

#include "base/async/runtime.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "firewall_driver_client/device.hpp"
#include "firewall_driver_client/service_control.hpp"
#include "manager/src/device/device.hpp"

namespace manager::wifi_protection {

namespace {

namespace fdc = firewall_driver_client;

constexpr const char* kTarget = "manager::platform_impl::platform::firewall";

// The order in which the profiles are set: public, domain, private.
constexpr std::array kProfiles{platform::kFirewallProfilePublic, platform::kFirewallProfileDomain,
                               platform::kFirewallProfilePrivate};

// The context becomes the outermost message and the underlying error its cause. The code is taken
// from a Win32 error alone: a start that fails with 2 gives "start service" and 2, another kind of
// error gives 0.
base::unexpected<DriverFailure> with_context(const char* context, const fdc::DeviceInterfaceError& error) {
  const auto* win32 = error.win32();
  return base::unexpected(DriverFailure{base::Error(context, base::Error::from(error)), win32 ? win32->error : 0});
}

void remove_existing_service(platform::ServiceManager& scm) {
  auto handle = fdc::open_firewall_service(scm);
  // No service (or no manager) leaves nothing to remove.
  if (!handle) return;
  // A failed stop is logged and the delete is tried regardless, so a registered service that is
  // already stopped (error 1062) still goes away.
  if (auto stopped = fdc::stop_service(*handle); !stopped) {
    MG_LOG_TO(kTarget, base::log::Level::Warn, "Unable to stop Marrowgate firewall {}",
              base::codec::diagnostic(stopped.error()));
  }
  if (auto deleted = fdc::delete_service(*handle); !deleted) {
    MG_LOG_TO(kTarget, base::log::Level::Warn, "Unable to unload firewall {}",
              base::codec::diagnostic(deleted.error()));
  }
  // Windows keeps a deleted service registered until its last handle is closed; held any longer,
  // this one would make the creation that follows fail as marked for deletion.
  fdc::close_service_handle(std::move(*handle));
}

}  // namespace

base::Result<void, DriverFailure> configure_firewall_driver(const FirewallPlatform& platform, bool protect) {
  MG_LOG_TO(kTarget, base::log::Level::Debug, "Opening handle to firewall...");
  remove_existing_service(*platform.scm);
  if (!protect) return {};

  auto executable = platform.executable_path();
  if (!executable) return base::unexpected(DriverFailure{executable.error(), 0});
  const auto driver_path = executable->parent_path() / fdc::kDriverFileName;

  auto service = fdc::create_firewall_service(*platform.scm, driver_path.string());
  if (!service) return with_context("service handle", service.error());
  if (auto started = fdc::start_service(*service); !started) {
    fdc::close_service_handle(std::move(*service));
    return with_context("start service", started.error());
  }
  auto device = fdc::open_firewall_device(*platform.devices);
  if (!device) {
    fdc::close_service_handle(std::move(*service));
    return base::unexpected(DriverFailure{base::Error::from(device.error()), 0});
  }
  // The result is kept until the device and the service handle are released, so success and
  // failure share one clean-up.
  auto sent = fdc::send_firewall_request(**device, fdc::BlockInboundRequest{true});
  device->reset();
  fdc::close_service_handle(std::move(*service));
  if (!sent) return base::unexpected(DriverFailure{base::Error("writing message", base::Error::from(sent.error())), 0});
  return {};
}

base::Result<bool, DriverFailure> ensure_firewall_driver(const FirewallPlatform& platform, bool resend) {
  const auto state = fdc::query_firewall_service(*platform.scm);
  if (state && *state == fdc::ServiceState::Running) {
    if (!resend) return false;
    // An open or a write that fails is not reported from here: it drops to the full bring-up
    // below, whose own error is what the caller sees.
    auto device = fdc::open_firewall_device(*platform.devices);
    if (device && fdc::send_firewall_request(**device, fdc::BlockInboundRequest{true})) return false;
  }
  if (auto configured = configure_firewall_driver(platform, true); !configured) {
    return base::unexpected(std::move(configured.error()));
  }
  return true;
}

base::Result<void> set_windows_firewall_block_inbound(const FirewallPlatform& platform, bool block) {
  if (auto com = device::init_com_security(*platform.com); !com) {
    return base::fail("Unable to initialize COM", com.error());
  }
  auto policy = platform.system_firewall->create_policy();
  if (!policy) return base::fail(policy.error().message());
  for (const auto profile : kProfiles) {
    // Profiles already set are not rolled back: when the second fails, the first keeps the new
    // value and the third its old one.
    if (auto set = (*policy)->put_block_all_inbound_traffic(profile, block); !set) {
      return base::fail(set.error().message());
    }
  }
  return {};
}

base::async::Awaitable<base::Result<void, WifiProtection::DriverError>>
PlatformWifiProtection::configure_firewall_driver(bool protect) {
  // The work captures copies of the clients and of the mutex's shared pointer, not `this`, and the
  // lock spans the whole remove, create, start and write sequence, so two switches cannot
  // interleave.
  FirewallPlatform platform = platform_;
  std::shared_ptr<std::mutex> turn = turn_;
  auto result = co_await base::async::spawn_blocking([platform, turn, protect] {
    std::lock_guard lock(*turn);
    return wifi_protection::configure_firewall_driver(platform, protect);
  });
  if (result) co_return base::Result<void, DriverError>{};
  co_return base::unexpected(DriverError{result.error().message(), result.error().os_code});
}

base::async::Awaitable<base::Result<bool, WifiProtection::DriverError>>
PlatformWifiProtection::ensure_firewall_driver(bool resend) {
  FirewallPlatform platform = platform_;
  std::shared_ptr<std::mutex> turn = turn_;
  auto result = co_await base::async::spawn_blocking([platform, turn, resend] {
    std::lock_guard lock(*turn);
    return wifi_protection::ensure_firewall_driver(platform, resend);
  });
  if (result) co_return *result;
  co_return base::unexpected(DriverError{result.error().message(), result.error().os_code});
}

base::async::Awaitable<base::Result<void>> PlatformWifiProtection::set_system_firewall_block_inbound(bool block) {
  FirewallPlatform platform = platform_;
  std::shared_ptr<std::mutex> turn = turn_;
  co_return co_await base::async::spawn_blocking([platform, turn, block] {
    std::lock_guard lock(*turn);
    return set_windows_firewall_block_inbound(platform, block);
  });
}

}  // namespace manager::wifi_protection
