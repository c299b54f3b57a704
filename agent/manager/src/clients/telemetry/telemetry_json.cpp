/*
 * Writes telemetry records as JSON. The traits name, for a record that nests another, the member
 * to flatten. `write_telemetry_message` then puts the kind's name, the record's members and the
 * time into one object, and `telemetry_json_array` lines such objects up in the order given.
 */
#include "manager/src/clients/telemetry/telemetry_json.hpp"

#include <array>
#include <type_traits>

#include "base/json/record.hpp"
#include "manager/src/data_model/ip_network.hpp"

namespace manager::clients::telemetry {

// Nested records stand flattened in the record's own object.
struct PingResultJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "ping", .flags = base::json::kFlatten}};
};
PingResultJson json_record(std::type_identity<PingResult>);

struct HttpSuccessJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "http", .flags = base::json::kFlatten}};
};
HttpSuccessJson json_record(std::type_identity<HttpSuccess>);

struct HttpFailureJson : base::json::RecordTraits {
  // The flattened member is an `HttpSuccess`, which flattens its own `http` in turn, so both
  // levels land beside `error`.
  static constexpr std::array fields{base::json::Field{.name = "http", .flags = base::json::kFlatten}};
};
HttpFailureJson json_record(std::type_identity<HttpFailure>);

struct TrafficJson : base::json::RecordTraits {
  static constexpr std::array fields{base::json::Field{.name = "data", .flags = base::json::kFlatten}};
};
TrafficJson json_record(std::type_identity<Traffic>);

std::int64_t timestamp_millis(Timestamp ts) {
  // For example, 1700000000 s and 999999999 ns give 1700000000999, not the next full second.
  return std::chrono::floor<std::chrono::milliseconds>(ts.time_since_epoch()).count();
}

void write_telemetry_message(const TelemetryMessage& message, base::json::Writer& writer) {
  writer.begin_object();
  writer.key("event_type");
  writer.string(message.payload.kind_name());
  // The members go in without braces of their own, so a record field named `event_type` or `ts`
  // would repeat a key.
  std::visit([&writer]<class R>(const R& record) { base::json::Codec<R>::write_members(record, writer); },
             message.payload.kind());
  writer.key("ts");
  writer.number(timestamp_millis(message.ts));
  writer.end_object();
}

std::string telemetry_json_array(std::span<const TelemetryMessage> messages) {
  std::string out;
  base::json::Writer writer(out);
  writer.begin_array();
  for (const TelemetryMessage& message : messages) write_telemetry_message(message, writer);
  writer.end_array();
  return out;
}

}  // namespace manager::clients::telemetry
