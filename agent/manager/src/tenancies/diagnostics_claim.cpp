#include "manager/src/tenancies/diagnostics_claim.hpp"

#include <utility>

namespace manager::tenancies {

bool DiagnosticsGateState::idle() const {
  const std::lock_guard lock(mutex_);
  return !busy_;
}

std::optional<DiagnosticsClaim> DiagnosticsClaim::take(const DiagnosticsGate& gate, DiagnosticsAsker asker,
                                                       Instant now, std::uint64_t session) {
  if (!gate) return std::nullopt;
  DiagnosticsGateState& state = *gate;
  const std::lock_guard lock(state.mutex_);
  if (state.busy_) {
    if (asker == DiagnosticsAsker::kService) {
      state.service_waits_ = true;
    } else if (!state.account_session_) {
      state.account_session_ = session;
    } else if (*state.account_session_ != session) {
      state.accounts_of_other_sessions_ = true;
    }
    return std::nullopt;
  }
  if (asker == DiagnosticsAsker::kAccount && state.last_sent_ && state.last_sent_->session == session &&
      now < state.last_sent_->at + kPackageAnswersFor) {
    return std::nullopt;
  }
  state.busy_ = true;
  return DiagnosticsClaim(gate);
}

DiagnosticsClaim::DiagnosticsClaim(DiagnosticsGate gate) : gate_(std::move(gate)) {}

DiagnosticsClaim::DiagnosticsClaim(DiagnosticsClaim&& other) noexcept : gate_(std::move(other.gate_)) {}

DiagnosticsClaim& DiagnosticsClaim::operator=(DiagnosticsClaim&& other) noexcept {
  if (this != &other) {
    (void)release(std::nullopt);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

DiagnosticsClaim::~DiagnosticsClaim() { (void)release(std::nullopt); }

std::optional<DiagnosticsAsker> DiagnosticsClaim::sent(Instant now, std::uint64_t session) {
  return release(DiagnosticsGateState::Sent{now, session});
}

std::optional<DiagnosticsAsker> DiagnosticsClaim::finish() { return release(std::nullopt); }

std::optional<DiagnosticsAsker> DiagnosticsClaim::release(const std::optional<DiagnosticsGateState::Sent>& sent) {
  if (!gate_) return std::nullopt;
  // Held to the end: the claim may hold the last reference.
  const DiagnosticsGate gate = std::exchange(gate_, nullptr);
  DiagnosticsGateState& state = *gate;
  const std::lock_guard lock(state.mutex_);
  const bool service = std::exchange(state.service_waits_, false);
  const std::optional<std::uint64_t> account = std::exchange(state.account_session_, std::nullopt);
  const bool other_sessions = std::exchange(state.accounts_of_other_sessions_, false);
  state.busy_ = false;
  if (sent) state.last_sent_ = sent;
  if (service) return DiagnosticsAsker::kService;
  // The package answers the accounts that asked in its session; asked again,
  // the others' requests go to the window of the session then in place.
  if (account && (!sent || other_sessions || *account != sent->session)) return DiagnosticsAsker::kAccount;
  return std::nullopt;
}

}  // namespace manager::tenancies
