/*
 * Answers address, interface, route, rule and DNS calls from in-memory tables under one mutex. The
 * overrides, except `set_ipv4_interface`, log themselves and take a queued code through `enter`
 * before they touch a table, so a scripted answer changes nothing. Routes are kept in a main list,
 * a refusing list and numbered tables. A copy of each created route also goes to `own_routes_`,
 * and comparing with those copies by value is how the clean-up tells created routes from seeded
 * ones.
 */
#include "manager/src/platform/fake/fake_ip_helper.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace manager::platform::testing {

namespace {

// As the kernel tells routes apart: the metric is part of a route, and a
// removal that names none (or 0) takes the first of any metric.
bool same_route(const RouteEntry& route, const ForwardRow& row, bool any_metric_unless_named) {
  const std::uint32_t metric = row.metric.value_or(0);
  // A missing metric counts as 0 on both sides. For a route of metric 5, a row without a metric
  // matches when the flag is set (removal) but not when it is clear (creation); a row of metric 7
  // matches in neither case.
  if (metric != route.metric.value_or(0) && (!any_metric_unless_named || metric != 0)) return false;
  const IpAddress gateway = route.gateway.value_or(
      route.destination.is_v4() ? IpAddress(boost::asio::ip::address_v4()) : IpAddress(boost::asio::ip::address_v6()));
  if (route.destination != row.destination || route.prefix_length != row.prefix_length || gateway != row.next_hop) {
    return false;
  }
  // The interface tells routes apart only where both sides name it the same way: a row with just
  // an index still matches a route that has just a LUID.
  if (row.interface_luid && route.interface_luid && *row.interface_luid != *route.interface_luid) return false;
  if (row.interface_index && route.interface_index && *row.interface_index != *route.interface_index) return false;
  return true;
}

}  // namespace

void FakeIpHelper::add_interface(Luid luid, Guid guid, std::uint32_t mtu) {
  std::lock_guard lock(mutex_);
  guids_[luid] = guid;
  interfaces_[luid] = IpInterfaceEntry{.luid = luid, .use_automatic_metric = true, .metric = 25, .nl_mtu = mtu};
}

void FakeIpHelper::force_mtu(Luid luid, std::uint32_t mtu) {
  std::lock_guard lock(mutex_);
  // Takes effect at the next successful `set_ipv4_interface`; the entry held now keeps its MTU
  // until then.
  forced_mtu_[luid] = mtu;
}

void FakeIpHelper::script(const std::string& call, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  scripted_[call].push_back(code);
}

void FakeIpHelper::script_set_interface(std::int32_t result) {
  std::lock_guard lock(mutex_);
  // A queue of its own, as this call returns a signed status; codes queued through `script` under
  // its name are not read.
  set_interface_results_.push_back(result);
}

std::vector<std::string> FakeIpHelper::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::set<std::tuple<Luid, IpAddress, std::uint8_t>> FakeIpHelper::addresses() const {
  std::lock_guard lock(mutex_);
  return addresses_;
}

std::vector<RouteEntry> FakeIpHelper::routes() const {
  std::lock_guard lock(mutex_);
  return routes_;
}

std::vector<RouteEntry> FakeIpHelper::reject_routes() const {
  std::lock_guard lock(mutex_);
  return reject_routes_;
}

void FakeIpHelper::set_routes(std::vector<RouteEntry> routes) {
  std::lock_guard lock(mutex_);
  routes_ = std::move(routes);
}

void FakeIpHelper::remove_interface(Luid luid) {
  std::lock_guard lock(mutex_);
  // A route that names no LUID does not compare equal to one, so it stays.
  std::erase_if(routes_, [&](const RouteEntry& route) { return route.interface_luid == luid; });
  for (auto& [number, table] : tables_) {
    std::erase_if(table, [&](const RouteEntry& route) { return route.interface_luid == luid; });
  }
  std::erase_if(own_routes_, [&](const RouteEntry& route) { return route.interface_luid == luid; });
  std::erase_if(addresses_, [&](const auto& held) { return std::get<0>(held) == luid; });
}

