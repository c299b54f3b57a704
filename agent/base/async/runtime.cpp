#include "base/async/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/give_up_blocking.hpp"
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
// `spawn_blocking` finds it from the calling coroutine's executor alone. The
// serving loops' io_contexts borrow the workers' pool.
class BlockingPool final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline boost::asio::execution_context::id id;
  using PoolExecutor = boost::asio::thread_pool::executor_type;

  BlockingPool(boost::asio::execution_context& context, std::size_t threads)
      : service(context), pool_(std::in_place, threads), executor_(pool_->get_executor()) {}
  explicit BlockingPool(boost::asio::execution_context& context) : BlockingPool(context, kBlockingThreads) {}
  // Another context's pool, which must outlive this context's work.
  BlockingPool(boost::asio::execution_context& context, PoolExecutor borrowed)
      : service(context), executor_(std::move(borrowed)) {}

  PoolExecutor executor() { return executor_; }

  // Work not yet started is dropped; work in progress is waited for. A
  // borrowed pool is its owner's to join.
  void join() {
    if (!pool_) return;
    pool_->stop();
    pool_->join();
  }

 private:
  void shutdown() override { join(); }

  std::optional<boost::asio::thread_pool> pool_;
  PoolExecutor executor_;
};

// The serving loops, known to every io_context of the runtime so that
// `serving_executor` finds them from any executor of it.
struct ServingRotation {
  std::vector<boost::asio::io_context::executor_type> loops;
  std::atomic<std::size_t> next{0};
};

class ServingLoops final : public boost::asio::execution_context::service {
 public:
  using key_type = ServingLoops;
  static inline boost::asio::execution_context::id id;

  explicit ServingLoops(boost::asio::execution_context& context) : service(context) {}
  ServingLoops(boost::asio::execution_context& context, std::shared_ptr<ServingRotation> rotation)
      : service(context), rotation_(std::move(rotation)) {}

  std::optional<Executor> next() {
    if (!rotation_ || rotation_->loops.empty()) return std::nullopt;
    const std::size_t turn = rotation_->next.fetch_add(1, std::memory_order_relaxed);
    return Executor(rotation_->loops[turn % rotation_->loops.size()]);
  }

 private:
  void shutdown() override {}

  std::shared_ptr<ServingRotation> rotation_;
};

// The side loop, known to every io_context of the runtime so that
// `side_executor` finds it from any executor of it.
class SideLoop final : public boost::asio::execution_context::service {
 public:
  using key_type = SideLoop;
  static inline boost::asio::execution_context::id id;

  explicit SideLoop(boost::asio::execution_context& context) : service(context) {}
  SideLoop(boost::asio::execution_context& context, boost::asio::io_context::executor_type loop)
      : service(context), loop_(std::move(loop)) {}

  std::optional<Executor> executor() const {
    if (!loop_) return std::nullopt;
    return Executor(*loop_);
  }

 private:
  void shutdown() override {}

  std::optional<boost::asio::io_context::executor_type> loop_;
};

// Runs `context` on the calling thread until it is stopped.
void run_loop(boost::asio::io_context& context) {
  // Completion handlers of ours do not throw; anything else that does must
  // not take a thread of the runtime down with it.
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      detail::report_task_failure("runtime", e.what());
    } catch (...) {
      detail::report_task_failure("runtime", "unknown exception");
    }
  }
}

// An io_context with the threads that run it.
struct Loop {
  explicit Loop(std::size_t threads)
      : size(threads), context(static_cast<int>(threads)), guard(context.get_executor()) {}

  std::size_t size;
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;

  void start() {
    threads.reserve(size);
    for (std::size_t i = 0; i < size; ++i) threads.emplace_back([this] { run_loop(context); });
  }

  void stop() {
    guard.reset();
    context.stop();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t workers) : main(workers) {}

  // Declared first, so destroyed last: the serving loops borrow the workers'
  // blocking pool, and a job it dropped unstarted at the stop (one given up
  // on) holds its serving loop's tracked executor and waiting frames until
  // the pool goes with `main`.
  std::vector<std::unique_ptr<Loop>> serving;
  // With a blocking pool of its own, which hands its jobs back only to it.
  std::unique_ptr<Loop> side;
  Loop main;

  std::vector<Loop*> loops() {
    std::vector<Loop*> all{&main};
    for (const auto& loop : serving) all.push_back(loop.get());
    if (side) all.push_back(side.get());
    return all;
  }
};

Runtime::Runtime(RuntimeOptions options) {
  const std::size_t workers = options.worker_threads != 0 ? options.worker_threads : logical_processors();
  impl_ = std::make_unique<Impl>(workers);
  if (options.blocking_threads != 0) {
    boost::asio::make_service<BlockingPool>(impl_->main.context, options.blocking_threads);
  }
  if (options.serving_loops != 0) {
    auto& pool = boost::asio::use_service<BlockingPool>(impl_->main.context);
    auto rotation = std::make_shared<ServingRotation>();
    for (std::size_t i = 0; i < options.serving_loops; ++i) {
      auto loop = std::make_unique<Loop>(1);
      boost::asio::make_service<BlockingPool>(loop->context, pool.executor());
      rotation->loops.push_back(loop->context.get_executor());
      impl_->serving.push_back(std::move(loop));
    }
    for (Loop* loop : impl_->loops()) boost::asio::make_service<ServingLoops>(loop->context, rotation);
  }
  if (options.side_loop) {
    impl_->side = std::make_unique<Loop>(1);
    boost::asio::make_service<BlockingPool>(impl_->side->context, std::size_t{1});
    const auto side = impl_->side->context.get_executor();
    for (Loop* loop : impl_->loops()) boost::asio::make_service<SideLoop>(loop->context, side);
  }
  for (Loop* loop : impl_->loops()) loop->start();
}

