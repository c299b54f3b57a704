#pragma once
// The upload of one telemetry batch: the records as one gzip-compressed JSON
// array in one POST to the telemetry endpoint, with the headers
// "Content-Encoding: gzip" and "X-Agent-Uuid: <device uuid>" and no content
// type. A 4xx or 5xx answer is a failure; any other answer a success, its
// body unread. The upload changes nothing: what to keep or drop afterwards is
// the caller's decision.

#include <memory>
#include <span>
#include <string>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "manager/src/clients/telemetry/telemetry_error.hpp"
#include "manager/src/clients/telemetry/telemetry_event.hpp"

namespace manager::clients::telemetry {

// Where the telemetry task sends its batches; tests put a fake in its place.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // The records are read during the call, never kept.
  virtual base::async::Awaitable<base::Result<void, TelemetryError>> upload(
      std::span<const TelemetryMessage> records) = 0;
};

// The request body of one batch: the records as one JSON array, gzipped.
base::Result<std::string, TelemetryError> telemetry_batch_body(std::span<const TelemetryMessage> records);

// One POST of `records` to `url`. The client and the records must outlive the
// call.
base::async::Awaitable<base::Result<void, TelemetryError>> post_telemetry(const base::http::HttpClient& client,
                                                                          std::string url, std::string device_uuid,
                                                                          std::span<const TelemetryMessage> records);

// The uploader of the running agent: `post_telemetry` with its own client.
class HttpUploader final : public Uploader {
 public:
  HttpUploader(base::http::HttpClient client, std::string url, std::string device_uuid)
      : client_(std::move(client)), url_(std::move(url)), device_uuid_(std::move(device_uuid)) {}

  base::async::Awaitable<base::Result<void, TelemetryError>> upload(
      std::span<const TelemetryMessage> records) override {
    return post_telemetry(client_, url_, device_uuid_, records);
  }

 private:
  base::http::HttpClient client_;
  std::string url_;
  std::string device_uuid_;
};

}  // namespace manager::clients::telemetry
