#pragma once
// How often the trays of one account may have what a tenancy stores
// changed. Each change is written to the database at once, so that what
// every tray is shown is what a restart reads, a kill included; a tray that
// flips a setting as fast as it is answered would then decide how much the
// disk is written. So every account has a budget of writes, shared by all
// its trays: a bucket of kSettingsWriteBurst writes, refilled at
// kSettingsWritesPerSecond. A tray's Settings waits for a write of its
// account's budget before the tenancy is asked, and is answered once
// handled: while the budget is spent, the account's requests are read more
// slowly, and nothing is told that is not stored. A Settings that changes
// nothing gives its write back.

#include <memory>
#include <mutex>
#include <optional>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"

namespace manager::tenancies {

inline constexpr double kSettingsWriteBurst = 5;
inline constexpr double kSettingsWritesPerSecond = 2;

class SettingsWriteBudget;

// One write taken from an account's budget, carried with the Settings to
// the tenancy. Spent when the tenancy stores; given back otherwise, when it
// goes. Holding none (the agent's own settings) limits nothing.
class SettingsWrite {
 public:
  SettingsWrite() = default;
  SettingsWrite(SettingsWrite&& other) noexcept = default;
  SettingsWrite& operator=(SettingsWrite&& other) noexcept;
  SettingsWrite(const SettingsWrite&) = delete;
  SettingsWrite& operator=(const SettingsWrite&) = delete;
  ~SettingsWrite();

  // The tenancy stored: the write is used.
  void spend() { budget_.reset(); }

 private:
  friend class SettingsWriteBudget;
  explicit SettingsWrite(std::shared_ptr<SettingsWriteBudget> budget) : budget_(std::move(budget)) {}
  std::shared_ptr<SettingsWriteBudget> budget_;
};

// The budget of one account's trays. Thread-safe: its trays are served on
// loops of their own.
class SettingsWriteBudget : public std::enable_shared_from_this<SettingsWriteBudget> {
 public:
  // `clock` outlives the budget.
  explicit SettingsWriteBudget(base::async::Clock& clock);

  // Waits until the budget holds a write, and takes it.
  base::async::Awaitable<SettingsWrite> take();

 private:
  friend class SettingsWrite;
  // Takes a write when there is one; otherwise how long until there is.
  std::optional<base::async::Clock::Duration> try_take();
  void give_back();

  base::async::Clock* clock_;
  std::mutex mutex_;
  double available_ = kSettingsWriteBurst;
  base::async::Clock::Instant refilled_;
};

}  // namespace manager::tenancies
