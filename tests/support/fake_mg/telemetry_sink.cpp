/*
 * Installs a POST route whose handler unpacks each body, stores it as a batch and picks the status
 * to send back. Handler and sink meet in one shared, locked block, through which a test reads
 * batches, waits for them or scripts failures.
 */
#include "support/fake_mg/telemetry_sink.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/codec/gzip.hpp"

namespace fake_mg {

// Shared with the route's handler, which runs on the server's thread and may
// outlive the sink.
struct TelemetrySink::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<TelemetryBatch> batches;
  // One status per batch still to be refused, used from the front: fail_next(503, 2) then
  // fail_next(500) answers 503, 503, 500, then 200.
  std::deque<int> failures;
};

TelemetrySink::TelemetrySink(FakeMg& server) : server_(server), shared_(std::make_shared<Shared>()) {
  server_.on("POST", std::string(kPath), [shared = shared_](const RecordedRequest& request) -> Reply {
    auto json = base::codec::gunzip(request.body);
    // Returns before the lock, so such a body uses up no scripted failure.
    if (!json) return Reply::text("body is not gzip", 400);
    int status = 200;
    {
      // Storing the batch and taking its status under one lock gives failures out in the order of
      // the stored batches.
      std::lock_guard lock(shared->mutex);
      shared->batches.push_back(TelemetryBatch{request, std::move(*json)});
      if (!shared->failures.empty()) {
        status = shared->failures.front();
        shared->failures.pop_front();
      }
    }
    shared->arrived.notify_all();
    return Reply::empty(status);
  });
}

std::string TelemetrySink::url() const { return server_.base_url() + std::string(kPath); }

std::vector<TelemetryBatch> TelemetrySink::batches() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->batches;
}

bool TelemetrySink::wait_for_batches(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // Counts all batches since the sink was made, refused ones included, as none are removed.
  return shared_->arrived.wait_for(lock, limit, [&] { return shared_->batches.size() >= n; });
}

void TelemetrySink::fail_next(int status, std::size_t count) {
  std::lock_guard lock(shared_->mutex);
  for (std::size_t i = 0; i < count; ++i) shared_->failures.push_back(status);
}

}  // namespace fake_mg
