#pragma once
// The agent's own periodic measurement. Every 300 s one round, ConnCheck or
// Multi with equal chance:
//
//   ConnCheck  the HTTP probe of one public check target, reported as
//              HttpSuccess or HttpFailure (PublicProbe, with the first peer id)
//   Multi      ping series of 5 to the private probe address (with the peer
//              id), the WireGuard endpoint and the LAN gateway, concurrently;
//              each reported as a PingResult, an unknown target skipped
//
// Before every wait the task asks telemetry whether a probe blast was
// requested; a blast runs the next 30 rounds on a 10-s timer and asks for an
// upload after every round that leaves an odd number to go. Both timers keep
// their schedule from the start and catch up on missed ticks at once.
//
// The component (base/async/component.hpp): `ProbeTask` is the owner; the
// task takes no commands, so there is no handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/describe/enum.hpp>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/async/component.hpp"
#include "base/codec/random.hpp"
#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/conn_probe/conn_probe.hpp"
#include "pinginator/src/error.hpp"
#include "pinginator/src/http_probe.hpp"
#include "pinginator/src/ping.hpp"
#include "pinginator/src/ping_result.hpp"

namespace manager::adapters::telemetry {

inline constexpr std::chrono::seconds kProbePeriod{300};
inline constexpr std::chrono::seconds kBlastPeriod{10};
inline constexpr int kBlastRounds = 30;
inline constexpr std::uint16_t kRoundEchoes = 5;

enum class ProbeKind { ConnCheck, Multi };
BOOST_DESCRIBE_ENUM(ProbeKind, ConnCheck, Multi)

// What the probe task asks of the tenancies. Each search goes through the
// tenancies one at a time and gives the first answer that holds a value;
// a tenancy that has ended counts as none.
class ProbeTenancies {
 public:
  virtual ~ProbeTenancies() = default;
  virtual base::async::Awaitable<std::optional<std::uint64_t>> first_peer_id() = 0;
  // Only a connected tenancy has one.
  virtual base::async::Awaitable<std::optional<boost::asio::ip::address>> first_private_probe() = 0;
  // The address of the first WireGuard endpoint.
  virtual base::async::Awaitable<std::optional<boost::asio::ip::address>> first_endpoint() = 0;
  // The LAN gateway of the shared connection state.
  virtual base::async::Awaitable<std::optional<boost::asio::ip::address>> local_gateway() = 0;
};

using HttpProbeRun = std::function<base::async::Awaitable<std::pair<pinginator::HttpResult, pinginator::HttpOutcome>>(
    pinginator::ProbeUri)>;
using PingSeriesRun = std::function<base::async::Awaitable<base::Result<pinginator::PingResult, pinginator::PingError>>(
    boost::asio::ip::address, std::uint16_t)>;

struct ProbeTaskOptions {
  conn_probe::CheckTargets checks = conn_probe::default_check_targets();
  // Pinged in place of the tenancies' LAN gateway; none: the tenancies'.
  std::optional<boost::asio::ip::address> lan_gateway = {};
  base::Required<HttpProbeRun> run_http_probe;
  base::Required<PingSeriesRun> ping_series;
  // The round's kind, the check target; must outlive the task.
  base::Ref<base::codec::RandomSource> random;
};

// Never returns; ends only by abort.
base::async::Awaitable<void> probe_task(clients::telemetry::TelemetryHandle telemetry,
                                        std::shared_ptr<ProbeTenancies> tenancies, ProbeTaskOptions options,
                                        base::async::ClockRef clock);

// The owner of the probe task.
class ProbeTask {
 public:
  explicit ProbeTask(base::async::ComponentTasks tasks) : tasks_(std::move(tasks)) {}
  // Aborts the task (it has no end of its own and changes nothing in the
  // system).
  base::async::Awaitable<void> stop(base::async::Deadline deadline);
  bool running() const { return tasks_.running() != 0; }

 private:
  base::async::ComponentTasks tasks_;
};

ProbeTask spawn_probe_task(const base::async::Executor& executor, base::async::Clock& clock,
                           clients::telemetry::TelemetryHandle telemetry, std::shared_ptr<ProbeTenancies> tenancies,
                           ProbeTaskOptions options);

}  // namespace manager::adapters::telemetry
