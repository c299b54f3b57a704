/*
 * Turns each payload of the server channel into its effect: a command to a tenancy, a posture
 * report, a promotion, a log line or background work. websocket_adapter_run receives a payload,
 * dispatch_payload picks the Dispatch overload for its kind, and the loop waits for that overload
 * before it takes the next payload. Probes and agent configurations leave this path: their
 * coroutines are handed to DispatchTasks, which limits how many it accepts. promote_on_login is a
 * separate loop over tenancy events and shares the promote step with the connection path.
 */
#include "manager/src/adapters/websocket/dispatch.hpp"

#include <utility>
#include <variant>

#include "base/async/component.hpp"
#include "base/async/mpsc.hpp"
#include "base/async/task.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/log/log.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/wireguard/config.hpp"
#include "pinginator/src/http_probe.hpp"
#include "pinginator/src/ping.hpp"
#include "pinginator/src/uri.hpp"

namespace manager::adapters::websocket {

namespace {

constexpr std::string_view kLogTarget = "manager::adapters::websocket";

namespace p = data_model::mg_payload;
namespace cmd = tenancies::cmd;
using base::async::Awaitable;
using base::codec::diagnostic;
using base::log::field;
using clients::telemetry::ProbeTarget;

// The probes' work: nothing of the dispatch is borrowed, it may outlive the
// payload that asked for it.
Awaitable<void> icmp_probe(DispatchDeps deps, boost::asio::ip::address_v4 target) {
  // Sends kServerEchoes (10) echoes. If the series as a whole fails, only the log line remains:
  // neither a telemetry result nor a flush follows.
  auto series = co_await deps.ping_series(boost::asio::ip::address(target), kServerEchoes);
  if (!series) {
    MG_WARN("unable to ping custom icmp {} {}", target.to_string(), diagnostic(series.error()));
    co_return;
  }
  // Asked after the series, so the result is filed under the peer id of that moment, which may be
  // empty.
  const auto peer = co_await deps.tenancies->peer_id();
  clients::telemetry::telemetry_ping_result(deps.telemetry, peer, ProbeTarget::Custom, std::move(*series));
  clients::telemetry::request_flush(deps.telemetry);
}

Awaitable<void> http_probe(DispatchDeps deps, pinginator::ProbeUri target) {
  // Asked before the probe runs, so the result belongs to the peer that was current when the probe
  // began.
  const auto peer = co_await deps.tenancies->peer_id();
  // The probe returns its measurements beside the outcome, so a failed probe is reported too, with
  // the error text and whatever was measured.
  auto [result, outcome] = co_await deps.run_http_probe(std::move(target));
  if (outcome) {
    clients::telemetry::telemetry_http_success(deps.telemetry, peer, ProbeTarget::Custom, std::move(result));
  } else {
    clients::telemetry::telemetry_http_failure(deps.telemetry, peer, ProbeTarget::Custom, outcome.error().message(),
                                               std::move(result));
  }
  clients::telemetry::request_flush(deps.telemetry);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the dispatch, whose deps own the tenancies
Awaitable<void> report_posture(ServerTenancies& tenancies, Tenancy tenancy) {
  auto sent = co_await tenancies.send_posture(std::move(tenancy));
  // A failed report is logged and goes no further, so a caller looping over several tenancies
  // carries on with the next.
  if (!sent) MG_WARN("Error sending posture data: {}", sent.error().message());
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the dispatch, whose deps own both
Awaitable<void> promote(const MgSend& send, ServerTenancies& tenancies, bool on_login,
                        std::shared_ptr<base::log::LineRepeats> repeats, base::async::ClockRef clock) {
  std::vector<std::string> tokens = co_await tenancies.access_tokens();
  const std::size_t n = tokens.size();
  // Login promotions can come often, so their line passes through the repeat limiter: take gives a
  // turn only when the line may be written, and the turn supplies the suffix.
  if (on_login) {
    if (const auto turn = repeats->take("promoting", clock->now())) {
      MG_INFO("Logged in, promoting with {} tokens{}", n, turn.suffix());
    }
  }
  // There is no check for an empty list: with no tokens, a promotion with zero entries is still
  // sent.
  p::Promote promote;
  for (auto& token : tokens) promote.tokens.emplace_back(std::move(token));
  data_model::MgPayload payload = std::move(promote);
  auto sent = co_await send(std::move(payload));
  // Not retried here. The next connection or login promotes again with tokens read afresh.
  if (!sent) {
    MG_WARN("Error promoting {}", sent.error().message());
  } else if (!on_login) {
    MG_DEBUG("Requested promotion for {} users", n);
  }
}

// One row of the table per kind.
struct Dispatch {
  // Borrowed from the caller for the time of one payload. Work that goes to the background must
  // therefore take copies, as the probes do with deps and the configuration hook does with send.
  const MgSend& send;
  const DispatchDeps& deps;
  DispatchTasks& background;

  ServerTenancies& tenancies() const { return *deps.tenancies; }

  // Takes the payload by value so that the coroutine owns what it prints.
  Awaitable<void> unhandled(data_model::MgPayload payload) {
    MG_INFO("Unhandled websocket message {}", diagnostic(payload));
    co_return;
  }

  Awaitable<void> operator()(p::SendPostureData) {
    MG_INFO("Server requsted posture data...");
    // Only one tenancy answers, the first that is logged in. With none, the request ends without a
    // report.
    auto tenancy = co_await tenancies().first_logged_in();
    if (!tenancy) co_return;
    co_await report_posture(tenancies(), std::move(*tenancy));
  }

  Awaitable<void> operator()(p::PosturePolicyChanged message) {
    MG_INFO("Server published posture policy change {}", diagnostic(message.policy), field("user_id", message.user_id));
    // Several tenancies can match one user, so the policy is copied into a command for each of
    // them.
    for (Tenancy& tenancy : co_await tenancies().by_user_id(message.user_id)) {
      // Queued before the posture report asks for the policy, so the report
      // already measures against the new one.
      tenancies::TenancyCommand command = cmd::DevicePosturePolicy{message.policy};
      // The handle is passed as a copy because the posture report below still needs it.
      co_await tenancies().send(tenancy, std::move(command));
      co_await report_posture(tenancies(), tenancy);
    }
  }

  Awaitable<void> operator()(p::ControlPolicyChanged message) {
    MG_INFO("Server published control policy: {}", diagnostic(message.policy), field("user_id", message.user_id));
    for (Tenancy& tenancy : co_await tenancies().by_user_id(message.user_id)) {
      tenancies::TenancyCommand command = cmd::AgentControlPolicy{message.policy};
      // Last use of this handle, so it can be moved.
      co_await tenancies().send(std::move(tenancy), std::move(command));
    }
  }

  Awaitable<void> operator()(p::User message) {
    MG_INFO("Server sent info for {}", message.user.email);
    MG_DEBUG("{}", diagnostic(message.user));
    for (Tenancy& tenancy : co_await tenancies().by_user_id(message.user.id)) {
      tenancies::TenancyCommand command = cmd::MgUser{message.user};
      co_await tenancies().send(std::move(tenancy), std::move(command));
    }
  }

  Awaitable<void> operator()(p::PeerConfigChanged message) {
    const auto& text = message.config.interface.public_key;
    // A message with no key, or with one that does not parse, is dropped without a log line.
    if (!text) co_return;
    auto key = wireguard::parse_wireguard_key(*text);
    if (!key) co_return;
    MG_INFO("Server changed peer config", field("public_key", wireguard::encode_wireguard_key(*key)));
    auto tenancy = co_await tenancies().by_pubkey(*key);
    if (!tenancy) co_return;
    // The command carries nothing from the message. It only tells the tenancy that its
    // configuration has changed.
    tenancies::TenancyCommand command = cmd::ConfigChanged{};
    co_await tenancies().send(std::move(*tenancy), std::move(command));
  }

  Awaitable<void> operator()(p::PeerConfigRemoved message) {
    auto key = wireguard::parse_wireguard_key(message.public_key);
    const auto parsed = data_model::parse_ip_address(message.ip_address);
    // Becomes a Result so that the warning below can print the address, or why it is missing, next
    // to the key.
    base::Result<data_model::IpAddress> address =
        parsed ? base::Result<data_model::IpAddress>(*parsed) : base::fail("invalid IP address syntax");
    // Both values are parsed before either is checked, so a single line shows the state of both.
    if (!key || !address) {
      MG_WARN("Error parsing config removed {}", diagnostic(std::pair(key, address)));
      co_return;
    }
    MG_INFO("Server removed peer config", field("public_key", wireguard::encode_wireguard_key(*key)),
            field("ip_address", message.ip_address));
    auto tenancy = co_await tenancies().by_pubkey(*key);
    if (!tenancy) co_return;
    tenancies::TenancyCommand command = cmd::ConfigRemoved{*address};
    co_await tenancies().send(std::move(*tenancy), std::move(command));
  }

  Awaitable<void> operator()(p::AgentConfig message) {
    // An empty std::function would throw when called, so the missing handler is dealt with first.
    if (!deps.on_agent_configuration) {
      MG_INFO("Server published agent config: {}", diagnostic(message.config));
      MG_WARN("Agent config not handled: this build has no agent configuration handler");
      co_return;
    }
    // Rendered before the message is moved into the hook, since the warning for a dropped
    // configuration still needs the text.
    const std::string config = diagnostic(message.config);
    // The hook is called here, in the dispatch, but only to obtain its awaitable; the worker
    // awaits that later. The call comes before the queue is tried, so a full queue drops an
    // awaitable that was already made.
    auto queued = background.queue_agent_configuration(deps.on_agent_configuration(std::move(message), send));
    if (!queued) {
      MG_WARN("Agent config dropped, {}: {}",
              queued.error() == QueueRefusal::Full ? "too many wait behind the one being applied"
                                                   : "the configuration worker has ended",
              config);
    }
    co_return;
  }

  Awaitable<void> operator()(p::PromotionStatus message) {
    // Limited under a key of its own, apart from the "promoting" line.
    if (const auto turn = deps.repeats->take("promoted", deps.clock->now())) {
      MG_INFO("Server confirmed promotion for {} users{}", message.user_ids.size(), turn.suffix());
    }
    co_return;
  }

  // A probe beyond kMaxServerProbes running is refused.
  void start_probe(std::string_view kind, const std::string& target, Awaitable<void> work) {
    // The coroutine already exists at this point. When the probe is refused, it is destroyed
    // together with the argument.
    if (!background.spawn_probe(std::string("server ") + std::string(kind) + " probe", std::move(work))) {
      MG_WARN("Refused {} probe to {}: {} probes already running", kind, target, kMaxServerProbes);
    }
  }

  Awaitable<void> operator()(p::IcmpProbeRequest message) {
    const std::string target = message.target.to_string();
    MG_INFO("Server requested icmp probe to {}", target);
    // The probe gets its own copy of deps, so it can outlast this payload.
    start_probe("icmp", target, icmp_probe(deps, message.target));
    co_return;
  }

  Awaitable<void> operator()(p::HttpProbeRequest message) {
    // Parsed before anything is started, so an invalid target takes no probe slot.
    auto target = pinginator::ProbeUri::parse(message.target);
    if (!target) {
      MG_WARN("Invalid http probe request unable to parse '{}': {}", message.target, target.error().diagnostic());
      co_return;
    }
    // Taken before the target is moved into the probe, because the refusal line needs it as well.
    const std::string text = target->text();
    MG_INFO("Server requested http probe to {}", text);
    start_probe("http", text, http_probe(deps, std::move(*target)));
    co_return;
  }

  Awaitable<void> operator()(p::BlastTelemetry) {
    MG_INFO("Server requested network diagnostics");
    // Only ever switched on here; no message handled by the dispatch switches it off.
    clients::telemetry::set_blast(deps.telemetry, true);
    co_return;
  }

  Awaitable<void> operator()(p::MetaConnect) {
    MG_DEBUG("Websocket has connected ✅");
    // With on_login false, the limiter is not consulted and success is logged at debug level.
    co_await promote(send, tenancies(), false, deps.repeats, deps.clock);
  }

  // Dropped without a word: the keepalive's answers and kinds the agent
  // does not act on.
  Awaitable<void> operator()(p::Hello) { co_return; }
  Awaitable<void> operator()(p::SendDebugPackage) { co_return; }
  Awaitable<void> operator()(p::UpgradeRequest) { co_return; }

  // std::visit compiles only if every payload kind has an overload, so a new kind needs a row
  // here. These rows are plain functions that return the awaitable of unhandled, which owns the
  // payload.
  Awaitable<void> operator()(p::ThreatCount m) { return unhandled(m); }
  Awaitable<void> operator()(p::AgentConfigAck m) { return unhandled(std::move(m)); }
  Awaitable<void> operator()(p::Promote m) { return unhandled(std::move(m)); }
  Awaitable<void> operator()(p::Demote m) { return unhandled(std::move(m)); }
  Awaitable<void> operator()(p::Metadata m) { return unhandled(std::move(m)); }
};

// Owns the receiving end, so when this coroutine is gone nothing can take from the queue and later
// configurations are refused as Ended.
Awaitable<void> run_configurations(base::async::mpsc::Receiver<Awaitable<void>> queue) {
  for (;;) {
    auto next = co_await queue.recv();
    // No item means that the queue is closed, which is the regular way out.
    if (!next) co_return;
    try {
      // Awaited in place, so the next configuration is not taken out until this one has finished.
      co_await std::move(*next);
    } catch (const boost::system::system_error& e) {
      // An abort of the worker arrives as this error. Swallowing it would send the loop back to
      // the queue instead of letting the task unwind. The handler must stand before the one for
      // std::exception, which is a base of system_error and would catch it first.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      MG_ERROR("Applying an agent config failed: {}", e.what());
    } catch (const std::exception& e) {
      // One configuration gone wrong must not silence every later one.
      MG_ERROR("Applying an agent config failed: {}", e.what());
    }
  }
}

}  // namespace

struct DispatchTasks::Impl {
  using Queue = std::pair<base::async::mpsc::Sender<Awaitable<void>>, base::async::mpsc::Receiver<Awaitable<void>>>;

  // Takes both ends of the channel as one pair: the sender stays here as the way in, and the
  // receiver moves into the worker, which starts together with the object.
  Impl(const base::async::Executor& executor, base::async::Clock& clock, Queue queue)
      : probes(executor, clock, "server probes"),
        configurations(executor, clock, "agent configuration"),
        configuration_queue(std::move(queue.first)) {
    configurations.spawn("agent configuration", run_configurations(std::move(queue.second)));
  }

  base::async::ComponentTasks probes;
  // The one worker, which applies what comes out of the queue.
  base::async::ComponentTasks configurations;
  base::async::mpsc::Sender<Awaitable<void>> configuration_queue;
};

// The capacity counts waiting configurations only. The worker takes out the one it applies, so
// with 16 places up to 17 can be under way: one being applied and 16 behind it.
DispatchTasks::DispatchTasks(const base::async::Executor& executor, base::async::Clock& clock)
    : impl_(std::make_unique<Impl>(executor, clock,
                                   base::async::mpsc::channel<Awaitable<void>>(kQueuedConfigurations))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
DispatchTasks::~DispatchTasks() = default;

bool DispatchTasks::spawn_probe(std::string name, Awaitable<void> work) {
  // With a limit of 4, a fifth probe is refused until one of the four ends. The check and the
  // spawn are separate steps, which works because the object is used by one caller at a time.
  if (impl_->probes.running() >= kMaxServerProbes) return false;
  impl_->probes.spawn(std::move(name), std::move(work));
  return true;
}

base::Result<void, QueueRefusal> DispatchTasks::queue_agent_configuration(Awaitable<void> work) {
  // Does not wait for room, so a slow configuration cannot hold up the dispatch.
  auto sent = impl_->configuration_queue.try_send(std::move(work));
  if (sent) return {};
  using Kind = base::async::mpsc::TrySendError<Awaitable<void>>::Kind;
  // Every kind of failure other than Full counts as Ended.
  return std::unexpected(sent.error().kind == Kind::Full ? QueueRefusal::Full : QueueRefusal::Ended);
}

std::size_t DispatchTasks::running_probes() const { return impl_->probes.running(); }

Awaitable<void> DispatchTasks::stop() {
  // The two groups are aborted one after the other, so the longest wait is the sum of both grace
  // periods.
  co_await impl_->probes.abort();
  co_await impl_->configurations.abort();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the dispatch loop, which owns all three
Awaitable<void> dispatch_payload(const MgSend& send, const DispatchDeps& deps, DispatchTasks& background,
                                 data_model::MgPayload payload) {
  // The overloads are member coroutines that keep using this object after their first suspension.
  // It must live until they finish, so the awaitable is awaited here and not returned to the
  // caller.
  Dispatch dispatch{send, deps, background};
  co_await std::visit(dispatch, std::move(payload));
}

Awaitable<void> websocket_adapter_run(clients::websocket::WebSocketHandle client, DispatchDeps deps,
                                      std::function<void(std::string_view)> fatal,
                                      std::shared_ptr<DispatchTasks> background) {
  auto payloads = client.subscribe();
  // Captures the client by value, because copies of this function go to the configuration hook and
  // may be used after the current payload is done.
  const MgSend send = [client](data_model::MgPayload payload) {
    return clients::websocket::websocket_send(client, std::move(payload));
  };
  for (;;) {
    auto payload = co_await payloads.recv();
    if (!payload) {
      // Falling behind is survivable, so the loop goes on with the payloads still there. Any other
      // error counts as the end of the channel, is reported as fatal and ends the loop.
      if (payload.error().kind == base::async::broadcast::RecvError::Kind::Lagged) {
        // The channel keeps 16 payloads for a busy dispatch; older ones are gone.
        MG_WARN("Dispatch fell behind, {} server messages lost", payload.error().skipped);
        continue;
      }
      fatal("Listen thread has died!");
      co_return;
    }
    // Waiting here keeps the effects in the server's order, and it also keeps send, deps and
    // background alive for the coroutine that borrows them.
    co_await dispatch_payload(send, deps, *background, std::move(*payload));
  }
}

Awaitable<void> promote_on_login(MgSend send, std::shared_ptr<ServerTenancies> tenancies, base::async::ClockRef clock) {
  auto events = tenancies->subscribe();
  // A limiter of its own, separate from the one in DispatchDeps, created once so that it counts
  // across all rounds of the loop.
  auto repeats = std::make_shared<base::log::LineRepeats>();
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // A lag only skips ahead. The next promotion asks for all access tokens afresh, so it also
      // covers a login whose event was lost.
      if (event.error().kind == base::async::broadcast::RecvError::Kind::Closed) co_return;
      continue;
    }
    if (!std::holds_alternative<tenancies::event::LoggedIn>(*event)) continue;
    // Promotions run one at a time; events that arrive meanwhile wait in the subscription.
    co_await promote(send, *tenancies, true, repeats, clock);
  }
}

}  // namespace manager::adapters::websocket
