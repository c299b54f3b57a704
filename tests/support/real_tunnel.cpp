/*
 * Builds an agent tunnel on its own runtime and lets a test drive it with blocking calls. The
 * constructor assembles the platform and configuration, asks the factory for the tunnel and starts
 * a task that copies its events into events_. That task runs on the runtime while the test reads
 * from its own thread, so mutex_ guards the list on both sides. If the tunnel cannot be built,
 * owner_, tunnel_ and collector_ stay empty, and connect(), disconnect(), stop() and the
 * destructor pass over them.
 */
#include "support/real_tunnel.hpp"

#include <gtest/gtest.h>

#include "base/async/mpsc.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/conn_probe/conn_probe.hpp"
#include "manager/src/platform/linux/file_nlm.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/netlink_route_watcher.hpp"
#include "manager/src/wireguard/tunnel_factory.hpp"
#include "manager/src/wireguard/wg_tunnel.hpp"
#include "pinginator/src/icmp.hpp"
#include "support/process.hpp"
#include "support/tunnel_peer.hpp"

namespace tests::support {

namespace wg = manager::wireguard;

namespace {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the tunnel owns both and joins the task before they go
base::async::Awaitable<void> collect(base::async::broadcast::Receiver<wg::WgEvent> events, std::mutex& mutex,
                                     // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): as above
                                     std::vector<wg::WgEvent>& out) {
  for (;;) {
    auto event = co_await events.recv();
    if (event) {
      // Taken after the co_await and released before the next one, so the mutex is not held while
      // the coroutine is suspended.
      std::lock_guard lock(mutex);
      out.push_back(std::move(*event));
    } else if (event.error().kind == base::async::broadcast::RecvError::Kind::Closed) {
      co_return;
    }
  }
}

}  // namespace

bool is_installed(const wg::WgEvent& event) {
  const auto* state = std::get_if<wg::wg_event::TunnelState>(&event);
  return state != nullptr && state->value == wg::AdapterState::Installed;
}

bool is_uninstalled(const wg::WgEvent& event) {
  const auto* state = std::get_if<wg::wg_event::TunnelState>(&event);
  return state != nullptr && state->value == wg::AdapterState::Uninstalled;
}

wg::Config RealTunnel::peer_config() {
  wg::Config config;
  config.id = 7;
  // These results are dereferenced directly, so the constants of TunnelPeer must be parseable.
  config.private_key = *wg::parse_wireguard_key(TunnelPeer::kAgentPrivateKey);
  config.peer_public_key = *wg::parse_wireguard_key(TunnelPeer::kPeerPublicKey);
  config.endpoint = *wg::parse_socket_address(TunnelPeer::kEndpoint);
  config.iface_ip = boost::asio::ip::make_address(TunnelPeer::kAgentTunnelAddress);
  config.mtu = 1420;
  config.private_probe = boost::asio::ip::make_address_v4(TunnelPeer::kPeerTunnelAddress);
  config.public_probe = *wg::parse_uri("http://" + std::string(TunnelPeer::kCheckHost) + "/");
  config.name_servers = {boost::asio::ip::make_address(TunnelPeer::kNameServer)};
  config.search_domains = {"corp.example"};
  return config;
}

RealTunnel::RealTunnel(const std::filesystem::path& dir, const std::filesystem::path& driver_directory,
                       RealTunnelOptions options)
    : dns_directory_(dir / "dns") {
  auto settings = std::make_shared<manager::conn_probe::ProbeSettings>();
  const std::string fallback = options.fallback_page.empty()
                                   ? "http://" + std::string(TunnelPeer::kOutsideCheck) + "/"
                                   : options.fallback_page;
  const auto page = pinginator::ProbeUri::parse(fallback);
  EXPECT_TRUE(page) << fallback;
  if (page) settings->checks.fallback_pages = {*page, *page, *page};
  settings->probe_task = false;
  manager::RuntimeConfig config;
  config.probe_settings = settings;
  // Runs after the defaults are in place and before the configuration becomes const, so a test can
  // override what was set above.
  if (options.adjust) options.adjust(config);
  auto shared_config = std::make_shared<const manager::RuntimeConfig>(std::move(config));

  auto ip = manager::platform::open_linux_ip_helper(dns_directory_);
  EXPECT_TRUE(ip);
  wg::TunnelPlatform platform{.driver_directory = driver_directory,
                              .ip = ip ? std::move(*ip) : nullptr,
                              .create_nlm = manager::platform::file_nlm_factory(dir),
                              .open_route_watcher = manager::platform::open_netlink_route_watcher,
                              .open_echo_client = &pinginator::open_icmp_echo_client,
                              .clock = clock_};

  using manager::clients::telemetry::TelemetryCommand;
  auto [commands, receiver] = base::async::mpsc::channel<TelemetryCommand>(1024);
  // Keeps the receiving end alive beyond the constructor. The member is a shared_ptr<void>, which
  // still destroys the receiver with its real type.
  telemetry_ = std::make_shared<base::async::mpsc::Receiver<TelemetryCommand>>(std::move(receiver));
  const manager::clients::telemetry::TelemetryHandle telemetry(
      manager::clients::telemetry::TelemetryHandle::Commands(std::move(commands)), clock_);

  auto built = wg::make_tunnel_factory(std::move(platform))(
      wg::TunnelContext{.config = shared_config, .telemetry = telemetry, .index = 0, .executor = runtime_.executor()});
  if (!built) {
    ADD_FAILURE() << "tunnel: " << built.error().diagnostic();
    return;
  }
  owner_ = std::move(*built);
  tunnel_ = owner_->handle();
  // The subscription is made here, before a caller can reach connect(), so the events that
  // connect() causes find a subscriber.
  collector_.emplace(base::async::spawn(runtime_.executor(), "events", collect(tunnel_->subscribe_events(), mutex_, events_)));
}

RealTunnel::~RealTunnel() {
  // The collector writes into this object: ended before it goes.
  if (collector_) {
    // The abort alone is not enough: join() is waited for because the coroutine holds references
    // to mutex_ and events_.
    collector_->abort();
    (void)run(collector_->join());
  }
  // The collector is gone by now, so events of this stop are not recorded. A test that wants to
  // see them calls stop() itself first.
  stop();
  tunnel_.reset();
}

void RealTunnel::stop() {
  // The limit is a point in time on clock_, ten seconds from now. owner_ stays set, so the
  // destructor asks the owner to stop again after an explicit stop().
  if (owner_) run(owner_->stop(clock_.now() + std::chrono::seconds(10)));
}

void RealTunnel::connect(const wg::Config& config) {
  if (!tunnel_) return;
  // The configuration goes first, and run() blocks until it has been handled, so the intent does
  // not arrive ahead of it.
  run(tunnel_->set_interrupting_config(config));
  run(tunnel_->set_tunnel_intent(wg::Intent::Connected));
}

void RealTunnel::disconnect() {
  if (!tunnel_) return;
  run(tunnel_->set_tunnel_intent(wg::Intent::Disconnected));
}

std::vector<wg::WgEvent> RealTunnel::events() const {
  // Returns a copy made under the lock, since the collector may append and reallocate the vector
  // at any time.
  std::lock_guard lock(mutex_);
  return events_;
}

// Useful as `from` for wait_for(): a count of 3 taken before an action makes the wait look at
// positions 3 and up, passing over older events.
std::size_t RealTunnel::event_count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::optional<std::size_t> RealTunnel::wait_for(const std::function<bool(const wg::WgEvent&)>& match,
                                                std::size_t from, std::chrono::milliseconds patience) const {
  std::optional<std::size_t> found;
  // Each check scans again from `from`; a `from` beyond the end just waits for the list to grow.
  // `match` runs with mutex_ held, so it must not call events() or event_count(), which lock the
  // same non-recursive mutex.
  const auto look = [&] {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (match(events_[i])) {
        found = i;
        return true;
      }
    }
    return false;
  };
  if (!wait_until(look, patience)) return std::nullopt;
  // The position stays valid after the lock is released, because events are only appended.
  return found;
}

}  // namespace tests::support
