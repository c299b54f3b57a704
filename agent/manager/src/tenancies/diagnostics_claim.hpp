#pragma once
// One diagnostics package at a time per tenancy, and none soon after the
// last. A package zips the whole log folder and goes up whole, tens of
// megabytes: an account's requests made while one is built or uploaded are
// answered by it, and so are those made within kPackageAnswersFor after the
// service took it, from the same session. A request made later builds a
// fresh package.
//
// The gate is the tenancy's: a package holds its user's tray log and goes to
// the company of its session, so another account's package, or the one a
// session since ended sent, answers nobody else. The service's request wants
// a package begun after it: it folds into none already sent, and one made
// while a package is on its way gets one more.
//
// The claim travels with the command, then the upload, and frees the gate
// when it ends, however it ends. A package whose upload failed answers
// nothing: the requests folded into it are made again once it ends, and the
// next one builds another (an aborted run drops them with the tenancy). One
// that could not be built answers the accounts of its session as one sent
// then would: built again at once, from the same files, it would most
// likely fail again, and each attempt costs the machine a pass over them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/clock.hpp"
#include "base/async/folding_runner.hpp"

namespace manager::tenancies {

// Long enough that a tray repeating its request, or a user clicking again
// while the first package goes up, costs the machine one package; short
// enough that a user who has reproduced a problem since can send it soon.
inline constexpr std::chrono::seconds kPackageAnswersFor{60};

// Who asks for a package.
enum class DiagnosticsAsker {
  kAccount,  // a tray: a package sent or on its way answers it
  kService,  // the management service: wants one begun after it asked
};

// What the gate keeps between packages.
struct DiagnosticsFolded {
  struct Sent {
    base::async::Clock::Instant at;
    std::uint64_t session;
  };
  // Asked while the package is on its way: by the service; by accounts, in
  // the session of the first of them, and whether in others too.
  bool service_waits = false;
  std::optional<std::uint64_t> account_session;
  bool accounts_of_other_sessions = false;
  std::optional<Sent> last_sent;
};

class DiagnosticsGateState {
 public:
  // No package is on its way.
  bool idle() const { return !runner_.running(); }

 private:
  friend class DiagnosticsClaim;
  base::async::FoldingRunner<DiagnosticsFolded> runner_;
};

using DiagnosticsGate = std::shared_ptr<DiagnosticsGateState>;

inline DiagnosticsGate new_diagnostics_gate() { return std::make_shared<DiagnosticsGateState>(); }

class DiagnosticsClaim {
 public:
  using Instant = base::async::Clock::Instant;

  // Holds nothing.
  DiagnosticsClaim() = default;
  // The gate, for a request made at `now` in the session `session`; none
  // when a package answers it (one on its way, or, for an account, one sent
  // less than kPackageAnswersFor before in that session).
  static std::optional<DiagnosticsClaim> take(const DiagnosticsGate& gate, DiagnosticsAsker asker, Instant now,
                                              std::uint64_t session);

  DiagnosticsClaim(DiagnosticsClaim&& other) noexcept = default;
  DiagnosticsClaim& operator=(DiagnosticsClaim&& other) noexcept;
  DiagnosticsClaim(const DiagnosticsClaim&) = delete;
  DiagnosticsClaim& operator=(const DiagnosticsClaim&) = delete;
  ~DiagnosticsClaim();

  // The service took the package at `now`, in the session `session`. Frees
  // the gate; the request the caller then makes again, for those folded in
  // meanwhile that it does not answer.
  std::optional<DiagnosticsAsker> sent(Instant now, std::uint64_t session);
  // No package arrived (none was built, or its upload failed). Frees the
  // gate; the request the caller then makes again, for those folded in
  // meanwhile.
  std::optional<DiagnosticsAsker> finish();
  // The package could not be built, at `now`, in the session `session`: it
  // answers the accounts of that session as `sent` would. Frees the gate;
  // the request the caller then makes again.
  std::optional<DiagnosticsAsker> build_failed(Instant now, std::uint64_t session) { return sent(now, session); }

 private:
  using Turn = base::async::FoldingRunner<DiagnosticsFolded>::Turn;
  explicit DiagnosticsClaim(Turn turn) : turn_(std::move(turn)) {}
  std::optional<DiagnosticsAsker> release(const std::optional<DiagnosticsFolded::Sent>& sent);

  std::optional<Turn> turn_;
};

}  // namespace manager::tenancies
