#pragma once
// A routing-table watcher for tests: the test sets the listing, pushes
// notifications and ends the stream; opening can be made to fail.

#include <deque>
#include <memory>
#include <mutex>

#include "base/async/mpsc.hpp"
#include "manager/src/platform/route_watcher.hpp"

namespace manager::platform::testing {

class FakeRouteSource {
 public:
  FakeRouteSource();

  // What opening answers from now on (success when empty).
  void fail_open(std::string error);
  // The listing every watcher gives; an error text makes listing fail.
  void set_routes(std::vector<Route> routes);
  void fail_listing(std::string error);
  // What `sent_elsewhere` answers from now on (false at first); an error
  // text makes it fail. How many times it was asked.
  void set_sent_elsewhere(bool sent);
  void fail_sent_elsewhere(std::string error);
  int sent_elsewhere_asked() const;
  // How many times a watcher asked for its next notification: one more
  // than it has taken while it waits for the next.
  int reads() const;

  // Delivered to the watcher opened last (notifications pushed before it
  // opened wait for it).
  void push(RouteChange change);
  // Ends the stream of the watcher (after what was pushed).
  void end();

  int opened() const;
  RouteWatcherFactory factory();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace manager::platform::testing