IpInterfaceEntry FakeIpHelper::interface_entry(Luid luid) const {
  std::lock_guard lock(mutex_);
  const auto it = interfaces_.find(luid);
  // An unknown interface gives a default entry, not an error.
  return it == interfaces_.end() ? IpInterfaceEntry{} : it->second;
}

std::map<Guid, FakeIpHelper::Dns> FakeIpHelper::dns() const {
  std::lock_guard lock(mutex_);
  return dns_;
}

void FakeIpHelper::set_metrics(std::vector<AdapterMetric> metrics) {
  std::lock_guard lock(mutex_);
  metrics_ = std::move(metrics);
}

void FakeIpHelper::set_profiles(std::vector<ConnectionProfile> profiles) {
  std::lock_guard lock(mutex_);
  profiles_ = std::move(profiles);
}

// The call is logged even when its answer is scripted. An empty result means "do the work", while
// a queued 0 is an answer in itself. With two codes queued for "forward_table", the next two calls
// return them in order and the third reads the table.
std::optional<std::uint32_t> FakeIpHelper::enter(const std::string& call) {
  calls_.push_back(call);
  auto it = scripted_.find(call);
  if (it == scripted_.end() || it->second.empty()) return std::nullopt;
  const std::uint32_t code = it->second.front();
  it->second.pop_front();
  return code;
}

std::uint32_t FakeIpHelper::create_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("create_unicast_address")) return *code;
  if (!interfaces_.contains(luid)) return win32::kNotFound;
  return addresses_.emplace(luid, address, prefix_length).second ? win32::kSuccess : win32::kObjectAlreadyExists;
}

std::uint32_t FakeIpHelper::delete_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("delete_unicast_address")) return *code;
  return addresses_.erase({luid, address, prefix_length}) > 0 ? win32::kSuccess : win32::kNotFound;
}

base::Result<std::vector<UnicastAddress>, std::uint32_t> FakeIpHelper::unicast_address_table() {
  std::lock_guard lock(mutex_);
  if (auto code = enter("unicast_address_table")) return base::unexpected(*code);
  std::vector<UnicastAddress> table;
  for (const auto& [luid, address, prefix_length] : addresses_) {
    table.push_back({.luid = luid, .address = address, .prefix_length = prefix_length});
  }
  return table;
}

base::Result<IpInterfaceEntry, std::uint32_t> FakeIpHelper::get_ipv4_interface(Luid luid) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("get_ipv4_interface")) return base::unexpected(*code);
  const auto it = interfaces_.find(luid);
  if (it == interfaces_.end()) return base::unexpected(win32::kNotFound);
  return it->second;
}

std::int32_t FakeIpHelper::set_ipv4_interface(const IpInterfaceEntry& entry) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_ipv4_interface");
  // Each call uses up one queued result. A non-zero one is returned with the entry unchanged; a 0
  // falls through to the normal write, so queueing a failure and then 0 lets a retry succeed.
  if (!set_interface_results_.empty()) {
    const std::int32_t result = set_interface_results_.front();
    set_interface_results_.pop_front();
    if (result != 0) return result;
  }
  auto it = interfaces_.find(entry.luid);
  // As a signed value this status is negative, unlike the win32 code `get_ipv4_interface` gives
  // for an unknown interface.
  if (it == interfaces_.end()) return static_cast<std::int32_t>(0xC0000225u);
  it->second = entry;
  // Applied after the copy, so the call succeeds but the MTU differs: writing 1280 with 1400
  // forced stores 1400. The caller notices only by reading the entry back.
  if (auto forced = forced_mtu_.find(entry.luid); forced != forced_mtu_.end()) it->second.nl_mtu = forced->second;
  return 0;
}

base::Result<std::vector<RouteEntry>, std::uint32_t> FakeIpHelper::forward_table() {
  std::lock_guard lock(mutex_);
  if (auto code = enter("forward_table")) return base::unexpected(*code);
  // Routes of the numbered tables are not listed here; `table_routes` shows them.
  std::vector<RouteEntry> table = routes_;
  table.insert(table.end(), reject_routes_.begin(), reject_routes_.end());
  return table;
}

