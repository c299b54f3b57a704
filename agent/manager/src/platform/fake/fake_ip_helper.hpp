#pragma once
// An in-memory IP Helper for tests: addresses, interface entries, a routing
// table, DNS settings and metrics kept as plain data the test reads and
// seeds, a log of the calls in order, and scripted answers for any call.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "manager/src/platform/ip_helper.hpp"

namespace manager::platform::testing {

class FakeIpHelper final : public IpHelper {
 public:
  struct Dns {
    std::string name_servers;
    std::string search_list;
    friend bool operator==(const Dns&, const Dns&) = default;
  };

  // Seeds an interface with its GUID and IPv4 entry.
  void add_interface(Luid luid, Guid guid, std::uint32_t mtu = 1500);
  // The MTU the "system" keeps whatever is written (none: takes the written one).
  void force_mtu(Luid luid, std::uint32_t mtu);
  // The next call of `call` (its method name) answers `code` instead of
  // doing its work; answers queue up in order.
  void script(const std::string& call, std::uint32_t code);
  void script_set_interface(std::int32_t result);

  std::vector<std::string> calls() const;
  std::set<std::tuple<Luid, IpAddress, std::uint8_t>> addresses() const;
  std::vector<RouteEntry> routes() const;
  void set_routes(std::vector<RouteEntry> routes);
  // What `policy_routes` answers, whatever the networks and the interface
  // (none at first).
  void set_policy_routes(std::vector<RouteEntry> routes);
  // Runs at each `policy_routes` call before it answers (a look-up that
  // takes time, say), without the fake's lock.
  void on_policy_routes(std::function<void()> run);
  // The interface is removed: its routes and addresses go with it.
  void remove_interface(Luid luid);
  // The refusing routes (`ForwardRow::reject`), which the table lists after
  // the others.
  std::vector<RouteEntry> reject_routes() const;
  // The routes of any table that carry the agent's mark.
  std::vector<RouteEntry> own_routes() const;
  // The routes of a table other than the main one.
  std::vector<RouteEntry> table_routes(std::uint32_t table) const;
  // The rules `add_mark_rule` made that stand, as (mark, table).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mark_rules() const;
  IpInterfaceEntry interface_entry(Luid luid) const;
  std::map<Guid, Dns> dns() const;
  void set_metrics(std::vector<AdapterMetric> metrics);
  void set_profiles(std::vector<ConnectionProfile> profiles);

  std::uint32_t create_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) override;
  std::uint32_t delete_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) override;
  base::Result<std::vector<UnicastAddress>, std::uint32_t> unicast_address_table() override;
  base::Result<IpInterfaceEntry, std::uint32_t> get_ipv4_interface(Luid luid) override;
  std::int32_t set_ipv4_interface(const IpInterfaceEntry& entry) override;
  base::Result<std::vector<RouteEntry>, std::uint32_t> forward_table() override;
  base::Result<std::vector<RouteEntry>, std::uint32_t> policy_routes(const std::vector<IpNetwork>& networks,
                                                                     Luid tunnel) override;
  std::uint32_t create_forward_entry(const ForwardRow& row) override;
  std::uint32_t delete_forward_entry(const ForwardRow& row) override;
  // Removes the routes `create_forward_entry` made (of this fake's life, as
  // the kernel keeps them past a process); those `set_routes` seeded are
  // another program's and stay.
  base::Result<std::size_t, std::uint32_t> remove_own_routes(const OwnRouteShapes& shapes) override;
  std::uint32_t add_mark_rule(std::uint32_t mark, std::uint32_t table) override;
  std::uint32_t delete_mark_rule(std::uint32_t mark, std::uint32_t table) override;
  base::Result<std::size_t, std::uint32_t> remove_own_rules() override;
  base::Result<Guid, std::uint32_t> luid_to_guid(Luid luid) override;
  std::uint32_t set_interface_dns(const Guid& interface_guid, const std::string& name_servers,
                                  const std::string& search_list) override;
  base::Result<std::vector<AdapterMetric>, std::uint32_t> adapter_ipv4_metrics() override;
  base::Result<std::vector<ConnectionProfile>, std::uint32_t> connection_profiles() override;
  std::uint32_t ip_statistics(IpStatistics& out) override;
  std::uint32_t tcp_statistics(TcpStatistics& out) override;
  std::uint32_t udp_statistics(UdpStatistics& out) override;

 private:
  // With the mutex held: logs the call and takes its scripted answer, if any.
  std::optional<std::uint32_t> enter(const std::string& call);
  // With the mutex held: the list a row's route is kept in.
  std::vector<RouteEntry>& table_of(const ForwardRow& row);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<std::uint32_t>> scripted_;
  std::deque<std::int32_t> set_interface_results_;
  std::map<Luid, Guid> guids_;
  std::map<Luid, IpInterfaceEntry> interfaces_;
  std::map<Luid, std::uint32_t> forced_mtu_;
  std::set<std::tuple<Luid, IpAddress, std::uint8_t>> addresses_;
  std::vector<RouteEntry> routes_;
  std::vector<RouteEntry> reject_routes_;
  std::vector<RouteEntry> own_routes_;
  std::map<std::uint32_t, std::vector<RouteEntry>> tables_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mark_rules_;
  std::vector<RouteEntry> policy_routes_;
  std::function<void()> on_policy_routes_;
  std::map<Guid, Dns> dns_;
  std::vector<AdapterMetric> metrics_;
  std::vector<ConnectionProfile> profiles_;
};

}  // namespace manager::platform::testing
