/*
 * Assembles what tenancies need from the real machine: the tunnel platform goes into the tunnel
 * factory, next to the executor, clock and Wi-Fi switch. When the library folder or the route
 * helper is unavailable, a warning is logged and that field keeps its default.
 */
#include "manager/src/tenancy_platform.hpp"

#include "base/log/log.hpp"
#include "manager/src/firewall.hpp"
#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/linux/file_nlm.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace manager {

namespace {
constexpr std::string_view kLogTarget = "manager";
}  // namespace

wireguard::TunnelPlatform machine_tunnel_platform(base::async::Clock& clock) {
  wireguard::TunnelPlatform out;
  // Only the address is kept, so the clock must outlive the platform and whatever uses it.
  out.clock = &clock;
  if (auto dir = platform::executable_dir()) {
    out.driver_directory = std::move(*dir);
  } else {
    MG_WARN("Unable to locate the tunnel library: {}", dir.error().diagnostic());
  }
  // The start-up refused a platform folder it could not use; where nothing
  // checked it first, these name files that never exist.
  if (auto ip = platform::open_linux_ip_helper(platform::platform_file("dns"))) {
    out.ip = std::move(*ip);
  } else {
    MG_WARN("Unable to open route handle: {}", ip.error().diagnostic());
  }
  out.create_nlm = platform::file_nlm_factory(platform::platform_file(""));
  // Stores the function itself; no watcher is opened until something calls it.
  out.open_route_watcher = platform::open_netlink_route_watcher;
  return out;
}

tenancies::TenancyDeps machine_tenancy_deps(const base::async::Executor& executor, base::async::Clock& clock) {
  tenancies::TenancyDeps deps;
  deps.executor = executor;
  deps.clock = &clock;
  // Tunnels get the same clock object as the tenancies, so both follow one time.
  deps.make_tunnel = wireguard::make_tunnel_factory(machine_tunnel_platform(clock));
  deps.wifi_protection = std::make_shared<firewall::PlatformWifiProtection>(firewall::machine_firewall_platform());
  return deps;
}

}  // namespace manager
