#pragma once
// In-process stand-ins for a tenancy's tunnel, for tests: they keep what
// they are told, count wake-ups, record every call in order and publish the
// events a test hands them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/mutex.hpp"
#include "manager/src/wireguard/tunnel.hpp"

namespace manager::wireguard::fake {

class FakeTunnel final : public Tunnel {
 public:
  explicit FakeTunnel(std::uint64_t index = 0);

  // ---- what a test scripts ----

  // Publishes `event` to every subscriber (as the real tunnel's tasks do).
  void publish(WgEvent event);
  // What `adapter_traffic` and `traffic_sample` answer.
  void set_traffic(std::optional<data_model::TrafficData> traffic);
  // While the returned guard lives, the next `adapter_traffic` waits (a
  // driver that does not answer); later ones do not. Null when already held.
  std::optional<base::async::MutexGuard<std::monostate>> hold_next_traffic_read();
  // Stores a configuration as if the tenancy had set one, without a call.
  void store_config(std::optional<Config> config);
  // While the returned guard lives, `shutdown_tunnel` waits: it keeps the
  // tenancy's command loop busy. Null when already held.
  std::optional<base::async::MutexGuard<std::monostate>> hold_shutdown();
  // `shutdown_tunnel` fails: with a std::exception (a fault the tenancy's
  // loop survives), or with something else (one that ends it).
  enum class Fault { Recoverable, Fatal };
  void fail_shutdown(Fault fault);

  // ---- what a test reads ----

  // "set_tunnel_intent(Connected)", "wake_manager", "ensure_disconnected", ...
  std::vector<std::string> calls() const;
  void clear_calls();
  std::size_t wakes() const;
  Intent intent() const;
  bool enabled() const;
  std::optional<Config> config() const;
  data_model::RoutingPolicyCollection policies() const;
  std::size_t subscribers() const;
  // How many `adapter_traffic` calls began.
  std::size_t traffic_reads() const;

  // ---- Tunnel ----

  std::uint64_t index() const override { return index_; }
  base::async::broadcast::Receiver<WgEvent> subscribe_events() override;
  base::async::Awaitable<void> set_tunnel_intent(Intent intent) override;
  void wake_manager() override;
  void set_tunnel_enabled(bool enabled) override;
  base::async::Awaitable<void> set_interrupting_config(std::optional<Config> config) override;
  base::async::Awaitable<void> remove_non_interrupting_config() override;
  base::async::Awaitable<std::optional<Config>> current_config() override;
  base::async::Awaitable<void> ensure_disconnected() override;
  base::async::Awaitable<void> set_pbrs(data_model::RoutingPolicyCollection policies) override;
  void expect_routing_policies() override;
  base::async::Awaitable<data_model::RoutingPolicyCollection> routing_policies() override;
  base::async::Awaitable<std::optional<data_model::TrafficData>> adapter_traffic() override;
  std::optional<data_model::TrafficData> traffic_sample() const override;
  base::async::Awaitable<void> shutdown_tunnel() override;
  base::async::Awaitable<void> log_adapter_info() override;

 private:
  friend class FakeTunnelOwner;
  void record(std::string call);

  const std::uint64_t index_;
  mutable std::mutex mutex_;
  base::async::broadcast::Sender<WgEvent> events_;
  std::vector<std::string> calls_;
  std::size_t wakes_ = 0;
  Intent intent_ = Intent::Disconnected;
  bool enabled_ = true;
  std::optional<Config> config_;
  data_model::RoutingPolicyCollection policies_;
  std::optional<data_model::TrafficData> traffic_;
  std::optional<Fault> shutdown_fault_;
  base::async::Mutex<> shutdown_gate_;
  std::size_t traffic_reads_ = 0;
  bool hold_next_traffic_read_ = false;
  base::async::Mutex<> traffic_gate_;
};

// The owner the fake factory hands out: its stop is recorded in the
// tunnel's calls ("stop"), once.
class FakeTunnelOwner final : public TunnelOwner {
 public:
  explicit FakeTunnelOwner(std::shared_ptr<FakeTunnel> tunnel);
  base::async::Awaitable<void> stop(base::async::Deadline deadline) override;

 private:
  std::shared_ptr<FakeTunnel> tunnel_;
  bool stopped_ = false;
};

// A factory that builds fake tunnels and keeps every one it built, in order.
class FakeTunnelFactory {
 public:
  TunnelFactory factory();
  std::vector<std::shared_ptr<FakeTunnel>> built() const;
  std::shared_ptr<FakeTunnel> at(std::size_t index) const;
  // The next build fails with `message`.
  void fail_next(std::string message);

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeTunnel>> built;
    std::optional<std::string> failure;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace manager::wireguard::fake
