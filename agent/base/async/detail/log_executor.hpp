#pragma once
// Internal: the executor under each task's strand. Every run of the task's
// handlers, on whichever worker thread, happens with the task's log state
// current, so that the task's events show its context and its spans.

#include <memory>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "base/async/awaitable.hpp"
#include "base/log/context.hpp"

namespace base::async::detail {

class LogExecutor {
 public:
  LogExecutor(Executor inner, std::shared_ptr<log::detail::TaskLog> task_log) noexcept
      : inner_(std::move(inner)), task_log_(std::move(task_log)) {}

  const Executor& inner() const noexcept { return inner_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([task_log = task_log_, f = std::forward<F>(f)]() mutable {
      const log::detail::TaskLogScope scope(task_log.get());
      std::move(f)();
    });
  }

  template <class Property>
    requires boost::asio::can_query<const Executor&, Property>::value
  decltype(auto) query(const Property& property) const noexcept {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
    requires boost::asio::can_require<const Executor&, Property>::value
  LogExecutor require(const Property& property) const {
    return LogExecutor(boost::asio::require(inner_, property), task_log_);
  }

  template <class Property>
    requires boost::asio::can_prefer<const Executor&, Property>::value
  LogExecutor prefer(const Property& property) const {
    return LogExecutor(boost::asio::prefer(inner_, property), task_log_);
  }

  friend bool operator==(const LogExecutor& a, const LogExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.task_log_ == b.task_log_;
  }
  friend bool operator!=(const LogExecutor& a, const LogExecutor& b) noexcept { return !(a == b); }

 private:
  Executor inner_;
  std::shared_ptr<log::detail::TaskLog> task_log_;
};

}  // namespace base::async::detail
