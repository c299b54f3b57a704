/*
 * Builds the manager's server channel, takes it down again, and gives the dispatch of server
 * messages its view of the tenancies. server_tenancies chooses between a view over the real
 * collection and one that answers as if nobody were enrolled. websocket_adapter_new parses the
 * URL, creates the client, and passes copies of its handle to the path callback, the send function
 * and the dispatch. The adapter it returns owns the client and the two tasks and shares the
 * dispatch's background work; stop ends the tasks before the things they use.
 */
#include "manager/src/adapters/websocket/websocket_adapter.hpp"

#include <utility>

#include "base/async/task.hpp"
#include "manager/src/tenancies/tenancy_collection.hpp"
#include "manager/src/tenancies/tenancy_handle.hpp"

namespace manager::adapters::websocket {

namespace {

using base::async::Awaitable;
using tenancies::TenancyCollection;
using tenancies::TenancyHandle;

// The concrete object behind each Tenancy that wrap makes. Callers hold it only as a TenancyRef,
// so they can keep a tenancy and pass it back without dealing with the handle inside.
struct Found final : TenancyRef {
  explicit Found(TenancyHandle h) : handle(std::move(h)) {}
  TenancyHandle handle;
};

Tenancy wrap(TenancyHandle handle) { return std::make_shared<const Found>(std::move(handle)); }
// The cast is unchecked, so the argument must be non-null and come from wrap. The result refers
// into the shared object and is valid only while some Tenancy keeps that object alive.
const TenancyHandle& unwrap(const Tenancy& tenancy) { return static_cast<const Found&>(*tenancy).handle; }

class CollectionView final : public ServerTenancies {
 public:
  CollectionView(TenancyCollection collection, tenancies::PostureCollector collect)
      : collection_(std::move(collection)), collect_(std::move(collect)) {}

  Awaitable<std::optional<Tenancy>> first_logged_in() override {
    auto found = co_await tenancies::tenancy_collection_first_logged_in(collection_);
    if (!found) co_return std::nullopt;
    co_return wrap(std::move(*found));
  }
  Awaitable<std::vector<Tenancy>> by_user_id(std::string user_id) override {
    std::vector<Tenancy> out;
    // Handles are moved out of the awaited result, which is not read again. When no tenancy
    // matches, the loop body never runs and the caller gets an empty vector.
    for (auto& handle : co_await tenancies::tenancy_collection_by_user_id(collection_, std::move(user_id))) {
      out.push_back(wrap(std::move(handle)));
    }
    co_return out;
  }
  Awaitable<std::optional<Tenancy>> by_pubkey(tenancies::PublicKey key) override {
    auto found = co_await tenancies::tenancy_collection_by_pubkey(collection_, key);
    if (!found) co_return std::nullopt;
    co_return wrap(std::move(*found));
  }
  // Not a coroutine itself: the collection's own awaitable is passed straight on, as the result
  // needs no wrapping.
  Awaitable<std::vector<std::string>> access_tokens() override {
    return tenancies::tenancy_collection_access_tokens(collection_);
  }
  Awaitable<std::optional<std::uint64_t>> peer_id() override { return tenancies::tenancy_peer_ids(collection_); }
  // The tenancy is taken by value so that this coroutine keeps the handle alive while the send is
  // suspended; unwrap yields only a reference. The outcome of the send is dropped, so the caller
  // is not told about a failure.
  Awaitable<void> send(Tenancy tenancy, tenancies::TenancyCommand command) override {
    (void)co_await tenancies::tenancy_handle_send(unwrap(tenancy), std::move(command));
  }
  Awaitable<base::Result<void>> send_posture(Tenancy tenancy) override {
    auto sent = co_await tenancies::tenancy_send_posture(unwrap(tenancy), collect_);
    // Only the message text crosses over, because the tenancy error is a different type from
    // base::Error.
    if (!sent) co_return std::unexpected(base::Error(sent.error().message()));
    co_return base::Result<void>{};
  }
  tenancies::EventReceiver subscribe() override { return tenancies::tenancy_collection_subscribe(collection_); }

 private:
  TenancyCollection collection_;
  tenancies::PostureCollector collect_;
};

// Without tenancies nothing matches and no login ever happens.
class NoTenancies final : public ServerTenancies {
 public:
  NoTenancies() : events_(base::async::broadcast::channel<tenancies::TenancyEvent>(1)) {}

