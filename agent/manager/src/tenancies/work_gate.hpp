#pragma once
// Work of one kind that a tenancy does one at a time, however often it is
// asked for: requests made while it is on its way do not start it once
// each, they are folded into one more run, made once the current one is done
// with. Every request is answered by a run that began after it was made, and
// a caller repeating the request costs two runs at most.
//
//   WorkGate gate = new_work_gate();
//   if (auto claim = WorkClaim::take(gate)) ...   // none: folded
//   ...
//   if (claim.finish()) ...   // asked again meanwhile: request once more
//
// The claim travels with the work and frees the gate when it ends, however
// it ends; only `finish` reports the request folded meanwhile (an aborted
// run drops it with the tenancy).

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace manager::tenancies {

enum class WorkState {
  kIdle,
  kBusy,       // a run is on its way
  kBusyAgain,  // and another was asked for meanwhile
};

using WorkGate = std::shared_ptr<std::atomic<WorkState>>;

inline WorkGate new_work_gate() { return std::make_shared<std::atomic<WorkState>>(WorkState::kIdle); }

class WorkClaim {
 public:
  // Holds nothing.
  WorkClaim() = default;
  // The gate, or none while another claim holds it (the request is then
  // folded into the run after that one).
  static std::optional<WorkClaim> take(const WorkGate& gate) {
    if (!gate) return std::nullopt;
    // The run may end between two looks at the gate: the request then takes
    // the gate freed by it rather than being folded into a run that never
    // comes.
    auto seen = gate->load();
    while (true) {
      if (seen == WorkState::kBusyAgain) return std::nullopt;
      const WorkState next = seen == WorkState::kIdle ? WorkState::kBusy : WorkState::kBusyAgain;
      if (gate->compare_exchange_weak(seen, next)) {
        if (next == WorkState::kBusy) return WorkClaim(gate);
        return std::nullopt;
      }
    }
  }

  WorkClaim(WorkClaim&& other) noexcept : gate_(std::move(other.gate_)) {}
  WorkClaim& operator=(WorkClaim&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  WorkClaim(const WorkClaim&) = delete;
  WorkClaim& operator=(const WorkClaim&) = delete;
  ~WorkClaim() { release(); }

  // Frees the gate; true when a request was folded in meanwhile, which the
  // caller then makes again.
  bool finish() { return release() == WorkState::kBusyAgain; }

 private:
  explicit WorkClaim(WorkGate gate) : gate_(std::move(gate)) {}
  WorkState release() {
    if (!gate_) return WorkState::kIdle;
    return std::exchange(gate_, nullptr)->exchange(WorkState::kIdle);
  }

  WorkGate gate_;
};

}  // namespace manager::tenancies
