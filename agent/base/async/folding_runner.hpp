#pragma once
// Work of one kind done by one runner at a time, however often it is asked
// for. What is asked for while the runner runs is folded into what waits, in
// whatever form the work keeps it (a flag, a queue, who asked); the runner
// takes it when it is done with what it was doing. A turn ends in the same
// step that finds nothing more to take, so a request made just as the turn
// ends is either taken by it or starts the next turn: none is lost, and no
// two turns run at once.
//
// Two ways to ask. `add`: the request waits like any other and the turn
// takes everything from what waits, one `next` after another. `claim`: the
// request is the turn's own work, and what was folded in meanwhile is handed
// back by `finish` for the caller to ask again.
//
//   FoldingRunner<std::deque<Job>> jobs;
//   if (auto turn = jobs.add([&](auto& waiting) { waiting.push_back(job); return true; }))
//     spawn(drive(std::move(*turn)));
//   ... drive: while (auto job = turn.next(take_front)) co_await make(*job);
//
//   FoldingRunner<bool> sync;
//   if (auto turn = sync.claim([](bool& again) { again = true; })) ... run, then
//   if (turn->finish([](bool& again) { return std::exchange(again, false); })) ask again;
//
// The turn travels with the work (into a task, through an upload) and frees
// the runner when it is dropped, however the work ended: an aborted turn
// leaves what waits to the next one. The turn keeps the runner's state
// alive, so the runner's owner may go first.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace base::async {

template <typename Waiting>
class FoldingRunner {
  struct State {
    std::mutex mutex;
    Waiting waiting{};
    bool running = false;
  };

 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept : state_(std::move(other.state_)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        end();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { end(); }

    // Whether the turn is still this one's: `next` found nothing, `finish`
    // or a move ends it.
    bool held() const { return state_ != nullptr; }

    // `take(waiting)` takes the next piece of work; when it takes none (its
    // result tests false), the turn ends with it, under the same lock.
    template <typename Take>
    std::invoke_result_t<Take&, Waiting&> next(Take&& take) {
      if (!state_) return {};
      const std::shared_ptr<State> state = state_;
      const std::lock_guard lock(state->mutex);
      auto taken = take(state->waiting);
      if (!taken) {
        state->running = false;
        state_.reset();
      }
      return taken;
    }

    // Ends the turn; what `take(waiting)` makes of the requests folded in
    // meanwhile, under the same lock.
    template <typename Take>
    std::invoke_result_t<Take&, Waiting&> finish(Take&& take) {
      if (!state_) return {};
      const std::shared_ptr<State> state = std::exchange(state_, nullptr);
      const std::lock_guard lock(state->mutex);
      state->running = false;
      return take(state->waiting);
    }

   private:
    friend class FoldingRunner;
    explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void end() {
      if (!state_) return;
      const std::shared_ptr<State> state = std::exchange(state_, nullptr);
      const std::lock_guard lock(state->mutex);
      state->running = false;
    }

    std::shared_ptr<State> state_;
  };

  FoldingRunner() = default;
  FoldingRunner(const FoldingRunner&) = delete;
  FoldingRunner& operator=(const FoldingRunner&) = delete;
  // Moves with its owner; the turns on their way keep to it.
  FoldingRunner(FoldingRunner&&) noexcept = default;
  FoldingRunner& operator=(FoldingRunner&&) noexcept = default;
  ~FoldingRunner() = default;

  // `fold(waiting)` adds the request to what waits and says whether
  // anything does. A turn when something waits and no runner runs: the
  // caller then starts what drives it (`next` until it gives none).
  template <typename Fold>
  std::optional<Turn> add(Fold&& fold) {
    const std::lock_guard lock(state_->mutex);
    const bool waits = fold(state_->waiting);
    if (!waits || state_->running) return std::nullopt;
    state_->running = true;
    return Turn(state_);
  }

  // A turn whose own work the request is, when no runner runs and
  // `admit(waiting)` lets it in; while a runner runs, `folded(waiting)`
  // keeps the request for that runner's `finish`.
  template <typename Folded, typename Admit>
  std::optional<Turn> claim(Folded&& folded, Admit&& admit) {
    const std::lock_guard lock(state_->mutex);
    if (state_->running) {
      folded(state_->waiting);
      return std::nullopt;
    }
    if (!admit(std::as_const(state_->waiting))) return std::nullopt;
    state_->running = true;
    return Turn(state_);
  }
  template <typename Folded>
  std::optional<Turn> claim(Folded&& folded) {
    return claim(std::forward<Folded>(folded), [](const Waiting&) { return true; });
  }

  // Reads or changes what waits without asking for a turn.
  template <typename Change>
  std::invoke_result_t<Change&, Waiting&> with_waiting(Change&& change) {
    const std::lock_guard lock(state_->mutex);
    return change(state_->waiting);
  }

  // Whether a turn is on its way.
  bool running() const {
    const std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace base::async
