/*
 * Holds the script that tests write and the log of what clients sent, both under one mutex. The
 * server's threads come in through answer or record, which append to the log and wake the waiters;
 * the test's thread changes routes and faults, or blocks until enough requests are logged. Lookups
 * return copies, so nothing inside is used after the lock is released.
 */
#include "support/fake_mg/state.hpp"

#include <algorithm>
#include <tuple>

namespace fake_mg {

Reply not_found() { return Reply::json(R"({"detail":"Not found."})", 404); }

void State::set_route(std::string method, std::string path, std::variant<Reply, Handler> answer, Match match) {
  std::lock_guard lock(mutex_);
  // Method and path alone identify a route, so a new one replaces the old even if `match` differs,
  // and replies still queued on the old one are lost.
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
  routes_.push_back(Route{std::move(method), std::move(path), match, std::move(answer), {}});
}

void State::push(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const Route& r) { return r.method == method && r.path == path; });
  if (it == routes_.end()) {
    // The new route stands at 404, so that is what its path gives once the queue is used up, even
    // if a prefix route also covers it.
    routes_.push_back(Route{std::move(method), std::move(path), Match::Exact, not_found(), {}});
    it = std::prev(routes_.end());
  }
  it->queued.push_back(std::move(reply));
}

void State::remove(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
}

// The caller must hold `mutex_`, and may use the pointer only while it does: it points into
// `routes_`.
State::Route* State::find(const std::string& method, const std::string& path) {
  Route* best = nullptr;
  // For "/api/v3/x", prefix "/api/v3/" beats "/api/" by length, 8 to 5; an exact route for any
  // method beats both.
  auto rank = [](const Route& r) {
    // Exact before prefix, then the longer path, then a named method.
    return std::tuple(r.match == Match::Exact, r.path.size(), r.method != "*");
  };
  for (Route& r : routes_) {
    if (r.method != "*" && r.method != method) continue;
    const bool matches = r.match == Match::Exact ? path == r.path : path.starts_with(r.path);
    if (!matches) continue;
    if (best == nullptr || rank(r) > rank(*best)) best = &r;
  }
  return best;
}

Reply State::answer(RecordedRequest request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    Route* route = find(request.method, request.path);
    // Stamped under the lock, so the log's order agrees with its times.
    request.received_at = std::chrono::steady_clock::now();
    requests_.push_back(request);
    recorded_.notify_all();
    // Checked after the request is logged and before the queue, so a fault uses up no queued
    // reply.
    if (fault_) return *fault_;
    if (route == nullptr) return not_found();
    if (!route->queued.empty()) {
      Reply reply = std::move(route->queued.front());
      route->queued.pop_front();
      return reply;
    }
    if (const auto* reply = std::get_if<Reply>(&route->standing)) return *reply;
    // Copied out so that it can run unlocked: it may then call back into this object without
    // deadlock, and the route may be replaced meanwhile.
    handler = std::get<Handler>(route->standing);
  }
  return handler(request);
}

void State::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  request.received_at = std::chrono::steady_clock::now();
  requests_.push_back(std::move(request));
  recorded_.notify_all();
}

void State::set_account(Account account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

void State::set_fault(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(reply);
}

Account State::account() const {
  std::lock_guard lock(mutex_);
  return account_;
}

std::vector<RecordedRequest> State::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool State::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so requests already logged count. On timeout
  // the result is that of a last test.
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool State::wait_for_requests_to(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, limit, [&] {
    // `path` is compared with the query left out, and requests of any method count.
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

void State::clear_requests() {
  std::lock_guard lock(mutex_);
  // Routes and queued replies stay; later waits count from zero.
  requests_.clear();
}

}  // namespace fake_mg
