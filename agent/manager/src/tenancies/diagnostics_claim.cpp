#include "manager/src/tenancies/diagnostics_claim.hpp"

#include <utility>

namespace manager::tenancies {

std::optional<DiagnosticsClaim> DiagnosticsClaim::take(const DiagnosticsGate& gate, DiagnosticsAsker asker,
                                                       Instant now, std::uint64_t session) {
  if (!gate) return std::nullopt;
  auto turn = gate->runner_.claim(
      [&](DiagnosticsFolded& folded) {
        if (asker == DiagnosticsAsker::kService) {
          folded.service_waits = true;
        } else if (!folded.account_session) {
          folded.account_session = session;
        } else if (*folded.account_session != session) {
          folded.accounts_of_other_sessions = true;
        }
      },
      [&](const DiagnosticsFolded& folded) {
        return asker != DiagnosticsAsker::kAccount || !folded.last_sent || folded.last_sent->session != session ||
               now >= folded.last_sent->at + kPackageAnswersFor;
      });
  if (!turn) return std::nullopt;
  return DiagnosticsClaim(std::move(*turn));
}

DiagnosticsClaim& DiagnosticsClaim::operator=(DiagnosticsClaim&& other) noexcept {
  if (this != &other) {
    (void)release(std::nullopt);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

// The requests folded into a claim dropped unfinished go with it: only an
// aborted run drops one, and the tenancy that asked ends with it.
DiagnosticsClaim::~DiagnosticsClaim() { (void)release(std::nullopt); }

std::optional<DiagnosticsAsker> DiagnosticsClaim::sent(Instant now, std::uint64_t session) {
  return release(DiagnosticsFolded::Sent{.at = now, .session = session});
}

std::optional<DiagnosticsAsker> DiagnosticsClaim::finish() { return release(std::nullopt); }

std::optional<DiagnosticsAsker> DiagnosticsClaim::release(const std::optional<DiagnosticsFolded::Sent>& sent) {
  if (!turn_) return std::nullopt;
  Turn turn = std::move(*turn_);
  turn_.reset();
  return turn.finish([&sent](DiagnosticsFolded& folded) -> std::optional<DiagnosticsAsker> {
    const bool service = std::exchange(folded.service_waits, false);
    const std::optional<std::uint64_t> account = std::exchange(folded.account_session, std::nullopt);
    const bool other_sessions = std::exchange(folded.accounts_of_other_sessions, false);
    if (sent) folded.last_sent = sent;
    if (service) return DiagnosticsAsker::kService;
    // The package answers the accounts that asked in its session; asked
    // again, the others' requests go to the window of the session then in
    // place.
    if (account && (!sent || other_sessions || *account != sent->session)) return DiagnosticsAsker::kAccount;
    return std::nullopt;
  });
}

}  // namespace manager::tenancies
