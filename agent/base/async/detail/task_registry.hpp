#pragma once
// Internal: the tasks alive on one io_context, so that the runtime can abort
// them all when it shuts down and let them unwind while it still runs.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/execution_context.hpp>

namespace base::async::detail {

class TaskCore;

class TaskRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& context) : service(context) {}

  // Registers a task; true when shutdown has begun, and the caller must
  // abort the task once it has started.
  bool add(const std::shared_ptr<TaskCore>& task);
  void remove(TaskCore* task);

  // Aborts every task; a task registered from now on is aborted once it has
  // started.
  void abort_all();
  // Waits, until `deadline` of real time at most, for every task to end.
  // Returns false when some had not.
  bool wait_empty(std::chrono::steady_clock::time_point deadline);

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable emptied_;
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> tasks_;
  bool shutting_down_ = false;
};

}  // namespace base::async::detail
