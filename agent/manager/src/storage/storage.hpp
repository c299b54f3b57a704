#pragma once
// The storage handle: the process's one database connection behind an
// asynchronous mutex, the logouts whose session row is still to be deleted,
// the data imported from the previous major version and the single-user
// flag. Copies are cheap and share everything; the connection
// goes when the last copy goes.
//
// Every statement runs under the mutex, one statement per lock, on the
// blocking pool, so that statements of the whole process run one at a time
// and never block a runtime thread. A due logout's deletion is tried again
// before each.

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "manager/src/storage/legacy.hpp"
#include "manager/src/storage/logouts_due.hpp"
#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

class Storage {
 public:
  Storage(std::optional<LegacyStorage> legacy, Connection connection, bool single_user,
          LogoutsDue logouts_due = LogoutsDue())
      : legacy_(std::move(legacy)),
        connection_(std::make_shared<base::async::Mutex<Connection>>(std::move(connection))),
        logouts_due_(std::make_shared<LogoutsDue>(std::move(logouts_due))),
        single_user_(single_user) {}

  const std::optional<LegacyStorage>& legacy() const { return legacy_; }
  bool single_user() const { return single_user_; }
  // Only under the lock, like the connection: inside `with_connection`'s
  // function.
  LogoutsDue& logouts_due() const { return *logouts_due_; }

  // Takes the lock, runs `f(Connection&)` on the blocking pool, releases the
  // lock and gives f's result. `f` must not keep the connection.
  template <class F>
  base::async::Awaitable<std::invoke_result_t<F&, Connection&>> with_connection(F f) const {
    using R = std::invoke_result_t<F&, Connection&>;
    auto shared = connection_;
    auto due = logouts_due_;
    auto guard = co_await shared->lock();
    Connection& connection = *guard;
    auto job = [&f, &connection, &due]() -> R {
      if (!due->empty()) due->retry(connection);
      return f(connection);
    };
    if constexpr (std::is_void_v<R>) {
      co_await base::async::spawn_blocking(std::move(job));
    } else {
      co_return co_await base::async::spawn_blocking(std::move(job));
    }
  }

  // The lock without waiting, for code outside the runtime (start-up, tests,
  // benchmarks): nothing when another holder has it.
  std::optional<base::async::MutexGuard<Connection>> try_lock() const { return connection_->try_lock(); }

 private:
  std::optional<LegacyStorage> legacy_;
  std::shared_ptr<base::async::Mutex<Connection>> connection_;
  std::shared_ptr<LogoutsDue> logouts_due_;
  bool single_user_;
};

// The previous version's tokens for a management-service client with no
// stored session of its own (see take_tokens); at most once per process.
std::optional<LegacyTokens> take_legacy_tokens(const Storage& storage, std::optional<std::string_view> user_id);

}  // namespace manager::storage
