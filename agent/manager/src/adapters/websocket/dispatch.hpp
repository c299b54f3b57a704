#pragma once
// What the agent does with each message of the server channel, and the
// promotion of logged-in users.
//
// `websocket_adapter_run` takes the channel's payloads one at a time and
// finishes each before the next: tenancy commands, posture reports and
// promotions keep the order in which the server sent them. Two kinds run in
// tasks of their own, because they touch no tenancy and can take long: the
// server-requested probes (an ICMP series of 10 echoes may take 50 s) and
// the agent configuration (an upgrade downloads and runs an installer);
// agent configurations are still applied one after another, in order.
// Neither may pile up or hold the dispatch: beyond kMaxServerProbes running
// probes a request is refused, and beyond kQueuedConfigurations waiting
// configurations (or once their worker has ended) one is dropped, each with
// a WARN line.
//
// `promote_on_login` sends the tokens of every tenancy each time a tenancy
// reports a login; the dispatch does the same on every (re)connection.
//
// Log target "manager::adapters::websocket".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/error/error.hpp"
#include "base/error/required.hpp"
#include "base/log/repeats.hpp"
#include "manager/src/adapters/telemetry/probe_task.hpp"
#include "manager/src/adapters/websocket/agent_configuration_hook.hpp"
#include "manager/src/clients/telemetry/telemetry_handle.hpp"
#include "manager/src/clients/websocket/websocket_client.hpp"
#include "manager/src/data_model/mg_message.hpp"
#include "manager/src/tenancies/tenancy_command.hpp"

namespace manager::adapters::websocket {

// A tenancy a look-up found; only the view that found it interprets it.
class TenancyRef {
 public:
  virtual ~TenancyRef() = default;
};
using Tenancy = std::shared_ptr<const TenancyRef>;

// What the dispatch asks of the tenancies. A tenancy that has ended is no
// match in every look-up, and a command to it is dropped (logged by the
// tenancy layer); none of these fail.
class ServerTenancies {
 public:
  virtual ~ServerTenancies() = default;
  virtual base::async::Awaitable<std::optional<Tenancy>> first_logged_in() = 0;
  virtual base::async::Awaitable<std::vector<Tenancy>> by_user_id(std::string user_id) = 0;
  virtual base::async::Awaitable<std::optional<Tenancy>> by_pubkey(tenancies::PublicKey key) = 0;
  virtual base::async::Awaitable<std::vector<std::string>> access_tokens() = 0;
  virtual base::async::Awaitable<std::optional<std::uint64_t>> peer_id() = 0;
  // Waits for room in the tenancy's queue.
  virtual base::async::Awaitable<void> send(Tenancy tenancy, tenancies::TenancyCommand command) = 0;
  // Collects and posts the posture; the error's text is the API error's
  // display text.
  virtual base::async::Awaitable<base::Result<void>> send_posture(Tenancy tenancy) = 0;
  // Every tenancy's events from now on.
  virtual tenancies::EventReceiver subscribe() = 0;
};

struct DispatchDeps {
  base::Required<std::shared_ptr<ServerTenancies>> tenancies;
  clients::telemetry::TelemetryHandle telemetry;
  // The probes the server asks for.
  base::Required<telemetry::PingSeriesRun> ping_series;
  base::Required<telemetry::HttpProbeRun> run_http_probe;
  // Times the lines held to a few a minute (`repeats`).
  base::async::ClockRef clock;
  // Empty: "not handled" is logged.
  AgentConfigurationHook on_agent_configuration = {};
  // Lines a sign-in loop writes with every round, each kind a few times a
  // minute at most (base/log/repeats.hpp).
  std::shared_ptr<base::log::LineRepeats> repeats = std::make_shared<base::log::LineRepeats>();
};

inline constexpr std::uint16_t kServerEchoes = 10;
inline constexpr std::size_t kMaxServerProbes = 4;
inline constexpr std::size_t kQueuedConfigurations = 16;

// Why an agent configuration was not queued.
enum class QueueRefusal { Full, Ended };

// Everything the dispatch started that may still run (probes, the agent
// configuration worker); `stop` ends it.
class DispatchTasks;

// Subscribes first, then handles payloads until the channel closes (fatal:
// "Listen thread has died!" through `fatal`). What it starts runs in
// `background`, which its owner stops once the dispatch has ended.
base::async::Awaitable<void> websocket_adapter_run(clients::websocket::WebSocketHandle client, DispatchDeps deps,
                                                   std::function<void(std::string_view)> fatal,
                                                   std::shared_ptr<DispatchTasks> background);

// Handles one payload (the row of its kind), awaiting everything but the
// probes and the agent configuration, which `background` runs.
base::async::Awaitable<void> dispatch_payload(const MgSend& send, const DispatchDeps& deps,
                                              DispatchTasks& background, data_model::MgPayload payload);

// Subscribes to the tenancies' events first, then promotes on each LoggedIn.
// The clock must outlive the task.
base::async::Awaitable<void> promote_on_login(MgSend send, std::shared_ptr<ServerTenancies> tenancies,
                                              base::async::ClockRef clock);

// Used by the dispatch while it runs and by its owner once it has ended (not
// thread-safe itself). Destroying it aborts what still runs; `stop` it.
class DispatchTasks {
 public:
  // The tasks run on the plain executor under `executor`, in the caller's
  // log context. The clock must outlive the runtime.
  DispatchTasks(const base::async::Executor& executor, base::async::Clock& clock);
  ~DispatchTasks();
  DispatchTasks(const DispatchTasks&) = delete;
  DispatchTasks& operator=(const DispatchTasks&) = delete;

  // Starts `work` unless kMaxServerProbes probes run already (false).
  bool spawn_probe(std::string name, base::async::Awaitable<void> work);
  // Queued behind earlier configurations, never waiting: refused while
  // kQueuedConfigurations wait, or once the worker has ended.
  base::Result<void, QueueRefusal> queue_agent_configuration(base::async::Awaitable<void> work);
  // Probes still running.
  std::size_t running_probes() const;
  // Aborts the probes and the configuration worker (a configuration being
  // applied, and those queued behind it, are dropped; none is queued
  // afterwards) and waits until they have unwound, for at most the abort
  // grace each (ComponentTasks::abort).
  base::async::Awaitable<void> stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace manager::adapters::websocket
