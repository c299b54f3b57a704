#pragma once
// The JSON text of telemetry records, which is what the telemetry endpoint
// reads. One record is one compact object:
//
//   {"event_type":"Traffic","tx":10,"rx":20,"peer":7,"ts":1700000000123}
//
// the kind's name, then the fields of its record with nested records
// flattened into the same object (absent optionals as null, the key always
// present), then "ts" as whole milliseconds since 1970 (truncated).

#include <span>
#include <string>

#include "base/json/writer.hpp"
#include "manager/src/clients/telemetry/telemetry_event.hpp"

namespace manager::clients::telemetry {

// Appends the JSON object of `message`.
void write_telemetry_message(const TelemetryMessage& message, base::json::Writer& writer);

// The records as one JSON array, oldest first, without any blank.
std::string telemetry_json_array(std::span<const TelemetryMessage> messages);

// The milliseconds "ts" holds: whole seconds times 1000 plus the nanoseconds
// divided by 1000000, truncated.
std::int64_t timestamp_millis(Timestamp ts);

}  // namespace manager::clients::telemetry
