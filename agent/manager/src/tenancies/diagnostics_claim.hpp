#pragma once
// One diagnostics package at a time per tenancy. A package zips the whole
// log folder, so a request made while one is built or uploaded joins that
// one instead of starting another: a tray repeating the request costs one
// package, not one each.
//
//   DiagnosticsGate gate = new_diagnostics_gate();
//   if (auto claim = DiagnosticsClaim::take(gate)) ...   // none: joined
//
// The claim travels with the work (the command, then the upload) and frees
// the gate when it ends, however it ends.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace manager::tenancies {

// Set while a package is on its way.
using DiagnosticsGate = std::shared_ptr<std::atomic<bool>>;

inline DiagnosticsGate new_diagnostics_gate() { return std::make_shared<std::atomic<bool>>(false); }

class DiagnosticsClaim {
 public:
  // Holds nothing.
  DiagnosticsClaim() = default;
  // The gate, or none while another claim holds it.
  static std::optional<DiagnosticsClaim> take(const DiagnosticsGate& gate) {
    if (!gate || gate->exchange(true)) return std::nullopt;
    return DiagnosticsClaim(gate);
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

 private:
  explicit DiagnosticsClaim(DiagnosticsGate gate) : gate_(std::move(gate)) {}
  void release() {
    if (gate_) std::exchange(gate_, nullptr)->store(false);
  }

  DiagnosticsGate gate_;
};

}  // namespace manager::tenancies
