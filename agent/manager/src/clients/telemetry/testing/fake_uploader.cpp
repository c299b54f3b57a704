/*
 * Fakes one upload: copies the batch, stalls if a clock is set, then records the attempt and
 * settles its outcome under the log's mutex.
 */
#include "manager/src/clients/telemetry/testing/fake_uploader.hpp"

#include "base/async/timer.hpp"
#include "base/http/http_error.hpp"

namespace manager::clients::telemetry::testing {

base::async::Awaitable<base::Result<void, TelemetryError>> FakeUploader::upload(
    std::span<const TelemetryMessage> records) {
  std::vector<TelemetryMessage> copy(records.begin(), records.end());
  if (log_->stall_clock) co_await base::async::sleep(*log_->stall_clock, log_->stall);
  bool ok = false;
  {
    // Taken after the sleep, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(log_->mutex);
    log_->attempts.push_back(copy);
    ok = !log_->fail_always;
    // A scripted outcome overrides `fail_always`; with {false, true} the third call is back to the
    // flag.
    if (!log_->script.empty()) {
      ok = log_->script.front();
      log_->script.pop_front();
    }
    if (ok) log_->batches.push_back(std::move(copy));
  }
  if (!ok) {
    co_return std::unexpected(
        TelemetryError::request(base::http::HttpError::status_error(500, "https://telemetry.test/")));
  }
  co_return base::Result<void, TelemetryError>{};
}

}  // namespace manager::clients::telemetry::testing
