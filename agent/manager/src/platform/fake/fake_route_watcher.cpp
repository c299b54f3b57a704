/*
 * Feeds route watchers with whatever the test has set, through one `Shared` state behind a mutex.
 * Listings and the `sent_elsewhere` answer are read from that state at each call, while changes
 * pass through a channel whose receiving end moves into the watcher when it is opened. The source
 * keeps the sending end, so `push` and `end` work before and after an opening. The counters let a
 * test see how far a watcher has come.
 */
#include "manager/src/platform/fake/fake_route_watcher.hpp"

namespace manager::platform::testing {

struct FakeRouteSource::Shared {
  std::mutex mutex;
  std::optional<std::string> open_error;
  std::vector<Route> routes;
  std::optional<std::string> listing_error;
  bool sent_elsewhere = false;
  std::optional<std::string> sent_elsewhere_error;
  int sent_elsewhere_asked = 0;
  int reads = 0;
  int opened = 0;
  // Notifications travel through a channel the watcher reads; an empty
  // optional ends the stream.
  std::optional<base::async::mpsc::Sender<std::optional<RouteChange>>> sender;
  // Set only while no watcher has taken it; the factory uses that to tell whether a new channel is
  // needed.
  std::optional<base::async::mpsc::Receiver<std::optional<RouteChange>>> receiver;
};

namespace {

class FakeRouteWatcher final : public RouteWatcher {
 public:
  FakeRouteWatcher(std::shared_ptr<FakeRouteSource::Shared> shared,
                   base::async::mpsc::Receiver<std::optional<RouteChange>> receiver)
      : shared_(std::move(shared)), receiver_(std::move(receiver)) {}

  base::Result<std::vector<Route>> list_routes() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->listing_error) return base::fail(*shared_->listing_error);
    return shared_->routes;
  }

  // The arguments play no part in the answer. Each question is counted first, so the ones that
  // fail count too.
  base::Result<bool> sent_elsewhere(const std::vector<IpNetwork>&, Luid) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->sent_elsewhere_asked;
    if (shared_->sent_elsewhere_error) return base::fail(*shared_->sent_elsewhere_error);
    return shared_->sent_elsewhere;
  }

  base::async::Awaitable<std::optional<RouteChange>> next_change() override {
    {
      std::lock_guard lock(shared_->mutex);
      // Counted before the wait, under a lock that is released before it, so `push` can take the
      // mutex while the watcher is suspended. Calls after the end of the stream are counted as
      // well.
      ++shared_->reads;
    }
    if (ended_) co_return std::nullopt;
    auto next = co_await receiver_.recv();
    // The outer optional is empty when the channel has closed, the inner one when `end` sent its
    // mark. Either is remembered, so later calls return at once without touching the channel.
    if (!next || !*next) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(**next);
  }

 private:
  std::shared_ptr<FakeRouteSource::Shared> shared_;
  base::async::mpsc::Receiver<std::optional<RouteChange>> receiver_;
  bool ended_ = false;
};

}  // namespace

FakeRouteSource::FakeRouteSource() : shared_(std::make_shared<Shared>()) {
  // Created here and not at opening, so that early notifications have a place to wait.
  auto [tx, rx] = base::async::mpsc::channel<std::optional<RouteChange>>(1024);
  shared_->sender.emplace(std::move(tx));
  shared_->receiver.emplace(std::move(rx));
}

void FakeRouteSource::fail_open(std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->open_error = std::move(error);
}

void FakeRouteSource::set_routes(std::vector<Route> routes) {
  std::lock_guard lock(shared_->mutex);
  shared_->routes = std::move(routes);
  // A new listing also lifts an earlier `fail_listing`; while the error is set it takes precedence
  // over the routes.
  shared_->listing_error.reset();
}

void FakeRouteSource::fail_listing(std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->listing_error = std::move(error);
}

void FakeRouteSource::set_sent_elsewhere(bool sent) {
  std::lock_guard lock(shared_->mutex);
  shared_->sent_elsewhere = sent;
  shared_->sent_elsewhere_error.reset();
}

void FakeRouteSource::fail_sent_elsewhere(std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->sent_elsewhere_error = std::move(error);
}

int FakeRouteSource::sent_elsewhere_asked() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sent_elsewhere_asked;
}

void FakeRouteSource::push(RouteChange change) {
  std::lock_guard lock(shared_->mutex);
  (void)shared_->sender->try_send(std::move(change));
}

void FakeRouteSource::end() {
  std::lock_guard lock(shared_->mutex);
  (void)shared_->sender->try_send(std::nullopt);
}

int FakeRouteSource::reads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->reads;
}

int FakeRouteSource::opened() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->opened;
}

RouteWatcherFactory FakeRouteSource::factory() {
  return [shared = shared_]() -> base::Result<std::unique_ptr<RouteWatcher>> {
    std::lock_guard lock(shared->mutex);
    if (shared->open_error) return base::fail(*shared->open_error);
    // Reached only by successful openings. A failed one leaves the receiver in place for the next
    // attempt.
    ++shared->opened;
    // One watcher reads the stream; a later opening starts a fresh one.
    if (!shared->receiver) {
      auto [tx, rx] = base::async::mpsc::channel<std::optional<RouteChange>>(1024);
      // Replacing the sender points `push` and `end` at the new watcher; the earlier one gets
      // nothing more from them.
      shared->sender.emplace(std::move(tx));
      shared->receiver.emplace(std::move(rx));
    }
    auto receiver = std::move(*shared->receiver);
    // A moved-from optional stays engaged; without the reset the next opening would hand out a
    // receiver that is already used up.
    shared->receiver.reset();
    return std::unique_ptr<RouteWatcher>(std::make_unique<FakeRouteWatcher>(shared, std::move(receiver)));
  };
}

}  // namespace manager::platform::testing
