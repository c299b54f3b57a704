#pragma once
// One diagnostics package at a time per tenancy. A package zips the whole
// log folder, so requests made while one is built or uploaded do not start
// one each: they are folded into one more package, built when the current
// one is done with. Every request is answered by a package built after it
// was made, and a tray repeating the request costs two packages at most.
//
//   DiagnosticsGate gate = new_diagnostics_gate();
//   if (auto claim = DiagnosticsClaim::take(gate)) ...   // none: folded
//   ...
//   if (claim.finish()) ...   // asked again meanwhile: request once more
//
// The claim travels with the work (the command, then the upload) and frees
// the gate when it ends, however it ends; only `finish` reports the request
// folded meanwhile (an aborted package drops it with the tenancy).

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace manager::tenancies {

enum class DiagnosticsState {
  kIdle,
  kBusy,       // a package is on its way
  kBusyAgain,  // and another was asked for meanwhile
};

using DiagnosticsGate = std::shared_ptr<std::atomic<DiagnosticsState>>;

inline DiagnosticsGate new_diagnostics_gate() {
  return std::make_shared<std::atomic<DiagnosticsState>>(DiagnosticsState::kIdle);
}

class DiagnosticsClaim {
 public:
  // Holds nothing.
  DiagnosticsClaim() = default;
  // The gate, or none while another claim holds it (the request is then
  // folded into the package after that one).
  static std::optional<DiagnosticsClaim> take(const DiagnosticsGate& gate) {
    if (!gate) return std::nullopt;
    auto expected = DiagnosticsState::kIdle;
    if (gate->compare_exchange_strong(expected, DiagnosticsState::kBusy)) return DiagnosticsClaim(gate);
    expected = DiagnosticsState::kBusy;
    (void)gate->compare_exchange_strong(expected, DiagnosticsState::kBusyAgain);
    return std::nullopt;
  }

  DiagnosticsClaim(DiagnosticsClaim&& other) noexcept : gate_(std::move(other.gate_)) {}
  DiagnosticsClaim& operator=(DiagnosticsClaim&& other) noexcept {
    if (this != &other) {
      release();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  DiagnosticsClaim(const DiagnosticsClaim&) = delete;
  DiagnosticsClaim& operator=(const DiagnosticsClaim&) = delete;
  ~DiagnosticsClaim() { release(); }

  // Frees the gate; true when a request was folded in meanwhile, which the
  // caller then makes again.
  bool finish() { return release() == DiagnosticsState::kBusyAgain; }

 private:
  explicit DiagnosticsClaim(DiagnosticsGate gate) : gate_(std::move(gate)) {}
  DiagnosticsState release() {
    if (!gate_) return DiagnosticsState::kIdle;
    return std::exchange(gate_, nullptr)->exchange(DiagnosticsState::kIdle);
  }

  DiagnosticsGate gate_;
};

}  // namespace manager::tenancies
