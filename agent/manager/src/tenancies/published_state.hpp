#pragma once
// What a tray's State takes from a tenancy, published by its command loop
// after every command, so that a State needs no turn of that loop.
//
// The loop counts the commands it has handled; its queue counts the ones it
// has taken. A snapshot whose count equals the queue's was published after
// every command queued so far had been handled: a State built from it shows
// what one answered by the loop at this moment would show. Otherwise (a
// command waits or runs, the loop has ended, or it has not yet read the
// stored rows) the reader asks the loop. Of the parts other tasks change,
// the shared facts under their locks are read between two checks that find
// the same snapshot current, and the tunnel's last traffic sample with the
// snapshot: nothing waits after the last check, so no newer record of the
// loop's can overtake the State.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/awaitable.hpp"
#include "ipc/records.hpp"
#include "manager/src/data_model/user.hpp"
#include "manager/src/tenancies/config_broker.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"
#include "manager/src/wireguard/tunnel.hpp"

namespace manager::tenancies {

// The tenancy's own inputs of a State, as they stood once it had handled
// `handled` commands.
struct StateSnapshot {
  std::uint64_t handled = 0;
  ConnectionFacts connection;
  ipc::Settings settings;
  std::optional<data_model::MgUser> user;
  SessionInfo session;
  clients::marrowgate::SessionNames names;
  std::shared_ptr<wireguard::Tunnel> tunnel;
};

// The latest snapshot; the loop publishes, any thread reads.
class PublishedState {
 public:
  // None withdraws the snapshot: every reader asks the loop.
  void publish(std::shared_ptr<const StateSnapshot> snapshot) { snapshot_.store(std::move(snapshot)); }

  // The snapshot when it reflects every command `commands` (the tenancy's
  // queue) has taken so far; none otherwise.
  std::shared_ptr<const StateSnapshot> current(const Commands& commands) const;
  // The last snapshot published, current or not.
  std::shared_ptr<const StateSnapshot> latest() const { return snapshot_.load(); }

 private:
  std::atomic<std::shared_ptr<const StateSnapshot>> snapshot_;
};

// The State's parts from `snapshot`, the shared facts read before and the
// tunnel's last traffic sample. Never waits.
StateView state_view_from(const StateSnapshot& snapshot, SharedFacts shared_facts);

}  // namespace manager::tenancies
