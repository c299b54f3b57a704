#pragma once
// How much of the log the trays of one account may fill. A tray decides how
// often it sends a frame or a request whose handling writes a line, and how
// often it hangs up and connects again; without a budget it decides how fast
// the log grows. So every line a tray's input causes is charged to its
// account's budget: one per account (the SID of the client's owner; clients
// without one share one), kept by the pipe server for as long as it runs and
// shared by all the account's connections, so that reconnecting does not
// renew it.
//
// A bucket of kTrayLogBurst bytes, refilled at kTrayLogRate bytes a second
// (a few megabytes an hour); a line costs its variable text and
// kTrayLogLineCost more. A line that does not fit is not written; the next
// line that fits is preceded by WARN "Left out N log line(s) of this
// account's trays over its budget" (field user_id), so that the gap shows.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/clock.hpp"

namespace ipc {

inline constexpr std::size_t kTrayLogBurst = 64 * 1024;
inline constexpr std::size_t kTrayLogRate = 1024;
// What a line costs besides its variable text: time, level, target, fields.
inline constexpr std::size_t kTrayLogLineCost = 128;

class TrayLogBudget {
 public:
  // `clock` outlives the budget; `account` names it in the "Left out" line.
  explicit TrayLogBudget(base::async::Clock& clock, std::string account = {});

  struct Grant {
    bool allowed = false;
    // Lines refused since the last one allowed; reported with an allowed one.
    std::size_t dropped = 0;
    friend bool operator==(const Grant&, const Grant&) = default;
  };
  // Spends `bytes` when the budget holds them. Thread-safe.
  Grant take(std::size_t bytes);

  // Spends a line with `text_bytes` of variable text when the budget holds
  // it, after logging the lines left out before it. True: write the line.
  // Thread-safe.
  bool admit(std::size_t text_bytes);

 private:
  base::async::Clock* clock_;
  std::string account_;
  std::mutex mutex_;
  double available_ = kTrayLogBurst;
  base::async::Clock::Instant refilled_;
  std::size_t dropped_ = 0;
};

using SharedTrayLogBudget = std::shared_ptr<TrayLogBudget>;

// The variable text of a line made only of the program's own words.
inline constexpr std::size_t kNoVariableText = 0;

// A line that `budget` holds (none: no limit).
inline bool within_log_budget(const SharedTrayLogBudget& budget, std::size_t text_bytes) {
  return !budget || budget->admit(text_bytes);
}

// The accounts whose trays sent one tenancy its latest commands, by their
// budgets. What a tenancy publishes follows from the commands it is sent,
// and in single-user mode every account's trays share one tenancy: a line
// about its events (a tray that fell behind them) is charged to the account
// that sent most of the latest commands, not to the tray that reads them.
// Thread-safe.
class RecentRequesters {
 public:
  // How many of the latest commands are counted.
  static constexpr std::size_t kKept = 64;

  // `requester` sent the tenancy a command (none: ignored).
  void note(SharedTrayLogBudget requester);
  // The budget of the account that sent the most of the latest commands
  // (of the one that sent the latest, on a tie); none before any.
  SharedTrayLogBudget busiest() const;

 private:
  mutable std::mutex mutex_;
  std::deque<SharedTrayLogBudget> latest_;
};

// The budget of each account, made on its first connection. Belongs to the
// pipe server's accept loop.
class TrayLogBudgets {
 public:
  // `clock` outlives the budgets.
  explicit TrayLogBudgets(base::async::Clock& clock) : clock_(&clock) {}

  // The budget of the account `sid` (none: the clients without one).
  SharedTrayLogBudget of(const std::optional<std::string>& sid);

 private:
  base::async::Clock* clock_;
  std::map<std::string, SharedTrayLogBudget, std::less<>> budgets_;
};

}  // namespace ipc
