#pragma once
// The telemetry endpoint on the fake service: POSTs to "/telemetry/agent/"
// whose body is a gzip stream are gunzipped and recorded as batches, and
// answered 200 (or as scripted). A body that does not gunzip is answered 400
// and is no batch.
//
//   fake_mg::FakeMg server;
//   fake_mg::TelemetrySink sink(server);
//   ... agent with telemetry_endpoint = sink.url() ...
//   ASSERT_TRUE(sink.wait_for_batches(1));
//   EXPECT_EQ(sink.batches()[0].json, R"([{"event_type":"Loss","ts":...},...])");

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_mg/fake_mg.hpp"

namespace fake_mg {

struct TelemetryBatch {
  // As received: header fields and the compressed body.
  RecordedRequest request;
  // The body gunzipped: the JSON text of the batch.
  std::string json;
};

class TelemetrySink {
 public:
  static constexpr std::string_view kPath = "/telemetry/agent/";

  // Installs the route on `server`, which must outlive the sink's use.
  explicit TelemetrySink(FakeMg& server);

  // base_url() + "/telemetry/agent/".
  std::string url() const;

  std::vector<TelemetryBatch> batches() const;
  // Blocks until at least `n` batches have arrived; false after `limit`.
  bool wait_for_batches(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The next `count` batches are recorded but answered with `status`.
  void fail_next(int status, std::size_t count = 1);

  struct Shared;

 private:
  FakeMg& server_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace fake_mg
