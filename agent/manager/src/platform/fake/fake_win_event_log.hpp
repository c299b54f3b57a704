#pragma once
// An event log for tests: it records what was subscribed, can refuse a
// subscription with an error code, and runs a subscription's callback on the
// caller's thread as the log's own threads would.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/src/platform/win_event_subscription.hpp"

namespace manager::platform::testing {

class FakeWinEventLog final : public WinEventLog {
 public:
  struct Subscribed {
    std::string query;
    bool start_at_oldest = false;
  };

  FakeWinEventLog();

  base::Result<std::unique_ptr<EventLogSubscriptionHandle>, std::uint32_t> subscribe(
      std::string_view query, bool start_at_oldest, WinEventCallbackContext* context) override;

  // The next subscribe fails with `code`.
  void fail_next_subscribe(std::uint32_t code);
  // Every subscribe call that succeeded, in order.
  std::vector<Subscribed> subscriptions() const;
  // Subscriptions whose handle is still open.
  std::size_t open_count() const;

  // Runs the callback of the latest open subscription with `action` and
  // `render`; false when none is open. Blocks while the callback does, so
  // a test that fills the queue calls it from a thread of its own.
  bool deliver(std::uint32_t action, const RenderEvent& render);
  // Delivers `xml` as the log renders it (UTF-16).
  bool deliver_xml(std::string_view xml);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace manager::platform::testing
