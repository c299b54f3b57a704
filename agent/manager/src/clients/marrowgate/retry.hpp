#pragma once
// The client's one rule for repeating a request: a call that failed with
// Transport (no connection, a time-out, an unexplained error status, a body
// that did not decode) is started again after 3 s, at most 3 times. Every
// other result is returned at once. Callers wrap the background fetches in
// it (routing policies, company, control policy, teleport targets):
//
//   auto company = co_await retry_request(client.clock(), [client] { return client.get_company(); });
//
// Each attempt calls `operation` anew, so a paged list starts again from its
// first page. The wait is on `clock`.

#include <chrono>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/timer.hpp"
#include "manager/src/clients/marrowgate/api_error.hpp"

namespace manager::clients::marrowgate {

inline constexpr int kMaxRetries = 3;
inline constexpr auto kRetryDelay = std::chrono::seconds(3);

namespace detail {
// DEBUG "Error performing request <HTTP error> <n>/3".
void log_retry(const ApiError& error, int retry);
}  // namespace detail

template <class Operation>
auto retry_request(base::async::ClockRef clock, Operation operation) -> decltype(operation()) {
  int failures = 0;
  for (;;) {
    auto result = co_await operation();
    if (result || result.error().kind() != ApiError::Kind::Transport) co_return result;
    if (++failures > kMaxRetries) co_return result;
    detail::log_retry(result.error(), failures);
    co_await base::async::sleep(clock, kRetryDelay);
  }
}

}  // namespace manager::clients::marrowgate