void FakeIpHelper::set_policy_routes(std::vector<RouteEntry> routes) {
  std::lock_guard lock(mutex_);
  policy_routes_ = std::move(routes);
}

void FakeIpHelper::on_policy_routes(std::function<void()> run) {
  std::lock_guard lock(mutex_);
  on_policy_routes_ = std::move(run);
}

base::Result<std::vector<RouteEntry>, std::uint32_t> FakeIpHelper::policy_routes(const std::vector<IpNetwork>&, Luid) {
  std::function<void()> run;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and run without it, because the mutex is not recursive and the
    // callback may call this fake. Routes it sets through `set_policy_routes` are in this very
    // answer. It runs before the call is logged, and also when a scripted code follows.
    run = on_policy_routes_;
  }
  if (run) run();
  std::lock_guard lock(mutex_);
  if (auto code = enter("policy_routes")) return base::unexpected(*code);
  return policy_routes_;
}

std::uint32_t FakeIpHelper::create_forward_entry(const ForwardRow& row) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("create_forward_entry")) return *code;
  auto& table = table_of(row);
  // The metric must match exactly here, so one destination can be held with metrics 5 and 10.
  // Duplicates are looked for only in the list the row belongs to.
  if (std::any_of(table.begin(), table.end(), [&](const RouteEntry& r) { return same_route(r, row, false); })) {
    return win32::kObjectAlreadyExists;
  }
  RouteEntry route;
  route.destination = row.destination;
  route.prefix_length = row.prefix_length;
  route.gateway = row.next_hop;
  route.interface_index = row.interface_index;
  route.interface_luid = row.interface_luid;
  route.metric = row.metric.value_or(0);
  route.refuses = row.reject;
  table.push_back(route);
  // The copy has to equal the stored route in every compared field, or the clean-up would not find
  // it.
  own_routes_.push_back(route);
  return win32::kSuccess;
}

std::uint32_t FakeIpHelper::delete_forward_entry(const ForwardRow& row) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("delete_forward_entry")) return *code;
  auto& table = table_of(row);
  // Takes the first match in insertion order: with metrics 5 and 10 added in that order, a row
  // without a metric removes the 5.
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const RouteEntry& r) { return same_route(r, row, true); });
  if (it == table.end()) return win32::kNotFound;
  // Done before the table erase, which invalidates `it`. Only one copy goes, since equal routes in
  // two tables have a copy each.
  if (const auto own = std::find(own_routes_.begin(), own_routes_.end(), *it); own != own_routes_.end()) {
    own_routes_.erase(own);
  }
  table.erase(it);
  return win32::kSuccess;
}

base::Result<std::size_t, std::uint32_t> FakeIpHelper::remove_own_routes(const OwnRouteShapes&) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("remove_own_routes")) return base::unexpected(*code);
  std::size_t removed = 0;
  std::vector<std::vector<RouteEntry>*> tables = {&routes_, &reject_routes_};
  for (auto& [number, table] : tables_) tables.push_back(&table);
  for (auto* table : tables) {
    removed += std::erase_if(*table, [&](const RouteEntry& route) {
      return std::find(own_routes_.begin(), own_routes_.end(), route) != own_routes_.end();
    });
  }
  // Cleared only after the last list is scanned, since one copy can match routes in several. A
  // second call then removes 0.
  own_routes_.clear();
  return removed;
}

std::vector<RouteEntry>& FakeIpHelper::table_of(const ForwardRow& row) {
  constexpr std::uint32_t kMainTable = 254;
  // Refusing wins over the table number, so a refusing row for a numbered table is kept in the
  // refusing list as well.
  if (row.reject) return reject_routes_;
  if (!row.table || *row.table == kMainTable) return routes_;
  // Creates an empty table when the number is new, even for a removal; `table_routes` answers the
  // same for an empty table as for none.
  return tables_[*row.table];
}

std::vector<RouteEntry> FakeIpHelper::table_routes(std::uint32_t table) const {
  std::lock_guard lock(mutex_);
  const auto it = tables_.find(table);
  return it == tables_.end() ? std::vector<RouteEntry>{} : it->second;
}

