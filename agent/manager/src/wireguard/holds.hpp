#pragma once
// The holds of one tunnel: the refusing routes that keep its networks off
// the LAN while its adapter's routes are missing, and the host exemptions it
// takes meanwhile: host routes by the LAN for the agent's own traffic (its
// management service, the online check, the peer's endpoint, the name
// servers that find them), so that refusing the networks never cuts the
// agent off from what can mend the tunnel. Only hosts inside a held network
// get one, and only the host itself: the rest stays refused.
//
// The exemptions are in a routing table of the agent's own, which only a
// rule for the mark of the agent's own sockets (base/net/socket_mark.hpp)
// leads to: another program's traffic to the same hosts, the name servers
// included, still meets the refusing routes. The agent finds its names
// itself, on such sockets (base/net/resolver.hpp); while the holds take
// exemptions, its look-ups ask a local stub's own servers in the stub's
// place and fall back on what they found last (`base::net::HeldNetworks`).
// No address of this machine is ever exempted. The rule stands while such
// an exemption, or another route of that table (own_table.hpp), does.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/awaitable.hpp"
#include "base/async/clock.hpp"
#include "base/net/resolver.hpp"
#include "manager/src/platform/netio.hpp"
#include "manager/src/wireguard/config.hpp"
#include "manager/src/wireguard/own_table.hpp"

namespace manager::wireguard {

// The metric of the exemptions: their own, so that one never collides with
// the adapter's host route to the endpoint (`kPeerRouteMetric`) nor with a
// route of another program to the same host.
inline constexpr std::uint32_t kExemptionRouteMetric = platform::kRejectRouteMetric + 1;

// The host of an address as the configuration gives the service's ("host",
// "host:port", "[v6]:port", or a URL with a scheme and a path); none when it
// names none.
std::optional<std::string> host_of(std::string_view text);

// The host route by which `address` would leave without the refusing routes
// and the tunnels' own (`tunnel_luids`): the best route of `table` holding it
// (longest prefix, then lowest metric) that refuses nothing and leaves by
// another interface, narrowed to the host, with the exemptions' metric.
// None when `address` lies in none of `held` (the holds do not touch it) or
// no such route exists (nothing leaves for it anyway).
std::optional<platform::RouteEntry> exemption_route(const std::vector<platform::RouteEntry>& table,
                                                    const std::vector<IpNetwork>& held,
                                                    const std::vector<platform::Luid>& tunnel_luids,
                                                    const IpAddress& address);

// The pretty multi-line list form the tunnel's lines write: one item a line.
std::string pretty_list(const std::vector<std::string>& items);
std::string pretty_networks(const std::vector<IpNetwork>& networks);

// Runs a blocking job on the IP Helper, on the blocking pool, under the
// tunnel's own lock for changes of its routes (its adapter's): the holds
// change only there, one job at a time.
using IpJob = std::function<void(platform::IpHelper& ip)>;
using RunIpJob = std::function<base::async::Awaitable<void>(IpJob job)>;

struct HoldsParts {
  std::uint64_t index = 0;
  // Must outlive the holds.
  base::async::ClockRef clock;
  // The owner of the rule for `socket_mark` and `exemption_table`, shared
  // with whatever else puts routes there; needed only while the holds are
  // made.
  OwnTableRules& own_tables;
  RunIpJob run_ip_job = {};
  // How the exemptions find the agent's own hosts given by name (the
  // service, the telemetry endpoint, the public probe's host): the agent's
  // own look-up, on its own sockets, as every user of those names does (none
  // found: empty); and the system's name servers it asks (blocking, run on
  // the blocking pool). Empty: only hosts given as addresses are exempted.
  std::function<base::async::Awaitable<std::vector<IpAddress>>(std::string host)> resolve_host = {};
  std::function<std::vector<IpAddress>()> name_servers = {};
  // The mark of the agent's own sockets and the table of their exemptions;
  // a mark of 0: every exemption is in the main table, for every program.
  std::uint32_t socket_mark = 0;
  std::uint32_t exemption_table = 0;
  // Told when the way the agent's own traffic leaves may have changed:
  // exemptions withdrawn here, the adapter's routes installed or removed
  // (`Holds::path_changed`), so that connections made on the old way are
  // dropped rather than kept on a way that no longer carries them. Called on
  // the thread that made the change; must not block. Empty: nobody is told.
  std::function<void()> path_changed = {};
};

// The hosts the agent's own traffic goes to while held: the peer's
// endpoint, and others as addresses or names (the forms `host_of` gives).
struct OwnHosts {
  IpAddress endpoint;
  std::vector<std::string> hosts;
};

class Holds {
 public:
  explicit Holds(HoldsParts parts);