  Awaitable<std::optional<Tenancy>> first_logged_in() override { co_return std::nullopt; }
  Awaitable<std::vector<Tenancy>> by_user_id(std::string) override { co_return std::vector<Tenancy>{}; }
  Awaitable<std::optional<Tenancy>> by_pubkey(tenancies::PublicKey) override { co_return std::nullopt; }
  Awaitable<std::vector<std::string>> access_tokens() override { co_return std::vector<std::string>{}; }
  Awaitable<std::optional<std::uint64_t>> peer_id() override { co_return std::nullopt; }
  Awaitable<void> send(Tenancy, tenancies::TenancyCommand) override { co_return; }
  // Reports success although nothing is sent, so a posture request without tenancies does not show
  // up as an error.
  Awaitable<base::Result<void>> send_posture(Tenancy) override { co_return base::Result<void>{}; }
  tenancies::EventReceiver subscribe() override { return events_.first.subscribe(); }

 private:
  // Both ends are held for the object's lifetime. subscribe makes receivers from the sender, and
  // nothing in this class sends an event.
  std::pair<tenancies::EventSender, tenancies::EventReceiver> events_;
};

}  // namespace

std::shared_ptr<ServerTenancies> server_tenancies(std::optional<TenancyCollection> collection,
                                                  tenancies::PostureCollector collect_posture) {
  // Without a collection the posture collector is not used and is simply dropped.
  if (!collection) return std::make_shared<NoTenancies>();
  return std::make_shared<CollectionView>(std::move(*collection), std::move(collect_posture));
}

Awaitable<base::Result<void>> WebSocketAdapter::init() { co_return base::Result<void>{}; }

Awaitable<base::Result<void>> WebSocketAdapter::shutdown() { co_return base::Result<void>{}; }

Awaitable<void> WebSocketAdapter::stop(base::async::Deadline deadline) {
  // The flag is set before the first wait, so a second call returns at once even while the first
  // is still stopping things. That second caller must not take the return as proof that the stop
  // has finished.
  if (stopped_) co_return;
  stopped_ = true;
  // Neither task takes a command. The dispatch's own work (probes, the agent
  // configuration worker) is ended once nothing can start more of it, and
  // before what stands behind the hook is stopped.
  co_await tasks_.abort();
  co_await background_->stop();
  // The hook's stop and the client's stop get the same deadline, so time spent here is no longer
  // available to the client.
  if (stop_agent_configuration_) co_await stop_agent_configuration_(deadline);
  // The client goes last because the dispatch works through a handle to it.
  co_await client_.stop(deadline);
}

base::Result<std::unique_ptr<WebSocketAdapter>> websocket_adapter_new(const AdapterContext& context,
                                                                      WebSocketAdapterDeps deps) {
  // Parsed before anything else is made, so a bad URL returns with no client, callback or task to
  // undo.
  auto url = clients::websocket::parse_server_url(context.config->websocket_url());
  if (!url) return std::unexpected(std::move(url.error()));

  const base::async::Executor executor = base::async::plain_executor(context.executor);
  clients::websocket::WebSocketOptions options{
      .clock = context.clock, .connect = std::move(deps.connect).get(), .random = deps.random};
  auto client = clients::websocket::websocket_client_new(executor, std::move(*url), context.uuid, std::move(options));

  DispatchDeps dispatch{.tenancies = server_tenancies(context.tenancies, std::move(deps.collect_posture)),
                        .telemetry = context.telemetry,
                        .ping_series = std::move(deps.ping_series),
                        .run_http_probe = std::move(deps.run_http_probe),
                        .clock = context.clock,
                        .on_agent_configuration = std::move(deps.on_agent_configuration)};

  // A copy, not a reference: client is moved into the adapter at the end, while the lambdas and
  // tasks below go on using the handle.
  const clients::websocket::WebSocketHandle handle = client.handle();
  // The connection follows the machine's paths: made on one that a tunnel
  // took away, it would stay silent until the keepalive gave up on it.
  if (context.tenancies) {
    tenancies::tenancy_collection_on_path_changed(*context.tenancies, [handle] { handle.reconnect(); });
  }
  const MgSend send = [handle](data_model::MgPayload payload) {
    return clients::websocket::websocket_send(handle, std::move(payload));
  };
  // The tasks are spawned before the adapter object exists, so they are given handles and shared
  // pointers and never a pointer to the adapter.
  base::async::ComponentTasks tasks(executor, context.clock, "websocket adapter");
  auto background = std::make_shared<DispatchTasks>(executor, context.clock);
  // Promotion first, as both subscribe when they first run.
  tasks.spawn("promote on login", promote_on_login(send, dispatch.tenancies, context.clock));
  // This moves dispatch away, so the promotion task has to take its copy of dispatch.tenancies
  // first. background is copied, since the adapter's stop must reach the same object.
  tasks.spawn("websocket dispatch",
              websocket_adapter_run(handle, std::move(dispatch), std::move(deps.fatal).get(), background));
  return std::make_unique<WebSocketAdapter>(std::move(client), std::move(tasks), std::move(background),
                                            std::move(deps.stop_agent_configuration));
}

}  // namespace manager::adapters::websocket
