#include "manager/src/tenancies/published_state.hpp"

#include "manager/src/tenancies/tenancy.hpp"

namespace manager::tenancies {

std::shared_ptr<const StateSnapshot> PublishedState::current(const Commands& commands) const {
  // The count first: a snapshot loaded after it and handled as far covers
  // every command queued before this call, whatever came since.
  const std::uint64_t accepted = commands.accepted();
  std::shared_ptr<const StateSnapshot> snapshot = snapshot_.load();
  if (snapshot && snapshot->handled >= accepted) return snapshot;
  return nullptr;
}

base::async::Awaitable<StateView> state_view_from(std::shared_ptr<const StateSnapshot> snapshot) {
  StateView view;
  view.connection = co_await build_connection(snapshot->connection);
  view.settings = snapshot->settings;
  view.user = snapshot->user;
  view.session = snapshot->session;
  view.traffic = co_await snapshot->tunnel->adapter_traffic();
  co_return view;
}

}  // namespace manager::tenancies
