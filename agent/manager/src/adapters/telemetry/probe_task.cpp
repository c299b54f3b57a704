/*
 * Runs an endless loop that waits on one of two timers, draws one of two kinds of probe round and
 * hands the results to telemetry. The loop keeps its state in one `Round` in its coroutine frame
 * and lends it by reference to `conn_check` or `multi`. Each is awaited to its end before the next
 * wait, so rounds do not overlap. `spawn_probe_task` starts the loop inside the task set that the
 * returned `ProbeTask` owns; since the loop has no exit, `stop` aborts it.
 */
#include "manager/src/adapters/telemetry/probe_task.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"

namespace manager::adapters::telemetry {
namespace {

constexpr std::string_view kLogTarget = "manager::adapters::telemetry";

using clients::telemetry::ProbeTarget;
using clients::telemetry::TelemetryHandle;
using MaybeAddress = std::optional<boost::asio::ip::address>;
using MaybePing = std::optional<pinginator::PingResult>;

// What a round needs, owned by the task.
struct Round {
  TelemetryHandle telemetry;
  std::shared_ptr<ProbeTenancies> tenancies;
  ProbeTaskOptions options;
  // The clock and the random source are only referenced, so both must outlive the task.
  base::async::Clock& clock;
  base::codec::RandomSource& random;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the round's owner
base::async::Awaitable<void> conn_check(Round& round) {
  const std::optional<std::uint64_t> peer = co_await round.tenancies->first_peer_id();
  // Draws from the same random source as the round's kind and after it, so a ConnCheck round uses
  // the source first for the kind and then for the target.
  pinginator::ProbeUri target = conn_probe::pick_public_probe_target(round.options.checks, round.random);
  auto [result, outcome] = co_await round.options.run_http_probe(std::move(target));
  if (outcome) {
    clients::telemetry::telemetry_http_success(round.telemetry, peer, ProbeTarget::PublicProbe, std::move(result));
  } else {
    clients::telemetry::telemetry_http_failure(round.telemetry, peer, ProbeTarget::PublicProbe,
                                               outcome.error().message(), std::move(result));
  }
}

// One target's series; nothing (and no traffic) without a target, nothing
// but a DEBUG line when the series cannot run.
base::async::Awaitable<MaybePing> ping_block(PingSeriesRun ping, MaybeAddress target) {
  if (!target) co_return std::nullopt;
  // `ping` and `target` are by-value parameters, so each of the concurrent series keeps its own
  // copies in its frame while it is suspended.
  auto series = co_await ping(*target, kRoundEchoes);
  if (!series) {
    MG_DEBUG("Error pinging {} {}", target->to_string(), base::codec::diagnostic(series.error()));
    co_return std::nullopt;
  }
  co_return std::move(*series);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the round's owner
base::async::Awaitable<void> multi(Round& round) {
  const MaybeAddress private_probe = co_await round.tenancies->first_private_probe();
  const MaybeAddress endpoint = co_await round.tenancies->first_endpoint();
  // A configured gateway wins, and then the tenancies are not asked for theirs at all.
  MaybeAddress gateway = round.options.lan_gateway;
  if (!gateway) gateway = co_await round.tenancies->local_gateway();
  const std::optional<std::uint64_t> peer = co_await round.tenancies->first_peer_id();

  using namespace boost::asio::experimental::awaitable_operators;
  const PingSeriesRun& ping = round.options.ping_series;
  // The `&&` operator starts all three and waits for all, giving one flat tuple in the order
  // written. An exception in one would cancel the others; `ping_block` turns a failed series into
  // an empty result, so the other two still finish and are reported.
  auto [private_result, endpoint_result, gateway_result] =
      co_await (ping_block(ping, private_probe) && ping_block(ping, endpoint) && ping_block(ping, gateway));

  // Only the private probe's result belongs to the peer.
  if (private_result) clients::telemetry::telemetry_ping_result(round.telemetry, peer, ProbeTarget::PrivateProbe, *private_result);
  if (endpoint_result) clients::telemetry::telemetry_ping_result(round.telemetry, std::nullopt, ProbeTarget::WgGateway, *endpoint_result);
  if (gateway_result) clients::telemetry::telemetry_ping_result(round.telemetry, std::nullopt, ProbeTarget::LanGateway, *gateway_result);
}

}  // namespace

base::async::Awaitable<void> probe_task(TelemetryHandle telemetry, std::shared_ptr<ProbeTenancies> tenancies,
                                        ProbeTaskOptions options, base::async::ClockRef clock) {
  // Taken out before `options` is moved into the round on the next line; reading it from there
  // afterwards would use a moved-from object.
  base::codec::RandomSource& random = *options.random;
  Round round{std::move(telemetry), std::move(tenancies), std::move(options), clock, random};

  // Both schedules count from here; each first tick is due at once.
  base::async::Interval normal(clock, kProbePeriod, base::async::MissedTick::Burst);
  // Uses up the tick that is due at once, so the first wait in the loop lasts the full 300 s.
  co_await normal.tick();
  base::async::Interval blast(clock, kBlastPeriod, base::async::MissedTick::Burst);
  // The blast timer's schedule runs on while no blast does. A blast that begins at 300 s finds the
  // ticks of 10, 20, ..., 300 s all due, so its 30 rounds run without waiting.
  co_await blast.tick();
  int rounds = 0;

  for (;;) {
    // Asked before every wait, so a blast requested meanwhile begins after
    // the wait in progress and its round.
    if (co_await clients::telemetry::get_blast(round.telemetry)) {
      // Sets the count and does not add to it: a request answered with 12 rounds to go makes it 30
      // again, not 42.
      rounds = kBlastRounds;
      MG_INFO("Beginning probe blast");
    }
    if (rounds > 0) {
      --rounds;
      co_await blast.tick();
    } else {
      co_await normal.tick();
    }
    // Draws 0 or 1, which the cast turns into ConnCheck or Multi by their order in the enum;
    // reordering the enumerators would change what a given draw means.
    const auto kind = static_cast<ProbeKind>(round.random.uniform(2));
    MG_DEBUG("Probe {}", base::codec::diagnostic(kind));
    if (kind == ProbeKind::ConnCheck) {
      co_await conn_check(round);
    } else {
      co_await multi(round);
    }
    // `rounds` was lowered before the wait, so it is what remains after this round: 29 after the
    // first of a blast (flush), 28 after the second (none), 0 after the last (none), 15 flushes in
    // all. Outside a blast it stays 0, so normal rounds do not flush.
    if (rounds % 2 == 1) clients::telemetry::request_flush(round.telemetry);
  }
}

// The deadline is not used, as aborting does not wait for a round to finish.
base::async::Awaitable<void> ProbeTask::stop(base::async::Deadline) { co_await tasks_.abort(); }

ProbeTask spawn_probe_task(const base::async::Executor& executor, base::async::Clock& clock,
                           TelemetryHandle telemetry, std::shared_ptr<ProbeTenancies> tenancies,
                           ProbeTaskOptions options) {
  base::async::ComponentTasks tasks(executor, clock, "probe task");
  tasks.spawn("probe_task", probe_task(std::move(telemetry), std::move(tenancies), std::move(options), clock));
  return ProbeTask(std::move(tasks));
}

}  // namespace manager::adapters::telemetry
