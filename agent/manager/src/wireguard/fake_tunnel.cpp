/*
 * Keeps a tunnel's settings in memory and logs most calls as text, so that a test can drive code
 * written against the tunnel interface and then read back what reached it. One mutex guards the
 * settings, the log and the counters, while events go out through a broadcast channel. Two async
 * gates let a test stall a traffic read or a shutdown. The factory shares its state with the
 * function it hands out and keeps each tunnel it builds.
 */
#include "manager/src/wireguard/fake_tunnel.hpp"

#include <stdexcept>
#include <utility>

#include "base/codec/diagnostic.hpp"

namespace manager::wireguard::fake {

using base::async::Awaitable;

FakeTunnel::FakeTunnel(std::uint64_t index)
    : index_(index), events_(base::async::broadcast::channel<WgEvent>(kWgEventCapacity).first) {}

void FakeTunnel::publish(WgEvent event) { (void)events_.send(std::move(event)); }

void FakeTunnel::set_traffic(std::optional<data_model::TrafficData> traffic) {
  std::lock_guard lock(mutex_);
  traffic_ = traffic;
}

void FakeTunnel::store_config(std::optional<Config> config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

std::vector<std::string> FakeTunnel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeTunnel::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::size_t FakeTunnel::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

Intent FakeTunnel::intent() const {
  std::lock_guard lock(mutex_);
  return intent_;
}

bool FakeTunnel::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::optional<Config> FakeTunnel::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

data_model::RoutingPolicyCollection FakeTunnel::policies() const {
  std::lock_guard lock(mutex_);
  return policies_;
}

std::size_t FakeTunnel::subscribers() const { return events_.receiver_count(); }

// Takes the mutex itself, and a std::mutex is not recursive: callers must record before they lock,
// or after they let go.
void FakeTunnel::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

base::async::broadcast::Receiver<WgEvent> FakeTunnel::subscribe_events() { return events_.subscribe(); }

Awaitable<void> FakeTunnel::set_tunnel_intent(Intent intent) {
  record("set_tunnel_intent(" + base::codec::diagnostic(intent) + ")");
  std::lock_guard lock(mutex_);
  // Only a change counts as a wake-up: from Disconnected, setting Connected twice logs two calls
  // but adds one wake.
  if (intent_ != intent) {
    intent_ = intent;
    ++wakes_;
  }
  co_return;
}

void FakeTunnel::wake_manager() {
  record("wake_manager");
  std::lock_guard lock(mutex_);
  ++wakes_;
}

void FakeTunnel::set_tunnel_enabled(bool enabled) {
  record(enabled ? "set_tunnel_enabled(true)" : "set_tunnel_enabled(false)");
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  // Counted even when the value stays the same, unlike an intent.
  ++wakes_;
}

Awaitable<void> FakeTunnel::set_interrupting_config(std::optional<Config> config) {
  record(config ? "set_interrupting_config(Some)" : "set_interrupting_config(None)");
  std::lock_guard lock(mutex_);
  // Compared before the move below, which leaves `config` unspecified.
  if (config_ != config) ++wakes_;
  config_ = std::move(config);
  co_return;
}

Awaitable<void> FakeTunnel::remove_non_interrupting_config() {
  record("remove_non_interrupting_config");
  std::lock_guard lock(mutex_);
  config_.reset();
  co_return;
}

Awaitable<std::optional<Config>> FakeTunnel::current_config() {
  std::lock_guard lock(mutex_);
  co_return config_;
}

Awaitable<void> FakeTunnel::ensure_disconnected() {
  record("ensure_disconnected");
  publish(wg_event::TunnelState{AdapterState::Uninstalled});
  co_return;
}

Awaitable<void> FakeTunnel::set_pbrs(data_model::RoutingPolicyCollection policies) {
  record("set_pbrs(" + std::to_string(policies.policies.size()) + ")");
  bool changed = false;
  {
    // The lock ends with this block because `ensure_disconnected` and `wake_manager` lock the
    // mutex again. Two new policies log "set_pbrs(2)", "ensure_disconnected", "wake_manager"; the
    // same two again log only the first.
    std::lock_guard lock(mutex_);
    changed = policies_ != policies;
    if (changed) policies_ = std::move(policies);
  }
  if (changed) {
    co_await ensure_disconnected();
    wake_manager();
  }
}

void FakeTunnel::expect_routing_policies() { record("expect_routing_policies"); }

Awaitable<data_model::RoutingPolicyCollection> FakeTunnel::routing_policies() { co_return policies(); }

Awaitable<std::optional<data_model::TrafficData>> FakeTunnel::adapter_traffic() {
  bool held = false;
  {
    // Counted before any wait, so a test can see that a held read has begun. The exchange consumes
    // the flag, so one read waits and later ones pass.
    std::lock_guard lock(mutex_);
    ++traffic_reads_;
    held = std::exchange(hold_next_traffic_read_, false);
  }
  if (held) {
    auto pass = co_await traffic_gate_.lock();
  }
  // Read after the gate: traffic set while the read was held is what it answers. The mutex is not
  // kept across the wait, so the setters stay usable.
  std::lock_guard lock(mutex_);
  co_return traffic_;
}

std::optional<data_model::TrafficData> FakeTunnel::traffic_sample() const {
  std::lock_guard lock(mutex_);
  return traffic_;
}

std::optional<base::async::MutexGuard<std::monostate>> FakeTunnel::hold_next_traffic_read() {
  // The gate is closed before the flag is raised, so a read that sees the flag finds the gate shut
  // for as long as the guard lives.
  auto guard = traffic_gate_.try_lock();
  if (guard) {
    std::lock_guard lock(mutex_);
    hold_next_traffic_read_ = true;
  }
  return guard;
}

std::size_t FakeTunnel::traffic_reads() const {
  std::lock_guard lock(mutex_);
  return traffic_reads_;
}

std::optional<base::async::MutexGuard<std::monostate>> FakeTunnel::hold_shutdown() {
  return shutdown_gate_.try_lock();
}

void FakeTunnel::fail_shutdown(Fault fault) {
  std::lock_guard lock(mutex_);
  // Stays set: every later shutdown fails too.
  shutdown_fault_ = fault;
}

namespace {
// Not a std::exception: nothing in the agent catches it.
struct Crash {};
}  // namespace

Awaitable<void> FakeTunnel::shutdown_tunnel() {
  record("shutdown_tunnel");
  { auto pass = co_await shutdown_gate_.lock(); }
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    fault = shutdown_fault_;
  }
  if (fault == Fault::Recoverable) throw std::runtime_error("tunnel shutdown failed");
  if (fault == Fault::Fatal) throw Crash{};
}

Awaitable<void> FakeTunnel::log_adapter_info() {
  record("log_adapter_info");
  co_return;
}

// The base is initialised first and gets a copy, so the move into the member comes last.
FakeTunnelOwner::FakeTunnelOwner(std::shared_ptr<FakeTunnel> tunnel) : TunnelOwner(tunnel), tunnel_(std::move(tunnel)) {}

Awaitable<void> FakeTunnelOwner::stop(base::async::Deadline) {
  // The exchange makes a repeated stop return without a second log entry.
  if (std::exchange(stopped_, true)) co_return;
  tunnel_->record("stop");
}

TunnelFactory FakeTunnelFactory::factory() {
  // Capturing the shared state lets the function outlive the factory object.
  return [state = state_](TunnelContext context) -> base::Result<std::unique_ptr<TunnelOwner>> {
    std::lock_guard lock(state->mutex);
    if (state->failure) {
      std::string message = std::move(*state->failure);
      // A moved-from optional still holds a value; without the reset the following build would
      // fail too.
      state->failure.reset();
      return base::fail(std::move(message));
    }
    auto tunnel = std::make_shared<FakeTunnel>(context.index);
    state->built.push_back(tunnel);
    return std::make_unique<FakeTunnelOwner>(std::move(tunnel));
  };
}

std::vector<std::shared_ptr<FakeTunnel>> FakeTunnelFactory::built() const {
  std::lock_guard lock(state_->mutex);
  return state_->built;
}

std::shared_ptr<FakeTunnel> FakeTunnelFactory::at(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  // Counts successful builds from zero, whatever the context's index; past the end the answer is
  // null.
  return index < state_->built.size() ? state_->built[index] : nullptr;
}

void FakeTunnelFactory::fail_next(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->failure = std::move(message);
}

}  // namespace manager::wireguard::fake
