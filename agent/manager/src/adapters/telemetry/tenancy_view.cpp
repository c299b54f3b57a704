/*
 * Connects the tenancy collection to the two interfaces the telemetry tasks work with, and builds
 * the adapter from the manager's context. The probe task's searches are passed on to the
 * collection at each call and nothing is cached here. Traffic goes the other way: one subscription
 * delivers the collection's events, and a filter reduces them to peer counters.
 */
#include "manager/src/adapters/telemetry/tenancy_view.hpp"

#include "base/async/task.hpp"
#include "manager/src/tenancies/config_broker.hpp"

namespace manager::adapters::telemetry {
namespace {

using Address = boost::asio::ip::address;

class CollectionTenancies final : public ProbeTenancies {
 public:
  explicit CollectionTenancies(std::optional<tenancies::TenancyCollection> collection)
      : collection_(std::move(collection)) {}

  base::async::Awaitable<std::optional<std::uint64_t>> first_peer_id() override {
    if (!collection_) co_return std::nullopt;
    co_return co_await tenancies::tenancy_peer_ids(*collection_);
  }
  base::async::Awaitable<std::optional<Address>> first_private_probe() override {
    if (!collection_) co_return std::nullopt;
    co_return co_await tenancies::tenancy_collection_private_probe(*collection_);
  }
  base::async::Awaitable<std::optional<Address>> first_endpoint() override {
    if (!collection_) co_return std::nullopt;
    auto endpoint = co_await tenancies::tenancy_collection_endpoint(*collection_);
    // A collection without an endpoint gives the same answer as no collection at all.
    if (!endpoint) co_return std::nullopt;
    co_return endpoint->address;
  }
  base::async::Awaitable<std::optional<Address>> local_gateway() override {
    if (!collection_) co_return std::nullopt;
    co_return co_await tenancies::config_broker_local_gateway(collection_->shared());
  }

 private:
  std::optional<tenancies::TenancyCollection> collection_;
};

// Without tenancies: closed from the start.
class ClosedFeed final : public TrafficFeed {
 public:
  base::async::Awaitable<base::Result<std::optional<PeerTraffic>, base::async::broadcast::RecvError>> recv() override {
    // The collector returns only on the Closed kind; with another kind here it would call `recv`
    // again at once, without end.
    co_return std::unexpected(base::async::broadcast::RecvError{});
  }
};

// Events of other kinds become an empty value rather than an error, and the collector skips those
// without taking the table's lock.
std::optional<PeerTraffic> traffic_of(const tenancies::TenancyEvent& event) {
  if (const auto* traffic = std::get_if<tenancies::event::TrafficData>(&event)) {
    return PeerTraffic{.data = traffic->data, .peer = traffic->peer};
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ProbeTenancies> probe_tenancies(std::optional<tenancies::TenancyCollection> collection) {
  return std::make_shared<CollectionTenancies>(std::move(collection));
}

std::unique_ptr<TrafficFeed> traffic_feed(const std::optional<tenancies::TenancyCollection>& collection) {
  if (!collection) return std::make_unique<ClosedFeed>();
  // The receiver exists before the collector is spawned, so counters published in between are not
  // missed for lack of a subscriber.
  return std::make_unique<BroadcastTrafficFeed<tenancies::TenancyEvent>>(
      tenancies::tenancy_collection_subscribe(*collection), traffic_of);
}

std::unique_ptr<TelemetryAdapter> spawn_telemetry_tasks(const AdapterContext& context, ProbeTaskOptions probes) {
  // The feed is subscribed whatever the probe switch says, since traffic accounting runs in either
  // case. With the switch off, `probes` and the tenancy view are dropped unused.
  TelemetryAdapterParts parts{.telemetry = context.telemetry,
                              .tenancies = probe_tenancies(context.tenancies),
                              .traffic = traffic_feed(context.tenancies),
                              .probes = std::move(probes),
                              .probe_task = conn_probe::probe_settings(*context.config).probe_task};
  return spawn_telemetry_tasks(context.executor, context.clock, std::move(parts));
}

}  // namespace manager::adapters::telemetry