std::uint32_t FakeIpHelper::add_mark_rule(std::uint32_t mark, std::uint32_t table) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("add_mark_rule")) return *code;
  // Mark and table together identify a rule, so one mark may point to two tables.
  const std::pair rule{mark, table};
  if (std::find(mark_rules_.begin(), mark_rules_.end(), rule) != mark_rules_.end()) {
    return win32::kObjectAlreadyExists;
  }
  mark_rules_.push_back(rule);
  return win32::kSuccess;
}

std::uint32_t FakeIpHelper::delete_mark_rule(std::uint32_t mark, std::uint32_t table) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("delete_mark_rule")) return *code;
  return std::erase(mark_rules_, std::pair{mark, table}) > 0 ? win32::kSuccess : win32::kNotFound;
}

base::Result<std::size_t, std::uint32_t> FakeIpHelper::remove_own_rules() {
  std::lock_guard lock(mutex_);
  if (auto code = enter("remove_own_rules")) return base::unexpected(*code);
  // Empties the list and counts what it held, in one step.
  return std::exchange(mark_rules_, {}).size();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeIpHelper::mark_rules() const {
  std::lock_guard lock(mutex_);
  return mark_rules_;
}

std::vector<RouteEntry> FakeIpHelper::own_routes() const {
  std::lock_guard lock(mutex_);
  std::vector<RouteEntry> out;
  std::vector<const std::vector<RouteEntry>*> tables = {&routes_, &reject_routes_};
  for (const auto& [number, table] : tables_) tables.push_back(&table);
  for (const auto* table : tables) {
    for (const auto& route : *table) {
      // Reads the tables as they are now, so a created route that `set_routes` has since replaced
      // is not reported.
      if (std::find(own_routes_.begin(), own_routes_.end(), route) != own_routes_.end()) out.push_back(route);
    }
  }
  return out;
}

base::Result<Guid, std::uint32_t> FakeIpHelper::luid_to_guid(Luid luid) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("luid_to_guid")) return base::unexpected(*code);
  const auto it = guids_.find(luid);
  // A missing GUID is reported as file-not-found, not as the not-found code of the interface
  // look-up.
  if (it == guids_.end()) return base::unexpected(win32::kFileNotFound);
  return it->second;
}

std::uint32_t FakeIpHelper::set_interface_dns(const Guid& interface_guid, const std::string& name_servers,
                                              const std::string& search_list) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("set_interface_dns")) return *code;
  // Both strings empty means the settings are cleared, so `dns` shows no entry at all; with just
  // one empty, the pair is stored.
  if (name_servers.empty() && search_list.empty()) {
    dns_.erase(interface_guid);
  } else {
    dns_[interface_guid] = Dns{name_servers, search_list};
  }
  return win32::kSuccess;
}

base::Result<std::vector<AdapterMetric>, std::uint32_t> FakeIpHelper::adapter_ipv4_metrics() {
  std::lock_guard lock(mutex_);
  if (auto code = enter("adapter_ipv4_metrics")) return base::unexpected(*code);
  return metrics_;
}

base::Result<std::vector<ConnectionProfile>, std::uint32_t> FakeIpHelper::connection_profiles() {
  std::lock_guard lock(mutex_);
  if (auto code = enter("connection_profiles")) return base::unexpected(*code);
  return profiles_;
}

std::uint32_t FakeIpHelper::ip_statistics(IpStatistics& out) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("ip_statistics")) return *code;
  // Fixed figures a test can expect. After a scripted code `out` is left as the caller passed it.
  out = IpStatistics{.reassembly_failures = 3, .fragmentation_failures = 4};
  return win32::kSuccess;
}

std::uint32_t FakeIpHelper::tcp_statistics(TcpStatistics& out) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("tcp_statistics")) return *code;
  // Reset first, so nothing the caller had in the other fields survives.
  out = TcpStatistics{};
  out.curr_estab = 7;
  return win32::kSuccess;
}

std::uint32_t FakeIpHelper::udp_statistics(UdpStatistics& out) {
  std::lock_guard lock(mutex_);
  if (auto code = enter("udp_statistics")) return *code;
  out = UdpStatistics{};
  out.in_datagrams = 9;
  return win32::kSuccess;
}

}  // namespace manager::platform::testing
