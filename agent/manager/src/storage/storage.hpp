#pragma once
// The storage handle: the process's one database connection behind an
// asynchronous mutex, the data imported from the previous major version and
// the single-user flag. Copies are cheap and share everything; the connection
// goes when the last copy goes.
//
// Every statement runs under the mutex, one statement per lock, on the
// blocking pool, so that statements of the whole process run one at a time
// and never block a runtime thread.

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async/awaitable.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "manager/src/storage/legacy.hpp"
#include "manager/src/storage/sqlite.hpp"

namespace manager::storage {

class Storage {
 public:
  Storage(std::optional<LegacyStorage> legacy, Connection connection, bool single_user)
      : legacy_(std::move(legacy)),
        connection_(std::make_shared<base::async::Mutex<Connection>>(std::move(connection))),
        single_user_(single_user) {}

  const std::optional<LegacyStorage>& legacy() const { return legacy_; }
  bool single_user() const { return single_user_; }

  // Takes the lock, runs `f(Connection&)` on the blocking pool, releases the
  // lock and gives f's result. `f` must not keep the connection.
  template <class F>
  base::async::Awaitable<std::invoke_result_t<F&, Connection&>> with_connection(F f) const {
    using R = std::invoke_result_t<F&, Connection&>;
    auto shared = connection_;
    auto guard = co_await shared->lock();
    Connection& connection = *guard;
    auto job = [&f, &connection]() -> R { return f(connection); };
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
  bool single_user_;
};

// The previous version's tokens for a management-service client with no
// stored session of its own (see take_tokens); at most once per process.
std::optional<LegacyTokens> take_legacy_tokens(const Storage& storage, std::optional<std::string_view> user_id);

}  // namespace manager::storage
