/*
 * Turns a batch of telemetry messages into a gzipped JSON array and sends it in a single POST. The
 * body is built completely before the request, so a batch that cannot be encoded causes no network
 * traffic. Failures come back as values: an encoding problem as a serialize or io error, a failed
 * exchange and an error status both as a request error. There is no retry at this level.
 */
#include "manager/src/clients/telemetry/upload.hpp"

#include <exception>
#include <string_view>

#include "base/codec/diagnostic.hpp"
#include "base/codec/gzip.hpp"
#include "base/log/log.hpp"
#include "manager/src/clients/telemetry/telemetry_json.hpp"

namespace manager::clients::telemetry {
namespace {

constexpr std::string_view kLogTarget = "manager::clients::telemetry";

// URL, status and header fields of an answer, for the DEBUG line.
std::string response_text(const base::http::Response& response) {
  std::string out;
  base::codec::DiagnosticWriter w(out);
  auto record = w.record("Response");
  record.field("url", response.effective_url).field("status", response.status);
  std::string headers = "{";
  for (const base::http::Header& header : response.headers) {
    // Size 1 is just the opening brace, so the first header gets no separator and each later one
    // does.
    if (headers.size() > 1) headers += ", ";
    base::codec::append_diagnostic(headers, header.name);
    headers += ": ";
    base::codec::append_diagnostic(headers, header.value);
  }
  headers += "}";
  record.raw_field("headers", headers);
  record.finish();
  return out;
}

}  // namespace

base::Result<std::string, TelemetryError> telemetry_batch_body(std::span<const TelemetryMessage> records) {
  std::string json;
  // An exception from the JSON encoding becomes an error value here, so `post_telemetry` has only
  // a result to check.
  try {
    json = telemetry_json_array(records);
  } catch (const std::exception& e) {
    return std::unexpected(TelemetryError::serialize(base::Error(e.what())));
  }
  auto compressed = base::codec::gzip(json);
  if (!compressed) return std::unexpected(TelemetryError::io(base::Error::from(compressed.error())));
  // Compressed size over JSON size: 50 bytes from 200 are logged as ratio 0.25.
  MG_DEBUG("gzipped {}, ratio {}", compressed->size(),
           static_cast<double>(compressed->size()) / static_cast<double>(json.size()));
  // The dereferenced value is an lvalue; without the move the body would be copied.
  return std::move(*compressed);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the uploader that owns the client outlives the call
base::async::Awaitable<base::Result<void, TelemetryError>> post_telemetry(const base::http::HttpClient& client,
                                                                          std::string url, std::string device_uuid,
                                                                          std::span<const TelemetryMessage> records) {
  auto body = telemetry_batch_body(records);
  if (!body) co_return std::unexpected(std::move(body.error()));

  base::http::Request request;
  request.method = base::http::Method::Post;
  request.url = url;
  request.headers.append("Content-Encoding", "gzip");
  request.headers.append("X-Agent-Uuid", device_uuid);
  request.body = std::move(*body);

  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(TelemetryError::request(std::move(answer.error())));
  MG_DEBUG("Telemetry post: {}", response_text(*answer));
  // An answer with an error status still counts as a completed send, so a 500 gets past the check
  // above and is turned into an error here.
  if (answer->is_error_status()) {
    co_return std::unexpected(
        TelemetryError::request(base::http::HttpError::status_error(answer->status, answer->effective_url)));
  }
  co_return base::Result<void, TelemetryError>{};
}

}  // namespace manager::clients::telemetry
