/*
 * Turns an observation into a stamped record and puts it on the telemetry task's queue without
 * waiting. The record functions build their struct and hand it to `send_record`, which goes
 * through `send_event`, as the flush and blast commands do. The outcome of each try goes to the
 * shared `DroppedCommands`, which holds back repeated warnings. `get_blast` takes another path,
 * because it has to wait for an answer from the task.
 */
#include "manager/src/clients/telemetry/telemetry_handle.hpp"

#include <chrono>
#include <utility>

#include "base/log/log.hpp"

namespace manager::clients::telemetry {
namespace {

constexpr std::string_view kLogTarget = "manager::clients::telemetry::telemetry_handle";

}  // namespace

// Drops at 0, 10 and 20 s write one line and leave a count of 2; a drop at 60 s then writes that
// count before its own line.
void DroppedCommands::dropped(base::async::Clock::Instant now, bool full) {
  std::uint64_t before = 0;
  {
    const std::lock_guard lock(mutex_);
    if (last_line_ && now - *last_line_ < kDropReportInterval) {
      ++unreported_;
      counting_.store(true, std::memory_order_relaxed);
      return;
    }
    last_line_ = now;
    // Taken under the lock but logged after it, so other reporters don't wait on the log.
    before = std::exchange(unreported_, 0);
    counting_.store(false, std::memory_order_relaxed);
  }
  if (before > 0) MG_WARN("{} telemetry records dropped", before);
  MG_WARN("Unable to process telemetry {}", full ? "Full(..)" : "Closed(..)");
}

void DroppedCommands::queued(base::async::Clock& clock) {
  // A relaxed read is enough, as `take_due` checks the count again under the mutex; a stale false
  // only leaves the count for a later command.
  if (!counting_.load(std::memory_order_relaxed)) return;
  if (const std::uint64_t count = take_due(clock.now()); count > 0) MG_WARN("{} telemetry records dropped", count);
}

std::uint64_t DroppedCommands::take_due(base::async::Clock::Instant now) {
  const std::lock_guard lock(mutex_);
  if (unreported_ == 0 || (last_line_ && now - *last_line_ < kDropReportInterval)) return 0;
  // The count line opens a new interval too, so a drop within the next 60 s is counted, not
  // written.
  last_line_ = now;
  counting_.store(false, std::memory_order_relaxed);
  return std::exchange(unreported_, 0);
}

void TelemetryHandle::send_event(TelemetryCommand command) const {
  auto sent = commands_.try_send(std::move(command));
  if (sent) {
    dropped_->queued(*clock_);
    return;
  }
  const bool full = sent.error().kind == base::async::mpsc::TrySendError<TelemetryCommand>::Kind::Full;
  dropped_->dropped(clock_->now(), full);
}

Timestamp TelemetryHandle::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall_now());
}

void send_record(const TelemetryHandle& handle, TelemetryEvent event) {
  // Stamped before queueing, so `ts` is the time of the report, however long the record waits for
  // its upload.
  TelemetryMessage message{.payload = std::move(event), .ts = handle.now()};
  handle.send_event(Buffer{std::move(message)});
}

void telemetry_ping_result(const TelemetryHandle& handle, std::optional<std::uint64_t> peer, ProbeTarget target_type,
                           pinginator::PingResult ping) {
  send_record(handle, PingResult{.peer = peer, .target_type = target_type, .ping = std::move(ping)});
}

void telemetry_http_success(const TelemetryHandle& handle, std::optional<std::uint64_t> peer,
                            ProbeTarget target_type, pinginator::HttpResult http) {
  send_record(handle, HttpSuccess{.peer = peer, .target_type = target_type, .http = std::move(http)});
}

void telemetry_http_failure(const TelemetryHandle& handle, std::optional<std::uint64_t> peer,
                            ProbeTarget target_type, std::string error, pinginator::HttpResult http) {
  send_record(handle,
              HttpFailure{.error = std::move(error),
                          .http = HttpSuccess{.peer = peer, .target_type = target_type, .http = std::move(http)}});
}

void telemetry_connection_state(const TelemetryHandle& handle, const ipc::Connection& connection,
                                std::optional<std::uint64_t> peer, std::string tenant) {
  send_record(handle, ConnectionState{.state = connection.state, .tenant = std::move(tenant), .peer = peer});
}

void telemetry_client(const TelemetryHandle& handle, std::uint32_t pid, std::string uid) {
  send_record(handle, Client{.pid = pid, .uid = std::move(uid), .action = ClientAction::Connect});
}

void telemetry_identity(const TelemetryHandle& handle, Identity identity) { send_record(handle, std::move(identity)); }

void telemetry_win_event(const TelemetryHandle& handle, WinEvent event) { send_record(handle, std::move(event)); }

void telemetry_traffic(const TelemetryHandle& handle, std::uint64_t tx, std::uint64_t rx, std::uint64_t peer) {
  send_record(handle, Traffic{.data = {.tx = tx, .rx = rx}, .peer = peer});
}

void telemetry_error_event(const TelemetryHandle& handle, ErrorEvent event) { send_record(handle, std::move(event)); }

void request_flush(const TelemetryHandle& handle) { handle.send_event(Flush{}); }

void set_blast(const TelemetryHandle& handle, bool blast) { handle.send_event(SetBlast{blast}); }

namespace {

TelemetryCommand get_blast_command(base::async::oneshot::Sender<bool> reply) { return GetBlast{std::move(reply)}; }

// Takes the commands by value: the coroutine then holds its own copy and no reference to a handle
// that may be gone when it resumes.
base::async::Awaitable<bool> ask_blast(TelemetryHandle::Commands commands) {
  auto blast = co_await commands.request<bool>(get_blast_command);
  // No answer, as when the task has ended or dropped the reply, reads as false.
  co_return blast.value_or(false);
}

}  // namespace

base::async::Awaitable<bool> get_blast(const TelemetryHandle& handle) { return ask_blast(handle.commands()); }

}  // namespace manager::clients::telemetry
