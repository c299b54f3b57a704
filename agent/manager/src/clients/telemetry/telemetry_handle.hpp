#pragma once
// How every part of the agent reports telemetry: through a `TelemetryHandle`,
// the handle of the telemetry component (base/async/component.hpp): the
// sending side of the telemetry task's command queue (capacity 32).
// Reporting never waits: a command that finds the queue full (or the task
// ended) is dropped with WARN "Unable to process telemetry Full(..)" (or
// "Closed(..)"), so a slow or unreachable endpoint never stalls a reporter.
// Reporters such as a tray that connects and hangs up decide how often that
// happens, so the line is written once per kDropReportInterval at most; the
// commands dropped after it are counted, and the count is written as WARN
// "N telemetry records dropped" by the first report after the interval.
//
// Copies are all equal: none owns the task (the `Telemetry` owner does,
// telemetry_task.hpp), and dropping one only releases its sender. Any thread
// may send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "ipc/records.hpp"
#include "manager/src/clients/telemetry/telemetry_command.hpp"
#include "manager/src/clients/telemetry/telemetry_event.hpp"
#include "pinginator/src/http_result.hpp"
#include "pinginator/src/ping_result.hpp"

namespace manager::clients::telemetry {

inline constexpr std::chrono::seconds kDropReportInterval{60};

// The commands a handle and its copies dropped, and when the log last heard
// of one. Thread-safe.
class DroppedCommands {
 public:
  // A command was dropped at `now`: the line, or a count for the next one.
  void dropped(base::async::Clock::Instant now, bool full);
  // A command was queued: writes the count when it is due. Costs an atomic
  // load while nothing is counted.
  void queued(base::async::Clock& clock);

 private:
  // The count as it stands, when it is due; the caller writes it.
  std::uint64_t take_due(base::async::Clock::Instant now);

  std::mutex mutex_;
  std::optional<base::async::Clock::Instant> last_line_;
  std::uint64_t unreported_ = 0;
  std::atomic<bool> counting_{false};
};

class TelemetryHandle {
 public:
  using Commands = base::async::Commands<TelemetryCommand>;

  // `clock` stamps the records and must outlive every copy of the handle.
  TelemetryHandle(Commands commands, base::async::Clock& clock)
      : commands_(std::move(commands)), clock_(&clock), dropped_(std::make_shared<DroppedCommands>()) {}

  // Queues `command` if there is room now; otherwise drops it with a WARN.
  void send_event(TelemetryCommand command) const;
  // Waits for room; false when the task has ended and the command is dropped.
  base::async::Awaitable<bool> send_waiting(TelemetryCommand command) const {
    return commands_.send(std::move(command));
  }

  const Commands& commands() const { return commands_; }

  // The current UTC time, as the record constructors stamp it.
  Timestamp now() const;

 private:
  Commands commands_;
  base::async::Clock* clock_;
  // Shared by the copies.
  std::shared_ptr<DroppedCommands> dropped_;
};

// The record constructors: each stamps its record with the current UTC time
// and sends it without waiting.
void telemetry_ping_result(const TelemetryHandle& handle, std::optional<std::uint64_t> peer, ProbeTarget target_type,
                           pinginator::PingResult ping);
void telemetry_http_success(const TelemetryHandle& handle, std::optional<std::uint64_t> peer,
                            ProbeTarget target_type, pinginator::HttpResult http);
void telemetry_http_failure(const TelemetryHandle& handle, std::optional<std::uint64_t> peer,
                            ProbeTarget target_type, std::string error, pinginator::HttpResult http);
// Only the connection's `state` is used.
void telemetry_connection_state(const TelemetryHandle& handle, const ipc::Connection& connection,
                                std::optional<std::uint64_t> peer, std::string tenant);
// A tray connection (action Connect). The tray interface sends the
// disconnection as a `Client` record of its own through `send_event`.
void telemetry_client(const TelemetryHandle& handle, std::uint32_t pid, std::string uid);
void telemetry_identity(const TelemetryHandle& handle, Identity identity);
void telemetry_win_event(const TelemetryHandle& handle, WinEvent event);
void telemetry_traffic(const TelemetryHandle& handle, std::uint64_t tx, std::uint64_t rx, std::uint64_t peer);
void telemetry_error_event(const TelemetryHandle& handle, ErrorEvent event);

// Builds a message of `event` stamped now and sends it without waiting.
void send_record(const TelemetryHandle& handle, TelemetryEvent event);

// Asks the task to upload its queue now, without waiting.
void request_flush(const TelemetryHandle& handle);
// Sets the probe-blast flag, without waiting.
void set_blast(const TelemetryHandle& handle, bool blast);
// Waits for room, then for the answer: the blast flag, which the task clears
// as it answers. False when telemetry is disabled or the task has ended.
base::async::Awaitable<bool> get_blast(const TelemetryHandle& handle);

}  // namespace manager::clients::telemetry
