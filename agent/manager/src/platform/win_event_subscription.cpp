/*
 * Carries events from the log's callback threads to a consumer. subscribe_win_events creates the
 * queue, lends the log a context with the sending end and keeps the receiving end in the
 * subscription; each delivery is then rendered, converted, parsed and sent on the callback's
 * thread. A failure on that way is logged and costs that one event.
 */
#include "manager/src/platform/win_event_subscription.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "base/codec/utf.hpp"
#include "base/log/log.hpp"

namespace manager::platform {
namespace {

constexpr std::string_view kLogTarget = "manager::platform::windows::win_event";

void deliver(WinEventCallbackContext& context, const RenderEvent& render) {
  auto rendered = render();
  if (!rendered) {
    MG_WARN("Error rendering winevent: EvtRender error {}", rendered.error());
    return;
  }
  // Lossy on purpose of keeping the event: an unpaired surrogate in a name becomes U+FFFD instead
  // of failing the conversion.
  auto xml = base::codec::utf16_to_utf8_lossy(*rendered);
  auto record = parse_win_event_xml(xml);
  if (!record) {
    MG_WARN("Error rendering winevent: {}", record.error().text);
    return;
  }
  // Moved only after parsing, which reads xml through a view.
  record->xml = std::move(xml);
  // Waits while the queue is full and fails once the receiver is gone, as happens when the
  // subscription is being destroyed.
  if (auto sent = context.sender.blocking_send(std::move(*record)); !sent) {
    MG_WARN("err sending winevent: {}", sent.error().message());
  }
}

}  // namespace

// Only a Deliver action touches context and render, so context must be valid for that one.
std::uint32_t win_event_callback(std::uint32_t action, WinEventCallbackContext* context, const RenderEvent& render) {
  switch (action) {
    case static_cast<std::uint32_t>(SubscribeAction::Error):
      MG_WARN("The callback was notified that event records are missing");
      break;
    case static_cast<std::uint32_t>(SubscribeAction::Deliver):
      deliver(*context, render);
      break;
    default:
      MG_WARN("callback unknown action: {}", action);
      break;
  }
  return 0;
}

WinEventSubscription::~WinEventSubscription() {
  // Closing the queue first releases a callback waiting for room, so that
  // ending the subscription, which waits for running callbacks, cannot hang;
  // the context goes last because a callback may use it until then.
  receiver_.reset();
  handle_.reset();
  context_.reset();
}

base::Result<WinEventSubscription, SubscribeError> subscribe_win_events(WinEventLog& log, std::string_view query,
                                                                        bool start_at_oldest) {
  auto [sender, receiver] = base::async::mpsc::channel<WinEventRecord>(kWinEventQueueCapacity);
  // Lives on the heap so that the address given to the log stays the same when the subscription is
  // moved.
  auto context = std::make_unique<WinEventCallbackContext>(WinEventCallbackContext{std::move(sender)});
  auto handle = log.subscribe(query, start_at_oldest, context.get());
  // The log's code is passed on; the context and both queue ends are released on return.
  if (!handle) return std::unexpected(SubscribeError{handle.error()});
  return WinEventSubscription(std::move(receiver), std::move(context), std::move(*handle));
}

base::Result<WinEventSubscription, SubscribeError> subscribe_logon_events(WinEventLog& log) {
  return subscribe_win_events(log, kLogonEventsQuery, false);
}
base::Result<WinEventSubscription, SubscribeError> subscribe_application_last_day(WinEventLog& log) {
  // Starting at the oldest is what brings in the backlog; the query limits it to 86400000 ms,
  // which is 24 hours.
  return subscribe_win_events(log, kApplicationLastDayQuery, true);
}
base::Result<WinEventSubscription, SubscribeError> subscribe_security_logons_last_day(WinEventLog& log) {
  return subscribe_win_events(log, kSecurityLogonsLastDayQuery, true);
}

}  // namespace manager::platform
