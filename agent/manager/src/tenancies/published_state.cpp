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

StateView state_view_from(const StateSnapshot& snapshot, SharedFacts shared_facts) {
  StateView view;
  view.connection = connection_from(snapshot.connection, std::move(shared_facts));
  view.settings = snapshot.settings;
  view.user = snapshot.user;
  view.session = snapshot.session;
  view.names = snapshot.names;
  view.traffic = snapshot.tunnel->traffic_sample();
  view.handled = snapshot.handled;
  return view;
}

}  // namespace manager::tenancies
