#pragma once
// The commands of the telemetry task, served strictly in the order queued.

#include <variant>

#include <boost/describe/class.hpp>

#include "base/async/oneshot.hpp"
#include "base/codec/diagnostic.hpp"
#include "manager/src/clients/telemetry/telemetry_event.hpp"

namespace manager::clients::telemetry {

// Queue the record.
struct Buffer {
  TelemetryMessage message;
  static constexpr bool kDiagnosticTuple = true;
};
BOOST_DESCRIBE_STRUCT(Buffer, (), (message))

// Set the probe-blast flag.
struct SetBlast {
  bool blast = false;
  static constexpr bool kDiagnosticTuple = true;
};
BOOST_DESCRIBE_STRUCT(SetBlast, (), (blast))

// Answer the blast flag, then clear it. While telemetry is disabled the reply
// is dropped unanswered.
struct GetBlast {
  base::async::oneshot::Sender<bool> reply;
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const GetBlast&) { w.raw("GetBlast(Sender)"); }
};

// Upload the queued records now.
struct Flush {};
BOOST_DESCRIBE_STRUCT(Flush, (), ())

// End the task; records still queued are discarded.
struct Shutdown {};
BOOST_DESCRIBE_STRUCT(Shutdown, (), ())

using TelemetryCommand = std::variant<Buffer, SetBlast, GetBlast, Flush, Shutdown>;

}  // namespace manager::clients::telemetry
