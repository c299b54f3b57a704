#pragma once
// The telemetry task: the single owner of the agent's telemetry records. It
// serves its command queue one command at a time, keeps up to 512 records
// (dropping the oldest, and remembering the loss, when more arrive), and
// uploads them all on Flush, which comes
//   - explicitly (`request_flush`),
//   - from itself once more than 256 records are held,
//   - 5 s after the last change of connection state (a burst of changes
//     gives one flush),
//   - from itself after a command that finds more than 900 s passed since the
//     last upload attempt (or since a Flush found nothing to send).
// An upload is tried twice in a row; after that the records stay for the
// next Flush. The first upload after start, and the first after records were
// dropped, begins with a `Loss` record.
//
// Disabled telemetry ignores every command but Shutdown.
//
// The component (base/async/component.hpp): `Telemetry` is the owner, kept by
// the manager; `TelemetryHandle` (telemetry_handle.hpp) the handle everybody
// reports through.

#include <functional>
#include <memory>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/error/error.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/clients/telemetry/upload.hpp"
#include "manager/src/config/runtime_config.hpp"

namespace manager::clients::telemetry {

inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr std::size_t kRecordQueueCapacity = 512;
// More records than this held: the task asks itself for a flush.
inline constexpr std::size_t kFlushThreshold = 256;
inline constexpr std::chrono::seconds kFlushPeriod{900};
inline constexpr std::chrono::seconds kStateFlushDelay{5};
inline constexpr std::chrono::seconds kUploadTimeout{3};

// The owner of the telemetry task. Move-only; destroying it aborts the task.
class Telemetry {
 public:
  Telemetry(base::async::ComponentTasks tasks, TelemetryHandle handle, std::function<void()> drop_connections = {})
      : tasks_(std::move(tasks)), handle_(std::move(handle)), drop_connections_(std::move(drop_connections)) {}

  // The handle to report through; copy it freely.
  const TelemetryHandle& handle() const { return handle_; }

  // Drops the uploads' kept connections (base::http::HttpClient's
  // `drop_connections`), for a caller that knows the machine's paths
  // changed; usable for as long as the runtime runs, after a stop too.
  // Does nothing for an uploader that keeps none.
  std::function<void()> connection_dropper() const {
    if (drop_connections_) return drop_connections_;
    return [] {};
  }

  // Sends `Shutdown` (waiting for room) and waits until the task has ended,
  // however it ends; the commands queued before it, a Flush with its upload
  // among them, are served first. Whatever still runs at `deadline` (on the
  // clock the task was started with) is aborted. Returns at once when the
  // task has already ended. Telemetry changes nothing in the system, so
  // there is nothing to undo.
  base::async::Awaitable<void> stop(base::async::Deadline deadline);

  // True while the task runs.
  bool running() const { return tasks_.running() != 0; }

 private:
  base::async::ComponentTasks tasks_;
  TelemetryHandle handle_;
  std::function<void()> drop_connections_;
};

// Starts the task with the given uploader and clock (the clock must outlive
// the runtime), in the caller's log context; `drop_connections`: how the
// uploader's kept connections are dropped (empty: it keeps none).
Telemetry spawn_telemetry(const base::async::Executor& executor, std::unique_ptr<Uploader> uploader, bool enabled,
                          base::async::Clock& clock, std::function<void()> drop_connections = {});

// Starts the agent's telemetry: `telemetry_endpoint` parsed as a URL ("Invalid
// telemetry URL" with the parser's error as cause otherwise), an HTTPS client
// with a total request time-out of 3 s, `clock`, and `telemetry_enabled`.
base::Result<Telemetry> start_telemetry(const base::async::Executor& executor, const RuntimeConfig& config,
                                        std::string device_uuid, base::async::Clock& clock);

}  // namespace manager::clients::telemetry
