#pragma once
// Push subscriptions of the event log. The log calls win_event_callback on
// threads of its own for every matching event; the callback reads the event
// into a record and queues it, waiting on that thread while the queue of 16
// is full, so that a slow consumer loses nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/mpsc.hpp"
#include "base/error/error.hpp"
#include "manager/src/platform/event_export.hpp"
#include "manager/src/platform/win_event_record.hpp"

namespace manager::platform {

inline constexpr std::size_t kWinEventQueueCapacity = 16;

// The three fixed queries, each exactly as the event log is given it.
inline constexpr std::string_view kLogonEventsQuery =
    "<QueryList>\n"
    "<Query Id=\"0\">\n"
    "  <Select Path=\"Security\">*[System[((EventID = 4624) or (EventID = 4647))]]</Select>\n"
    "</Query>\n"
    "</QueryList>";
inline constexpr std::string_view kApplicationLastDayQuery =
    "<QueryList>\n"
    "<Query Id=\"0\" Path=\"Application\">\n"
    "  <Select Path=\"Application\">*[System[TimeCreated[timediff(@SystemTime) &lt;= 86400000]]]</Select>\n"
    "</Query>\n"
    "</QueryList>";
inline constexpr std::string_view kSecurityLogonsLastDayQuery =
    "<QueryList>\n"
    "<Query Id=\"0\">\n"
    "  <Select Path=\"Security\">*[System[TimeCreated[timediff(@SystemTime) &lt;= 86400000] and "
    "((EventID = 4624) or (EventID = 4647))]]</Select>\n"
    "</Query>\n"
    "</QueryList>";

// What the event log passes the callback.
enum class SubscribeAction : std::uint32_t { Error = 0, Deliver = 1 };

// Renders the delivered event as XML in UTF-16, without the terminating NUL,
// or gives the system's error code.
using RenderEvent = std::function<base::Result<std::u16string, std::uint32_t>()>;

// The context every callback of one subscription is given: the queue's
// sending end.
struct WinEventCallbackContext {
  base::async::mpsc::Sender<WinEventRecord> sender;
};

// The subscription callback. Blocks the calling thread while the queue is
// full, so it must never run on a runtime worker. Always returns 0.
std::uint32_t win_event_callback(std::uint32_t action, WinEventCallbackContext* context, const RenderEvent& render);

// Ends the event log's deliveries when destroyed; destruction returns only
// once no callback with the context runs any more.
class EventLogSubscriptionHandle {
 public:
  virtual ~EventLogSubscriptionHandle() = default;
};

// The event log's subscribe call.
class WinEventLog {
 public:
  virtual ~WinEventLog() = default;

  // Starts calling win_event_callback with `context` for every event that
  // matches `query`: events written from now on, or with `start_at_oldest`
  // every stored one from the oldest first and then new ones. Fails with the
  // system's error code.
  virtual base::Result<std::unique_ptr<EventLogSubscriptionHandle>, std::uint32_t> subscribe(
      std::string_view query, bool start_at_oldest, WinEventCallbackContext* context) = 0;
};

// One active subscription; its records arrive in delivery order. It never
// reports an end by itself, so a consumer that wants only the backlog stops
// on a timeout of its own.
class WinEventSubscription {
 public:
  WinEventSubscription(WinEventSubscription&&) noexcept = default;
  WinEventSubscription& operator=(WinEventSubscription&&) = delete;
  ~WinEventSubscription();

  base::async::Awaitable<base::Result<WinEventRecord, base::async::mpsc::RecvError>> next() { return receiver_->recv(); }
  base::Result<WinEventRecord, base::async::mpsc::TryRecvError> try_next() { return receiver_->try_recv(); }

 private:
  friend base::Result<WinEventSubscription, SubscribeError> subscribe_win_events(WinEventLog&, std::string_view, bool);
  WinEventSubscription(base::async::mpsc::Receiver<WinEventRecord> receiver,
                       std::unique_ptr<WinEventCallbackContext> context,
                       std::unique_ptr<EventLogSubscriptionHandle> handle)
      : receiver_(std::move(receiver)), context_(std::move(context)), handle_(std::move(handle)) {}

  // Released by hand in the destructor, in an order of their own.
  std::optional<base::async::mpsc::Receiver<WinEventRecord>> receiver_;
  std::unique_ptr<WinEventCallbackContext> context_;
  std::unique_ptr<EventLogSubscriptionHandle> handle_;
};

base::Result<WinEventSubscription, SubscribeError> subscribe_win_events(WinEventLog& log, std::string_view query,
                                                                        bool start_at_oldest);

// Live logon (4624) and logoff (4647) events of the Security log.
base::Result<WinEventSubscription, SubscribeError> subscribe_logon_events(WinEventLog& log);
// Application events of the last 24 hours, oldest first, then new ones.
base::Result<WinEventSubscription, SubscribeError> subscribe_application_last_day(WinEventLog& log);
// Security logon and logoff events of the last 24 hours, oldest first, then new ones.
base::Result<WinEventSubscription, SubscribeError> subscribe_security_logons_last_day(WinEventLog& log);

}  // namespace manager::platform
