#pragma once
// The event-log stand-in: events are the XML texts Windows renders, each
// written to a channel ("Security", "Application", ...). Written events are
// kept (in a 0600 file of the platform folder, when given) for 24 hours, so
// that the last day's export finds them after a restart.
//
// It serves the three fixed queries of win_event_subscription.hpp (others
// fail with ERROR_EVT_INVALID_QUERY): the channel, the event ids 4624 and
// 4647 where the query names them, and the 24-hour window. Each
// subscription has an OS thread of its own that runs the callback for its
// events in order and blocks in it while the subscriber's queue is full; the
// events written meanwhile wait in a backlog of `kMaxBacklog`, past which the
// subscription is told that records are missing, as Windows does. Closing a
// subscription stops and joins its thread; the subscriber closes its queue
// first, so a thread blocked on a full queue is released.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "manager/src/platform/win_event_subscription.hpp"

namespace manager::platform {

// ERROR_EVT_INVALID_QUERY.
inline constexpr std::uint32_t kEvtInvalidQuery = 15001;
inline constexpr const char* kEventStoreFile = "event_log.jsonl";

class LinuxEventLog final : public WinEventLog {
 public:
  static constexpr std::size_t kMaxBacklog = 4096;
  static constexpr std::chrono::milliseconds kRetention{86400000};
  // Longest event text accepted.
  static constexpr std::size_t kMaxEventSize = 1 << 20;

  struct Options {
    // Where written events are kept; empty: in memory only.
    std::filesystem::path store{};
    // Its calendar time stamps events and ages them.
    base::async::ClockRef clock;
  };

  explicit LinuxEventLog(Options options);
  ~LinuxEventLog() override;

  // Writes one event: keeps it and hands it to every subscription whose
  // query it matches. Fails for an empty channel, an event text larger than
  // kMaxEventSize or a store that cannot be written (the event is then still
  // delivered).
  base::Result<void> write(std::string_view channel, std::string xml);

  base::Result<std::unique_ptr<EventLogSubscriptionHandle>, std::uint32_t> subscribe(
      std::string_view query, bool start_at_oldest, WinEventCallbackContext* context) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The last day's export over an event log: each stream is one of its
// start-at-oldest subscriptions, giving the events' XML texts.
std::shared_ptr<EventExportSource> make_event_export_source(std::shared_ptr<WinEventLog> log);

// The log kept in `store` while anyone holds it, else a new one over it on
// `clock`: every part of the process that reads or writes the same store
// shares one log, so that each sees the others' events and the store is
// rewritten by one owner only.
std::shared_ptr<LinuxEventLog> shared_event_log(const std::filesystem::path& store, base::async::Clock& clock);

}  // namespace manager::platform
