#pragma once
// The event-log subscriptions that the diagnostics package exports: every
// stored matching event from the oldest on, then new ones, each as the XML
// text Windows rendered for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"

namespace manager::platform {

// "err subscribing " and the Windows error code in decimal.
struct SubscribeError {
  std::uint32_t code = 0;

  std::string message() const;
  friend bool operator==(const SubscribeError&, const SubscribeError&) = default;
};

// An open subscription; destroying it ends the subscription and discards
// what is still queued.
class EventXmlStream {
 public:
  virtual ~EventXmlStream() = default;

  // The next event's XML text. A subscription never ends by itself, so this
  // may wait for ever; nothing only when the source went away. Cancel-safe:
  // a cancelled wait takes no event.
  virtual base::async::Awaitable<std::optional<std::string>> next_xml() = 0;
};

using EventSubscription = base::Result<std::unique_ptr<EventXmlStream>, SubscribeError>;

class EventExportSource {
 public:
  virtual ~EventExportSource() = default;

  // Application events of the last 24 hours.
  virtual EventSubscription subscribe_application_last_day() = 0;
  // Security logon (4624) and logoff (4647) events of the last 24 hours.
  virtual EventSubscription subscribe_security_logons_last_day() = 0;
};

}  // namespace manager::platform