  // Holds `wanted` by refusing routes, each added again (another program may
  // have deleted it), and releases what it held besides. `carried`: the
  // adapter's routes carry the networks again, so the exemptions go.
  base::async::Awaitable<void> hold(std::vector<IpNetwork> wanted, bool carried);
  // Removes every refusing route and exemption; one that cannot be removed
  // now is tried again at the next call.
  base::async::Awaitable<void> release();
  // While the networks are held without the adapter's routes, the agent's
  // own traffic leaves by the LAN past them: host routes to `hosts` and,
  // where one is a name, the system's name servers. Names are looked up
  // again on each call (an address that changed is followed), within a
  // bound: a look-up that is slow or fails keeps the addresses found before.
  // An exemption no longer wanted goes. `tunnel_luids`: the tunnels' own
  // interfaces, whose routes are never the LAN's. A split tunnel takes
  // none (`split_tunnel`): what it holds are its zones and their probes,
  // whose traffic never leaves by the LAN, the agent's own neither; only a
  // full tunnel's hold covers hosts that are no zone's.
  base::async::Awaitable<void> take_exemptions(OwnHosts hosts, std::vector<platform::Luid> tunnel_luids,
                                               bool split_tunnel);

  // Whether refusing routes stand, as the last change left them; under the
  // lock `run_ip_job` takes.
  bool holding() const { return !blocked_.empty(); }
  // The networks held, as last published for the route monitor; any thread.
  std::vector<IpNetwork> held() const;
  // Tells `HoldsParts::path_changed`.
  void path_changed() const;

 private:
  base::async::Awaitable<std::vector<IpAddress>> resolve_names(std::vector<std::string> names);
  // A host exemption: its route and its table (none: the main one).
  struct Exemption {
    platform::RouteEntry route;
    std::optional<std::uint32_t> table;
    friend bool operator==(const Exemption&, const Exemption&) = default;
  };
  // `own`: hosts only the agent's own sockets reach past the holds;
  // `servers`: the system's name servers, which the agent's own look-ups of
  // its names ask, past the holds the same way.
  base::async::Awaitable<void> exempt(std::vector<IpAddress> own, std::vector<IpAddress> servers,
                                      std::vector<platform::Luid> tunnels);
  // Removes the host exemptions that go (all without `keep`); one that
  // cannot be removed now is tried again at the next call. The holds let
  // the rule go with their last exemption behind it.
  void drop_exemptions(platform::IpHelper& ip, const std::vector<Exemption>& keep = {});
  platform::ForwardRow exemption_row(const Exemption& exemption) const;
  void publish_held();

  std::uint64_t index_ = 0;
  base::async::ClockRef clock_;
  RunIpJob run_ip_job_;
  std::function<base::async::Awaitable<std::vector<IpAddress>>(std::string)> resolve_host_;
  std::function<std::vector<IpAddress>()> name_servers_;
  std::function<void()> path_changed_;
  std::uint32_t socket_mark_ = 0;
  std::uint32_t exemption_table_ = 0;
  // Stands while the holds take exemptions: see base::net::HeldNetworks.
  void hold_names(bool held);
  std::mutex names_mutex_;
  std::optional<base::net::HeldNetworks> names_held_;
  // The networks refusing routes hold, and the host exemptions standing past
  // them; changed only inside a job of `run_ip_job`.
  std::vector<IpNetwork> blocked_;
  std::vector<Exemption> exempted_;
  // The rule the exemptions of the agent's own sockets stand behind, and
  // the holds' name among its users.
  std::shared_ptr<OwnTableRule> rule_;
  std::uint64_t rule_user_ = 0;
  // A copy of `blocked_` for the route monitor.
  mutable std::mutex held_mutex_;
  std::vector<IpNetwork> held_;
  // What each name of the agent's own hosts was found at last; shared with
  // a look-up that outlived the wait for it.
  struct Resolved {
    std::mutex mutex;
    std::map<std::string, std::vector<IpAddress>> addresses;
    std::atomic<bool> running{false};
  };
  std::shared_ptr<Resolved> resolved_ = std::make_shared<Resolved>();
  // Looks `names` up into `resolved`; owns what it uses, as it may outlive
  // the wait for it, and the tunnel.
  static base::async::Awaitable<void> look_up(
      std::shared_ptr<Resolved> resolved, std::vector<std::string> names,
      std::function<base::async::Awaitable<std::vector<IpAddress>>(std::string)> resolve);
  // The addresses `names` were found at last.
  std::vector<IpAddress> found_before(const std::vector<std::string>& names) const;
};

}  // namespace manager::wireguard
