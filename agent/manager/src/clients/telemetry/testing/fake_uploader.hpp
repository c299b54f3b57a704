#pragma once
// Test support (only tests link it): an uploader that records every batch
// it is given and answers as scripted, in place of the HTTPS upload.

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/async/clock.hpp"
#include "manager/src/clients/telemetry/upload.hpp"

namespace manager::clients::telemetry::testing {

// What the fake uploader saw, shared with the test.
struct UploadLog {
  std::mutex mutex;
  std::vector<std::vector<TelemetryMessage>> attempts;  // every call, failed or not
  std::vector<std::vector<TelemetryMessage>> batches;   // calls that succeeded
  std::deque<bool> script;                              // outcomes to come; empty: `!fail_always`
  bool fail_always = false;
  base::async::Clock* stall_clock = nullptr;  // set: each upload first sleeps `stall` on it
  base::async::Clock::Duration stall{};

  std::vector<std::vector<TelemetryMessage>> uploaded() {
    std::lock_guard lock(mutex);
    return batches;
  }
  std::size_t attempt_count() {
    std::lock_guard lock(mutex);
    return attempts.size();
  }
};

class FakeUploader final : public Uploader {
 public:
  explicit FakeUploader(std::shared_ptr<UploadLog> log) : log_(std::move(log)) {}

  base::async::Awaitable<base::Result<void, TelemetryError>> upload(
      std::span<const TelemetryMessage> records) override;

 private:
  std::shared_ptr<UploadLog> log_;
};

}  // namespace manager::clients::telemetry::testing
