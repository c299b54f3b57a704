/*
 * Meters log lines per account: take() does the bucket arithmetic under the budget's mutex, and
 * admit() adds the fixed line cost and reports earlier refusals. TrayLogBudgets hands out one
 * shared budget per account, and RecentRequesters holds such pointers to find whom to charge.
 */
#include "ipc/log_budget.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log/log.hpp"

namespace ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc";

}  // namespace

TrayLogBudget::TrayLogBudget(base::async::Clock& clock, std::string account)
    : clock_(&clock), account_(std::move(account)), refilled_(clock.now()) {}

TrayLogBudget::Grant TrayLogBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  // A reading that is not later leaves the balance alone, so credit is never taken back.
  if (now > refilled_) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    available_ = std::min<double>(kTrayLogBurst, available_ + seconds * kTrayLogRate);
    refilled_ = now;
  }
  // A refusal spends nothing, so a shorter line may still fit.
  if (static_cast<double>(bytes) > available_) {
    ++dropped_;
    return Grant{};
  }
  available_ -= static_cast<double>(bytes);
  // Reset under the lock, so each refusal is reported once.
  return Grant{.allowed = true, .dropped = std::exchange(dropped_, 0)};
}

bool TrayLogBudget::admit(std::size_t text_bytes) {
  const Grant grant = take(text_bytes + kTrayLogLineCost);
  if (grant.dropped > 0) {
    MG_WARN("Left out {} log line(s) of this account's trays over its budget", grant.dropped,
            field("user_id", account_));
  }
  return grant.allowed;
}

void RecentRequesters::note(SharedTrayLogBudget requester) {
  if (!requester) return;
  std::lock_guard lock(mutex_);
  if (latest_.size() == kKept) latest_.pop_front();
  latest_.push_back(std::move(requester));
}

SharedTrayLogBudget RecentRequesters::busiest() const {
  std::lock_guard lock(mutex_);
  std::map<const TrayLogBudget*, std::size_t> counts;
  std::size_t most = 0;
  // Budgets are counted by address, one per account.
  for (const auto& requester : latest_) most = std::max(most, ++counts[requester.get()]);
  // Newest first, which settles ties: after alice, bob both count 1 and bob is returned.
  for (auto it = latest_.rbegin(); it != latest_.rend(); ++it) {
    if (counts[it->get()] == most) return *it;
  }
  return nullptr;
}

SharedTrayLogBudget TrayLogBudgets::of(const std::optional<std::string>& sid) {
  const std::string account = sid.value_or(std::string());
  // No lock here: calls must not overlap.
  auto [it, inserted] = budgets_.try_emplace(account);
  if (inserted) it->second = std::make_shared<TrayLogBudget>(*clock_, account);
  return it->second;
}

}  // namespace ipc
