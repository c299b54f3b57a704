#pragma once
// The fake service's script and memory: routes with their answers, the
// requests received, and the account of the default answers. Shared by the
// server's threads and the test's; every member locks.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/fake_mg/fake_mg.hpp"

namespace fake_mg {

class State {
 public:
  void set_route(std::string method, std::string path, std::variant<Reply, Handler> answer, Match match);
  void push(std::string method, std::string path, Reply reply);
  void remove(const std::string& method, const std::string& path);

  // Records `request` and gives its answer: a queued one first, else the
  // route's standing one (a handler runs outside the lock), else 404.
  Reply answer(RecordedRequest request);
  // Records a request that no route answers (a WebSocket upgrade).
  void record(RecordedRequest request);

  void set_account(Account account);
  Account account() const;

  // While set, every request is answered with `reply`, whatever its route.
  void set_fault(std::optional<Reply> reply);

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_requests_to(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const;
  void clear_requests();

 private:
  struct Route {
    std::string method;
    std::string path;
    Match match = Match::Exact;
    std::variant<Reply, Handler> standing;
    std::deque<Reply> queued;
  };

  // The best route for a request, or null.
  Route* find(const std::string& method, const std::string& path);

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  Account account_;
  std::optional<Reply> fault_;
};

Reply not_found();

}  // namespace fake_mg
