/*
 * Keeps subscriptions in a state shared by the log and its handles, and runs their callbacks on
 * the thread that delivers. A delivery picks the newest open subscription and counts itself as
 * running under the lock, then calls back without it. Destroying a handle closes the subscription
 * and waits for that count to reach zero, so the callback context must live until the handle is
 * gone.
 */
#include "manager/src/platform/fake/fake_win_event_log.hpp"

#include <utility>

#include "base/codec/utf.hpp"

namespace manager::platform::testing {

// Held by shared pointer from the log and from each handle, so a handle may outlive the log.
struct FakeWinEventLog::State {
  struct Open {
    WinEventCallbackContext* context = nullptr;
    bool open = true;
    int running = 0;  // callbacks in progress
  };
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::optional<std::uint32_t> fail_next;
  std::vector<Subscribed> subscribed;
  std::vector<std::shared_ptr<Open>> opened;
};

namespace {

// Closing waits for the callbacks in progress, as the real log does.
class FakeHandle final : public EventLogSubscriptionHandle {
 public:
  FakeHandle(std::shared_ptr<FakeWinEventLog::State> state, std::shared_ptr<FakeWinEventLog::State::Open> open)
      : state_(std::move(state)), open_(std::move(open)) {}
  // Marking it closed first keeps new deliveries away while the running ones finish. A callback
  // must not destroy its own handle: its own count would keep this wait from ending.
  ~FakeHandle() override {
    std::unique_lock lock(state_->mutex);
    open_->open = false;
    state_->idle.wait(lock, [&] { return open_->running == 0; });
  }

 private:
  std::shared_ptr<FakeWinEventLog::State> state_;
  std::shared_ptr<FakeWinEventLog::State::Open> open_;
};

}  // namespace

FakeWinEventLog::FakeWinEventLog() : state_(std::make_shared<State>()) {}

base::Result<std::unique_ptr<EventLogSubscriptionHandle>, std::uint32_t> FakeWinEventLog::subscribe(
    std::string_view query, bool start_at_oldest, WinEventCallbackContext* context) {
  std::lock_guard lock(state_->mutex);
  // Taking the code out makes the failure apply to one call, and a refused subscription leaves no
  // record.
  if (auto code = std::exchange(state_->fail_next, std::nullopt)) return std::unexpected(*code);
  state_->subscribed.push_back({std::string(query), start_at_oldest});
  auto open = std::make_shared<State::Open>();
  open->context = context;
  state_->opened.push_back(open);
  return std::make_unique<FakeHandle>(state_, std::move(open));
}

void FakeWinEventLog::fail_next_subscribe(std::uint32_t code) {
  std::lock_guard lock(state_->mutex);
  state_->fail_next = code;
}

std::vector<FakeWinEventLog::Subscribed> FakeWinEventLog::subscriptions() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscribed;
}

std::size_t FakeWinEventLog::open_count() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& o : state_->opened) n += o->open ? 1 : 0;
  return n;
}

bool FakeWinEventLog::deliver(std::uint32_t action, const RenderEvent& render) {
  std::shared_ptr<State::Open> target;
  {
    std::lock_guard lock(state_->mutex);
    // Searched from the back because closed entries stay in the list; with the last of three
    // closed, the second is chosen.
    for (auto it = state_->opened.rbegin(); it != state_->opened.rend(); ++it) {
      if ((*it)->open) {
        target = *it;
        break;
      }
    }
    if (!target) return false;
    // Raised under the same lock that saw the subscription open, so its handle cannot finish
    // closing before the callback starts.
    ++target->running;
  }
  // Called without the lock, since the callback may block and other threads still need the log
  // meanwhile.
  win_event_callback(action, target->context, render);
  {
    std::lock_guard lock(state_->mutex);
    --target->running;
  }
  // Handles share one condition variable, so all waiters are woken and each checks its own count.
  state_->idle.notify_all();
  return true;
}

bool FakeWinEventLog::deliver_xml(std::string_view xml) {
  // Text that is not valid UTF-8 is still delivered, as an empty string.
  auto units = base::codec::utf8_to_utf16(xml);
  std::u16string text = units ? std::move(*units) : std::u16string();
  return deliver(static_cast<std::uint32_t>(SubscribeAction::Deliver),
                 [text]() -> base::Result<std::u16string, std::uint32_t> { return text; });
}

}  // namespace manager::platform::testing