Runtime::~Runtime() {
  // Tasks unwind while every loop still runs, so their destructors can still
  // reach the runtime (wake a waiter, post a message), on any loop.
  const auto loops = impl_->loops();
  for (Loop* loop : loops) boost::asio::use_service<detail::TaskRegistry>(loop->context).abort_all();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  bool unwound = true;
  for (Loop* loop : loops) {
    unwound = boost::asio::use_service<detail::TaskRegistry>(loop->context).wait_empty(deadline) && unwound;
  }
  if (!unwound) detail::report_task_failure("runtime", "tasks still running at shutdown were abandoned");
  for (Loop* loop : loops) loop->stop();
  // A blocking job that was given up on may still run, and when it ends it
  // posts to its waiter's strand. Its pool is joined here, before any
  // io_context goes: destroying one shuts its strands down, which must not
  // meet that post from a pool thread. The job's handler stays queued on
  // the stopped loop and is destroyed with it.
  for (Loop* loop : loops) {
    if (boost::asio::has_service<BlockingPool>(loop->context)) {
      boost::asio::use_service<BlockingPool>(loop->context).join();
    }
  }
}

Executor Runtime::executor() const { return impl_->main.context.get_executor(); }

std::size_t Runtime::worker_threads() const { return impl_->main.threads.size(); }

Executor serving_executor(const Executor& executor) {
  const Executor plain = plain_executor(executor);
  auto& context = boost::asio::query(plain, boost::asio::execution::context);
  if (!boost::asio::has_service<ServingLoops>(context)) return plain;
  return boost::asio::use_service<ServingLoops>(context).next().value_or(plain);
}

Executor side_executor(const Executor& executor) {
  const Executor plain = plain_executor(executor);
  auto& context = boost::asio::query(plain, boost::asio::execution::context);
  if (!boost::asio::has_service<SideLoop>(context)) return plain;
  return boost::asio::use_service<SideLoop>(context).executor().value_or(plain);
}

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

namespace {

thread_local GiveUpBlocking* t_give_up = nullptr;

// Who gets to decide the end of a wait for blocking work: the work, by
// ending, or a timeout, by giving the wait up first.
enum class WaitEnd : int { Open, WorkEnded, GivenUp };

struct BlockingWait {
  explicit BlockingWait(std::source_location where) : where(where) {}
  std::atomic<WaitEnd> end{WaitEnd::Open};
  const std::source_location where;

  bool settle(WaitEnd how) {
    WaitEnd open = WaitEnd::Open;
    return end.compare_exchange_strong(open, how, std::memory_order_acq_rel);
  }
};

// In the wait's cancellation slot; runs on the waiting coroutine's executor,
// within the emitting call. A plain cancellation takes effect at the
// coroutine's next wait, as for any code that does not wait.
struct GiveUpOnCancel {
  std::shared_ptr<BlockingWait> wait;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none || !GiveUpBlocking::active()) return;
    if (wait->settle(WaitEnd::GivenUp)) GiveUpBlocking::note(wait->where);
  }
};

}  // namespace

GiveUpBlocking::GiveUpBlocking() : outer_(t_give_up) { t_give_up = this; }

GiveUpBlocking::~GiveUpBlocking() { t_give_up = outer_; }

bool GiveUpBlocking::active() { return t_give_up != nullptr; }

void GiveUpBlocking::note(const std::source_location& where) {
  if (t_give_up != nullptr && !t_give_up->given_up_) t_give_up->given_up_ = where;
}

Awaitable<void> run_blocking(std::move_only_function<void()> job, std::source_location where) {
  auto initiation = [](auto handler, std::move_only_function<void()> job, std::source_location where) {
    Executor executor = boost::asio::get_associated_executor(handler);
    auto& pool = boost::asio::use_service<BlockingPool>(
        boost::asio::query(executor, boost::asio::execution::context));
    // Keeps the runtime's io_context alive while the job runs elsewhere.
    Executor tracked = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    auto wait = std::make_shared<BlockingWait>(where);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<GiveUpOnCancel>(GiveUpOnCancel{wait});
    // The job logs in the context of the task that hands it over. The handler
    // (and with it the waiting frames) is held until the job has ended.
    boost::asio::post(pool.executor(), [job = std::move(job), handler = std::move(handler), wait = std::move(wait),
                                        tracked = std::move(tracked), context = log::Context::current()]() mutable {
      {
        const auto task_log = std::make_shared<log::detail::TaskLog>(std::move(context));
        const log::detail::TaskLogScope scope(task_log.get());
        job();
      }
      Executor target = tracked;
      if (wait->settle(WaitEnd::WorkEnded)) {
        boost::asio::post(target, [handler = std::move(handler), tracked = std::move(tracked)]() mutable {
          std::move(handler)();
        });
        return;
      }
      // Given up: the frames are destroyed unresumed, on their executor.
      boost::asio::post(target, [handler = std::move(handler), tracked = std::move(tracked)]() mutable {
        auto dropped = std::move(handler);
      });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable, std::move(job), where);
}

}  // namespace detail

}  // namespace base::async
