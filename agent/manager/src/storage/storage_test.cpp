/*
 * Checks the storage handle with a real runtime and in-memory databases: statements sent through
 * `with_connection` run on the blocking pool and one at a time, copies share one connection, and
 * imported tokens are withheld where no owner is known. The coroutine tests finish inside
 * `block_on`; afterwards the test thread takes the connection with `try_lock` and looks at the
 * database directly.
 */
#include "manager/src/storage/storage.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "manager/src/storage/db.hpp"
#include "manager/src/storage/open.hpp"
#include "manager/src/storage/test_support.hpp"

namespace manager::storage {
namespace {

using base::async::Awaitable;

Storage memory_storage() { return std::move(open_memory_database(kTestNow).value()); }

TEST(StorageHandle, StatementsRunUnderTheLockOnTheBlockingPool) {
  base::async::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  const Storage storage = memory_storage();
  const auto main_thread = std::this_thread::get_id();

  auto settings = runtime.block_on([](Storage s, std::thread::id caller) -> Awaitable<ipc::Settings> {
    co_await save_user(s, "u1", "User One");
    ipc::Settings wanted;
    wanted.wifi_protection = true;
    co_await save_settings(s, "u1", wanted);
    auto ran_on = co_await s.with_connection([](Connection&) { return std::this_thread::get_id(); });
    EXPECT_NE(ran_on, caller);
    co_return co_await get_settings(s, "u1");
  }(storage, main_thread));
  EXPECT_TRUE(settings.wifi_protection);
  EXPECT_FALSE(settings.launch_on_login);

  // Copies share the one connection.
  const Storage copy = storage;
  // Outside the runtime there is no coroutine to wait in, so the lock is only tried; `block_on`
  // has returned and no statement holds it.
  auto guard = copy.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(get_settings(**guard, "u1"), settings);
  EXPECT_FALSE(storage.try_lock());  // held by the copy's guard
}

TEST(StorageHandle, ConcurrentStatementsRunOneAtATime) {
  base::async::Runtime runtime({.worker_threads = 4, .blocking_threads = 4});
  const Storage storage = memory_storage();
  constexpr int kTasks = 40;
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);

  runtime.block_on([](Storage s, std::shared_ptr<std::atomic<int>> in,
                      std::shared_ptr<std::atomic<int>> overlap) -> Awaitable<void> {
    const auto executor = co_await base::async::current_executor();
    std::vector<base::async::Task<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      // The lambda itself is gone once this statement ends, while its coroutine runs later.
      // Parameters are kept in the coroutine's frame; captures would dangle.
      auto work = [](Storage s, int i, std::shared_ptr<std::atomic<int>> in,
                     std::shared_ptr<std::atomic<int>> overlap) -> Awaitable<void> {
        auto statement = [&](Connection& connection) {
          // `fetch_add` gives the count before this statement came in, so anything but 0 means
          // another one is still inside.
          if (in->fetch_add(1) != 0) ++*overlap;
          save_user(connection, "user" + std::to_string(i), "name");
          --*in;
        };
        co_await s.with_connection(std::move(statement));
      }(s, i, in, overlap);
      tasks.push_back(base::async::spawn(executor, "save_user", std::move(work)));
    }
    // All tasks are joined first, so the counters and the table are final when they are checked.
    for (auto& task : tasks) EXPECT_TRUE(co_await task.join());
  }(storage, inside, overlaps));

  EXPECT_EQ(overlaps->load(), 0);
  auto guard = storage.try_lock();
  ASSERT_TRUE(guard);
  // The names `user0` to `user39` differ, so each of the 40 tasks must have left its own row.
  EXPECT_EQ((*guard)->query_row("SELECT count(*) FROM user", [](const Row& r) { return r.get<std::int64_t>(0); })
                .value(),
            kTasks);
}

TEST(StorageHandle, LegacyTokensThroughTheHandle) {
  auto connection = std::move(Connection::open(":memory:").value());
  LegacyStorage legacy;
  legacy.uuid = "u";
  legacy.access = "a";
  legacy.refresh = "r";
  // Not single-user: imported tokens are present, yet neither a client without a user id nor one
  // with an id gets them.
  const Storage multi_user(legacy, std::move(connection), false);
  EXPECT_FALSE(take_legacy_tokens(multi_user, std::nullopt));
  EXPECT_FALSE(take_legacy_tokens(multi_user, "S-1-5-21-1-2-3-1000"));  // no owner known

  const Storage without_legacy = memory_storage();
  EXPECT_FALSE(take_legacy_tokens(without_legacy, std::nullopt));
}

}  // namespace
}  // namespace manager::storage
