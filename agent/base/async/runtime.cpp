#include "base/async/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/log_executor.hpp"
#include "base/async/detail/task_registry.hpp"
#include "base/async/task.hpp"

namespace base::async {

namespace {

// How long a shutting-down runtime lets aborted tasks unwind. Tasks end at
// their next wait, so this only matters for one stuck in blocking work.
constexpr std::chrono::seconds kShutdownGrace{5};

std::size_t logical_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// Blocking work waits on the operating system (the database, files, the
// driver, process creation), not on processors, so the pool does not grow
// with them: four threads let that many such waits overlap, and each idle
// thread only costs its stack.
constexpr std::size_t kBlockingThreads = 4;

// The blocking pool lives as a service of the io_context, so that
// `spawn_blocking` finds it from the calling coroutine's executor alone.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;

  BlockingPool(boost::asio::execution_context& context, std::size_t threads)
      : service(context), pool_(threads) {}
  explicit BlockingPool(boost::asio::execution_context& context) : BlockingPool(context, kBlockingThreads) {}

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  // Work not yet started is dropped; work in progress is waited for.
  void shutdown() override {
    pool_.stop();
    pool_.join();
  }

  boost::asio::thread_pool pool_;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t workers) : context(static_cast<int>(workers)), guard(context.get_executor()) {}

  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) {
  const std::size_t workers = options.worker_threads != 0 ? options.worker_threads : logical_processors();
  impl_ = std::make_unique<Impl>(workers);
  if (options.blocking_threads != 0) {
    boost::asio::make_service<BlockingPool>(impl_->context, options.blocking_threads);
  }
  impl_->threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->threads.emplace_back([context = &impl_->context] {
      // Completion handlers of ours do not throw; anything else that does
      // must not take a worker thread down with it.
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          detail::report_task_failure("runtime", e.what());
        } catch (...) {
          detail::report_task_failure("runtime", "unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  // Tasks unwind while the workers still run, so their destructors can still
  // reach the runtime (wake a waiter, post a message).
  if (!boost::asio::use_service<detail::TaskRegistry>(impl_->context).abort_all_and_wait(kShutdownGrace)) {
    detail::report_task_failure("runtime", "tasks still running at shutdown were abandoned");
  }
  impl_->guard.reset();
  impl_->context.stop();
  for (std::thread& thread : impl_->threads) thread.join();
}

Executor Runtime::executor() const { return impl_->context.get_executor(); }

std::size_t Runtime::worker_threads() const { return impl_->threads.size(); }

void Runtime::run_root(Awaitable<void> root) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
  // The root carries a log context like any task, so that its spans may be
  // held across waits too.
  auto task_log = std::make_shared<log::detail::TaskLog>(log::Context::current());
  const Executor strand = boost::asio::make_strand(Executor(detail::LogExecutor(executor(), std::move(task_log))));
  boost::asio::co_spawn(strand, std::move(root), [&](std::exception_ptr e) {
    std::lock_guard lock(mutex);
    failure = std::move(e);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

namespace detail {

Awaitable<void> run_blocking(std::move_only_function<void()> job) {
  auto initiation = [](auto handler, std::move_only_function<void()> job) {
    Executor executor = boost::asio::get_associated_executor(handler);
    auto& pool = boost::asio::use_service<BlockingPool>(
        boost::asio::query(executor, boost::asio::execution::context));
    // Keeps the runtime's io_context alive while the job runs elsewhere.
    Executor tracked = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    // The job logs in the context of the task that hands it over.
    boost::asio::post(pool.executor(), [job = std::move(job), handler = std::move(handler),
                                        tracked = std::move(tracked), context = log::Context::current()]() mutable {
      {
        const auto task_log = std::make_shared<log::detail::TaskLog>(std::move(context));
        const log::detail::TaskLogScope scope(task_log.get());
        job();
      }
      Executor target = tracked;
      boost::asio::post(target, [handler = std::move(handler), tracked = std::move(tracked)]() mutable {
        std::move(handler)();
      });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable, std::move(job));
}

}  // namespace detail

}  // namespace base::async
