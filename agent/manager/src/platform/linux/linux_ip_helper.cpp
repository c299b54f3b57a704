#include "manager/src/platform/linux/linux_ip_helper.hpp"

#include <net/if.h>
#include <linux/fib_rules.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink.hpp"
#include "manager/src/platform/linux/route_plan.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

namespace {

using netlink::Attributes;
using netlink::Message;
using netlink::Request;
using netlink::Socket;

// NTSTATUS values for the interface entry's hard failures.
constexpr std::int32_t kStatusUnsuccessful = static_cast<std::int32_t>(0xC0000001u);
constexpr std::int32_t kStatusNotFound = static_cast<std::int32_t>(0xC0000225u);
constexpr std::int32_t kStatusAccessDenied = static_cast<std::int32_t>(0xC0000022u);

IpAddress unspecified(int family) {
  return family == AF_INET ? IpAddress(boost::asio::ip::address_v4()) : IpAddress(boost::asio::ip::address_v6());
}

bool is_unspecified(const IpAddress& address) { return address.is_unspecified(); }

std::optional<int> ifindex_of(Luid luid) {
  const auto index = ifindex_from_luid(luid);
  if (!index) return std::nullopt;
  return static_cast<int>(*index);
}

RouteEntry table_route_from(const netlink::RouteFields& fields) {
  RouteEntry route;
  route.destination = fields.destination;
  route.prefix_length = fields.header->rtm_dst_len;
  route.gateway = fields.gateway.value_or(unspecified(fields.header->rtm_family));
  const std::uint32_t index = fields.oif.value_or(0);
  route.interface_index = index;
  route.interface_luid = luid_from_ifindex(index);
  route.metric = fields.priority.value_or(0);
  return route;
}

// One unicast or refusing route of the main table, as the routing table
// lists it: a refusing one wins over a wider route as a unicast one does.
std::optional<RouteEntry> route_entry_from(const Message& m) {
  const auto fields = netlink::parse_route(m);
  if (!fields || fields->table != RT_TABLE_MAIN) return std::nullopt;
  const unsigned char type = fields->header->rtm_type;
  if (type != RTN_UNICAST && !netlink::refusing_type(type)) return std::nullopt;
  RouteEntry route = table_route_from(*fields);
  route.refuses = netlink::refusing_type(type);
  return route;
}

// One address of an address dump: the interface's own (IFA_LOCAL; on a
// point-to-point link IFA_ADDRESS is the peer's).
std::optional<UnicastAddress> unicast_address_from(const Message& m) {
  const auto* info = m.payload<ifaddrmsg>();
  if (info == nullptr) return std::nullopt;
  const Attributes attributes(m.body, sizeof(ifaddrmsg));
  auto bytes = attributes.get(IFA_LOCAL);
  if (!bytes) bytes = attributes.get(IFA_ADDRESS);
  if (!bytes) return std::nullopt;
  auto address = netlink::address_from(info->ifa_family, *bytes);
  if (!address) return std::nullopt;
  return UnicastAddress{.luid = luid_from_ifindex(info->ifa_index), .address = std::move(*address),
                        .prefix_length = info->ifa_prefixlen};
}

std::uint32_t change_address(std::uint16_t type, std::uint16_t flags, Luid luid, const IpAddress& address,
                             std::uint8_t prefix_length) {
  const auto ifindex = ifindex_of(luid);
  if (!ifindex) return win32::kNotFound;
  auto socket = Socket::open();
  if (!socket) return win32_from_netlink_errno(socket.error());
  Request request(type, static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK));
  auto& info = request.payload<ifaddrmsg>();
  info.ifa_family = address.is_v4() ? AF_INET : AF_INET6;
  info.ifa_prefixlen = prefix_length;
  // Preferred at once: no duplicate-address detection.
  info.ifa_flags = address.is_v6() ? IFA_F_NODAD : 0;
  info.ifa_scope = RT_SCOPE_UNIVERSE;
  info.ifa_index = static_cast<unsigned>(*ifindex);
  std::array<unsigned char, 16> storage{};
  const auto bytes = netlink::address_bytes(address, storage);
  request.add(IFA_LOCAL, bytes);
  request.add(IFA_ADDRESS, bytes);
  return win32_from_netlink_errno(socket->transact(request));
}

// Every address of every interface.
base::Result<std::vector<UnicastAddress>, std::uint32_t> unicast_addresses(Socket& socket) {
  Request request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  request.payload<ifaddrmsg>().ifa_family = AF_UNSPEC;
  std::vector<UnicastAddress> table;
  if (const int error = socket.dump(request, [&](const Message& m) {
        if (auto address = unicast_address_from(m)) table.push_back(std::move(*address));
      })) {
    return base::unexpected(win32_from_netlink_errno(error));
  }
  return table;
}

// The rules, then the routes of the tables they lead to (each table
// dumped alone, so that the size of a table no rule leads to costs
// nothing).
int read_plan(Socket& socket, RoutePlan& plan, bool with_tables) {
  Request rules(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  rules.payload<fib_rule_hdr>().family = AF_UNSPEC;
  if (const int error = socket.dump(rules, [&](const Message& m) { plan.add_rule(m); })) return error;
  if (!with_tables) return 0;
  for (const std::uint32_t table : plan.tables()) {
    if (const int error = socket.dump_routes(table, [&](const Message& m) { plan.add_route(m); })) return error;
  }
  return 0;
}

// Who a look-up is made as: the traffic's source address and user, when
// chosen (otherwise none, and this process's user).
struct LookupAs {
  std::optional<IpAddress> source;
  std::optional<std::uint32_t> user;
  Flow flow;
};

// The route the kernel's look-up of `address` ends in (the rules applied),
// as its table holds it; none when the look-up is refused.
std::optional<RouteEntry> looked_up(Socket& socket, const IpAddress& address, const LookupAs& as, int& error) {
  Request request(RTM_GETROUTE, NLM_F_REQUEST);
  auto& rt = request.payload<rtmsg>();
  rt.rtm_family = static_cast<unsigned char>(address.is_v4() ? AF_INET : AF_INET6);
  rt.rtm_dst_len = address.is_v4() ? 32 : 128;
  // The table the look-up ended in, not the one the route cache keeps.
  rt.rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;
  // Before the first attribute: adding one may move the buffer `rt` points into.
  if (as.source) rt.rtm_src_len = rt.rtm_dst_len;
  std::array<unsigned char, 16> storage{};
  request.add(RTA_DST, netlink::address_bytes(address, storage));
  if (as.source) request.add(RTA_SRC, netlink::address_bytes(*as.source, storage));
  if (as.user) request.add_value(RTA_UID, *as.user);
  if (as.flow.protocol) request.add_value(RTA_IP_PROTO, *as.flow.protocol);
  if (as.flow.source_port) request.add_value(RTA_SPORT, htons(*as.flow.source_port));
  if (as.flow.destination_port) request.add_value(RTA_DPORT, htons(*as.flow.destination_port));
  std::optional<RouteEntry> out;
  std::optional<std::uint32_t> table;
  error = socket.query(request, [&](const Message& m) {
    const auto fields = netlink::parse_route(m);
    if (!fields) return;
    table = fields->table;
    out = table_route_from(*fields);
  });
  // Unreachable, prohibited or no route at all: nothing leaves.
  if (error == EHOSTUNREACH || error == ENETUNREACH || error == EACCES || error == EINVAL) error = 0;
  if (!table || *table == RT_TABLE_MAIN || *table == RT_TABLE_LOCAL) return std::nullopt;
  return out;
}

std::uint32_t change_route(std::uint16_t type, std::uint16_t flags, const ForwardRow& row) {
  std::optional<int> ifindex;
  if (row.interface_index) {
    ifindex = static_cast<int>(*row.interface_index);
  } else if (row.interface_luid) {
    ifindex = ifindex_of(*row.interface_luid);
    if (!ifindex) return win32::kNotFound;
  }
  auto socket = Socket::open();
  if (!socket) return win32_from_netlink_errno(socket.error());
  Request request(type, static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK));
  auto& rt = request.payload<rtmsg>();
  const int family = row.destination.is_v4() ? AF_INET : AF_INET6;
  const bool on_link = is_unspecified(row.next_hop);
  rt.rtm_family = static_cast<unsigned char>(family);
  rt.rtm_dst_len = row.prefix_length;
  // Every field of the header before the first attribute: adding one may
  // move the buffer `rt` points into.
  rt.rtm_table = RT_TABLE_MAIN;
  if (row.table) {
    rt.rtm_table = *row.table < 256 ? static_cast<unsigned char>(*row.table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  }
  if (type == RTM_NEWROUTE) {
    rt.rtm_protocol = kAgentRouteProtocol;
    rt.rtm_scope = on_link && !row.reject ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rt.rtm_type = row.reject ? RTN_UNREACHABLE : RTN_UNICAST;
  } else {
    rt.rtm_scope = RT_SCOPE_NOWHERE;
    // Deleting names the type too, so that a refusing route and a unicast
    // one of the same prefix and metric are never mistaken for each other,
    // and a refusing route only of the agent's: another program's of the
    // same prefix and metric stays.
    if (row.reject) {
      rt.rtm_type = RTN_UNREACHABLE;
      rt.rtm_protocol = kAgentRouteProtocol;
    }
  }
  std::array<unsigned char, 16> storage{};
  request.add(RTA_DST, netlink::address_bytes(row.destination, storage));
  if (ifindex && !row.reject) request.add_value(RTA_OIF, *ifindex);
  if (!on_link && !row.reject) {
    if (row.next_hop.is_v4() != row.destination.is_v4()) return win32::kInvalidParameter;
    request.add(RTA_GATEWAY, netlink::address_bytes(row.next_hop, storage));
  }
  if (row.metric) request.add_value(RTA_PRIORITY, *row.metric);
  if (row.table) request.add_value(RTA_TABLE, *row.table);
  return win32_from_netlink_errno(socket->transact(request));
}

// The place of the agent's rule for its own sockets: ahead of the main
// table's (32766), after the local table's (0).
constexpr std::uint32_t kMarkRulePriority = 77;

std::uint32_t change_mark_rule(std::uint16_t type, std::uint16_t flags, std::uint32_t mark, std::uint32_t table) {
  auto socket = Socket::open();
  if (!socket) return win32_from_netlink_errno(socket.error());
  // A family whose rule is already there (or already gone) does not stop
  // the other: another program may have deleted one of the two.
  const int done_before = type == RTM_NEWRULE ? EEXIST : ENOENT;
  int families_done_before = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    Request request(type, static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK));
    auto& rule = request.payload<fib_rule_hdr>();
    rule.family = static_cast<unsigned char>(family);
    rule.action = FR_ACT_TO_TBL;
    rule.table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
    request.add_value(FRA_TABLE, table);
    request.add_value(FRA_FWMARK, mark);
    request.add_value(FRA_FWMASK, std::uint32_t{0xffffffff});
    request.add_value(FRA_PRIORITY, kMarkRulePriority);
    if (type == RTM_NEWRULE) request.add_value(FRA_PROTOCOL, kAgentRouteProtocol);
    const int error = socket->transact(request);
    if (error == done_before) {
      ++families_done_before;
    } else if (error != 0) {
      return win32_from_netlink_errno(error);
    }
  }
  return families_done_before == 2 ? win32_from_netlink_errno(done_before) : win32::kSuccess;
}

// Every rule of the agent's protocol, as a deletion request.
std::vector<Request> own_rule_deletions(Socket& socket, int& error) {
  Request request(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  request.payload<fib_rule_hdr>().family = AF_UNSPEC;
  std::vector<Request> out;
  error = socket.dump(request, [&](const Message& m) {
    const auto* rule = m.payload<fib_rule_hdr>();
    if (rule == nullptr) return;
    const Attributes attributes(m.body, sizeof(fib_rule_hdr));
    if (attributes.value<std::uint8_t>(FRA_PROTOCOL) != kAgentRouteProtocol) return;
    Request deletion(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK);
    deletion.payload<fib_rule_hdr>() = *rule;
    attributes.each([&](std::uint16_t type, std::span<const std::byte> value) { deletion.add(type, value); });
    out.push_back(std::move(deletion));
  });
  return out;
}

// The attributes that name one route for its deletion.
constexpr std::array<std::uint16_t, 6> kRouteKeyAttributes = {RTA_DST, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY, RTA_TABLE,
                                                              RTA_MULTIPATH};

// Whether a route of the agent's protocol has one of its shapes: another
// program may choose the same number for routes of its own.
bool own_shape(const netlink::RouteFields& route, const OwnRouteShapes& shapes) {
  if (std::find(shapes.tables.begin(), shapes.tables.end(), route.table) != shapes.tables.end()) return true;
  if (route.table != RT_TABLE_MAIN || !route.priority) return false;
  return std::find(shapes.metrics.begin(), shapes.metrics.end(), *route.priority) != shapes.metrics.end();
}

// Every route of the agent's protocol and shapes, of any table, as a
// deletion request (its header and the attributes that name it).
std::vector<Request> own_route_deletions(Socket& socket, const OwnRouteShapes& shapes, int& error) {
  Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  request.payload<rtmsg>().rtm_family = AF_UNSPEC;
  std::vector<Request> out;
  error = socket.dump(request, [&](const Message& m) {
    const auto route = netlink::parse_route(m);
    if (!route || route->header->rtm_protocol != kAgentRouteProtocol) return;
    if ((route->header->rtm_flags & RTM_F_CLONED) != 0 || !own_shape(*route, shapes)) return;
    const rtmsg* rt = route->header;
    Request deletion(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
    deletion.payload<rtmsg>() = *rt;
    Attributes(m.body, sizeof(rtmsg)).each([&](std::uint16_t type, std::span<const std::byte> value) {
      if (std::find(kRouteKeyAttributes.begin(), kRouteKeyAttributes.end(), type) != kRouteKeyAttributes.end()) {
        deletion.add(type, value);
      }
    });
    out.push_back(std::move(deletion));
  });
  return out;
}

base::Result<std::string, std::uint32_t> interface_name(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) return base::unexpected(win32::kNotFound);
  return std::string(name);
}

// "Ip:", "Tcp:" and "Udp:" of /proc/net/snmp: a line of names, then a line
// of values.
std::map<std::string, std::uint64_t> snmp_section(std::string_view section) {
  std::ifstream in("/proc/net/snmp");
  std::map<std::string, std::uint64_t> out;
  std::string names, values;
  while (std::getline(in, names)) {
    if (!names.starts_with(section)) continue;
    if (!std::getline(in, values)) break;
    std::istringstream n(names.substr(section.size())), v(values.substr(section.size()));
    std::string name;
    std::int64_t value;
    while (n >> name && v >> value) out[name] = static_cast<std::uint64_t>(value);
    break;
  }
  return out;
}

std::uint32_t count_socket_lines(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::uint32_t count = 0;
  while (std::getline(in, line)) ++count;
  return count > 0 ? count - 1 : 0;  // the heading
}

class LinuxIpHelper final : public IpHelper {
 public:
  explicit LinuxIpHelper(std::filesystem::path dns_directory) : dns_directory_(std::move(dns_directory)) {}

  std::uint32_t create_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) override {
    return change_address(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, luid, address, prefix_length);
  }

  std::uint32_t delete_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) override {
    return change_address(RTM_DELADDR, 0, luid, address, prefix_length);
  }

  base::Result<std::vector<UnicastAddress>, std::uint32_t> unicast_address_table() override {
    auto socket = Socket::open();
    if (!socket) return base::unexpected(win32_from_netlink_errno(socket.error()));
    return unicast_addresses(*socket);
  }

  base::Result<IpInterfaceEntry, std::uint32_t> get_ipv4_interface(Luid luid) override {
    const auto ifindex = ifindex_of(luid);
    if (!ifindex) return base::unexpected(win32::kNotFound);
    auto socket = Socket::open();
    if (!socket) return base::unexpected(win32_from_netlink_errno(socket.error()));
    Request request(RTM_GETLINK, NLM_F_REQUEST);
    auto& info = request.payload<ifinfomsg>();
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = *ifindex;
    std::optional<std::uint32_t> mtu;
    if (const int error = socket->query(request, [&](const Message& m) {
          mtu = Attributes(m.body, sizeof(ifinfomsg)).value<std::uint32_t>(IFLA_MTU);
        })) {
      return base::unexpected(win32_from_netlink_errno(error));
    }
    if (!mtu) return base::unexpected(win32::kNotFound);
    return IpInterfaceEntry{.luid = luid, .use_automatic_metric = false, .metric = 0, .nl_mtu = *mtu};
  }

  std::int32_t set_ipv4_interface(const IpInterfaceEntry& entry) override {
    const auto ifindex = ifindex_of(entry.luid);
    if (!ifindex) return kStatusNotFound;
    auto socket = Socket::open();
    if (!socket) return kStatusUnsuccessful;
    Request request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
    auto& info = request.payload<ifinfomsg>();
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = *ifindex;
    request.add_value(IFLA_MTU, entry.nl_mtu);
    switch (socket->transact(request)) {
      case 0: return 0;
      // An MTU the link cannot take: reported, the read-back shows it.
      case EINVAL: return static_cast<std::int32_t>(win32::kInvalidParameter);
      case ENODEV: return kStatusNotFound;
      case EPERM:
      case EACCES: return kStatusAccessDenied;
      default: return kStatusUnsuccessful;
    }
  }

  base::Result<std::vector<RouteEntry>, std::uint32_t> policy_routes(const std::vector<IpNetwork>& networks,
                                                                     Luid tunnel) override {
    return platform::policy_routes(networks, tunnel, PolicyRead::WithTables);
  }

  base::Result<std::vector<RouteEntry>, std::uint32_t> forward_table() override {
    auto socket = Socket::open();
    if (!socket) return base::unexpected(win32_from_netlink_errno(socket.error()));
    std::vector<RouteEntry> routes;
    if (const int error = socket->dump_routes(RT_TABLE_MAIN, [&](const Message& m) {
          if (auto route = route_entry_from(m)) routes.push_back(std::move(*route));
        })) {
      return base::unexpected(win32_from_netlink_errno(error));
    }
    return routes;
  }

  std::uint32_t create_forward_entry(const ForwardRow& row) override {
    return change_route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row);
  }

  std::uint32_t delete_forward_entry(const ForwardRow& row) override { return change_route(RTM_DELROUTE, 0, row); }

  base::Result<std::size_t, std::uint32_t> remove_own_routes(const OwnRouteShapes& shapes) override {
    auto socket = Socket::open();
    if (!socket) return base::unexpected(win32_from_netlink_errno(socket.error()));
    int error = 0;
    auto deletions = own_route_deletions(*socket, shapes, error);
    if (error != 0) return base::unexpected(win32_from_netlink_errno(error));
    std::size_t removed = 0;
    for (auto& deletion : deletions) {
      const int deleted = socket->transact(deletion);
      // Gone meanwhile (with its interface, say): nothing left to remove.
      if (deleted == ESRCH || deleted == ENODEV) continue;
      if (deleted != 0) return base::unexpected(win32_from_netlink_errno(deleted));
      ++removed;
    }
    return removed;
  }

  std::uint32_t add_mark_rule(std::uint32_t mark, std::uint32_t table) override {
    return change_mark_rule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, mark, table);
  }

  std::uint32_t delete_mark_rule(std::uint32_t mark, std::uint32_t table) override {
    return change_mark_rule(RTM_DELRULE, 0, mark, table);
  }

  base::Result<std::size_t, std::uint32_t> remove_own_rules() override {
    auto socket = Socket::open();
    if (!socket) return base::unexpected(win32_from_netlink_errno(socket.error()));
    int error = 0;
    auto deletions = own_rule_deletions(*socket, error);
    if (error != 0) return base::unexpected(win32_from_netlink_errno(error));
    std::size_t removed = 0;
    for (auto& deletion : deletions) {
      const int deleted = socket->transact(deletion);
      if (deleted == ENOENT) continue;
      if (deleted != 0) return base::unexpected(win32_from_netlink_errno(deleted));
      ++removed;
    }
    return removed;
  }

  base::Result<Guid, std::uint32_t> luid_to_guid(Luid luid) override {
    const auto ifindex = ifindex_of(luid);
    if (!ifindex || !interface_name(*ifindex)) return base::unexpected(win32::kFileNotFound);
    return guid_from_luid(luid);
  }

  std::uint32_t set_interface_dns(const Guid& interface_guid, const std::string& name_servers,
                                  const std::string& search_list) override {
    std::string text;
    for (const auto& server : split(name_servers)) text += "nameserver " + server + "\n";
    const auto domains = split(search_list);
    if (!domains.empty()) text += fmt::format("search {}\n", fmt::join(domains, " "));
    const std::lock_guard lock(dns_mutex_);
    const auto written_for = dns_files_.find(interface_guid);
    const auto luid = luid_from_guid(interface_guid);
    const auto ifindex = luid ? ifindex_of(*luid) : std::nullopt;
    base::Result<std::string, std::uint32_t> name = base::unexpected(win32::kFileNotFound);
    if (ifindex) name = interface_name(*ifindex);
    // Nothing to resolve with: no file, so none outlives its interface. A
    // file written here is found by the name it was written under: the
    // interface may have gone since (its wireguard-go died) or been renamed
    // by another program. One written before (an earlier run) goes by the
    // interface's present name.
    if (text.empty()) {
      if (written_for == dns_files_.end()) {
        if (!name) return name.error();
        return remove_dns_file(*name);
      }
      if (const std::uint32_t removed = remove_dns_file(written_for->second); removed != win32::kSuccess) {
        return removed;
      }
      dns_files_.erase(written_for);
      return win32::kSuccess;
    }
    if (!name) return name.error();
    if (auto made = ensure_private_directory(dns_directory_); !made) return made.error().code;
    auto written = replace_file_private(dns_directory_ / (*name + ".conf"), std::as_bytes(std::span(text)));
    if (!written) return written.error().error.code;
    // Renamed since the last write: the file of the old name goes.
    if (written_for != dns_files_.end() && written_for->second != *name) (void)remove_dns_file(written_for->second);
    dns_files_[interface_guid] = *name;
    return win32::kSuccess;
  }

  base::Result<std::vector<AdapterMetric>, std::uint32_t> adapter_ipv4_metrics() override {
    std::vector<AdapterMetric> out;
    for (const auto& link : netlink::list_interfaces()) {
      out.push_back({.luid = luid_from_ifindex(link.index), .if_type = 1, .ipv4_metric = 0});
    }
    return out;
  }

  base::Result<std::vector<ConnectionProfile>, std::uint32_t> connection_profiles() override {
    const auto routes = forward_table();
    if (!routes) return base::unexpected(routes.error());
    std::vector<ConnectionProfile> out;
    for (const auto& link : netlink::list_interfaces()) {
      const auto flags = netlink::link_flags(static_cast<int>(link.index));
      if (!flags || (*flags & IFF_LOOPBACK) != 0) continue;
      std::uint32_t level = 0;
      if ((*flags & IFF_UP) != 0 && (*flags & IFF_RUNNING) != 0) level = 1;
      for (const auto& route : *routes) {
        if (route.destination.is_v4() && route.prefix_length == 0 && route.interface_index == link.index) level = 3;
      }
      out.push_back({link.name, level});
    }
    return out;
  }

  std::uint32_t ip_statistics(IpStatistics& out) override {
    const auto ip = snmp_section("Ip:");
    if (ip.empty()) return win32::kNotFound;
    out.reassembly_failures = static_cast<std::uint32_t>(get(ip, "ReasmFails"));
    out.fragmentation_failures = static_cast<std::uint32_t>(get(ip, "FragFails"));
    return win32::kSuccess;
  }

  std::uint32_t tcp_statistics(TcpStatistics& out) override {
    const auto tcp = snmp_section("Tcp:");
    if (tcp.empty()) return win32::kNotFound;
    out.rto_algorithm = static_cast<std::uint32_t>(get(tcp, "RtoAlgorithm"));
    out.rto_min = static_cast<std::uint32_t>(get(tcp, "RtoMin"));
    out.rto_max = static_cast<std::uint32_t>(get(tcp, "RtoMax"));
    out.max_conn = static_cast<std::uint32_t>(get(tcp, "MaxConn"));
    out.active_opens = get(tcp, "ActiveOpens");
    out.passive_opens = get(tcp, "PassiveOpens");
    out.attempt_fails = static_cast<std::uint32_t>(get(tcp, "AttemptFails"));
    out.estab_resets = static_cast<std::uint32_t>(get(tcp, "EstabResets"));
    out.curr_estab = static_cast<std::uint32_t>(get(tcp, "CurrEstab"));
    out.in_segs = get(tcp, "InSegs");
    out.out_segs = get(tcp, "OutSegs");
    out.retrans_segs = static_cast<std::uint32_t>(get(tcp, "RetransSegs"));
    out.in_errs = static_cast<std::uint32_t>(get(tcp, "InErrs"));
    out.out_rsts = static_cast<std::uint32_t>(get(tcp, "OutRsts"));
    out.num_conns = count_socket_lines("/proc/net/tcp");
    return win32::kSuccess;
  }

  std::uint32_t udp_statistics(UdpStatistics& out) override {
    const auto udp = snmp_section("Udp:");
    if (udp.empty()) return win32::kNotFound;
    out.in_datagrams = get(udp, "InDatagrams");
    out.no_ports = static_cast<std::uint32_t>(get(udp, "NoPorts"));
    out.in_errors = static_cast<std::uint32_t>(get(udp, "InErrors"));
    out.out_datagrams = get(udp, "OutDatagrams");
    out.num_addrs = count_socket_lines("/proc/net/udp");
    return win32::kSuccess;
  }

 private:
  static std::uint64_t get(const std::map<std::string, std::uint64_t>& values, const std::string& name) {
    const auto it = values.find(name);
    return it == values.end() ? 0 : it->second;
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t comma = text.find(',', start);
      const std::size_t end = comma == std::string::npos ? text.size() : comma;
      if (end > start) out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Removes the DNS file of the interface `name`; one that is not there is
  // no failure.
  std::uint32_t remove_dns_file(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(dns_directory_ / (name + ".conf"), ec);
    return ec ? win32::kAccessDenied : win32::kSuccess;
  }

  std::filesystem::path dns_directory_;
  // The interface name each file was written under, by the GUID it was
  // written for.
  std::mutex dns_mutex_;
  std::map<Guid, std::string> dns_files_;
};

}  // namespace

std::uint32_t win32_from_netlink_errno(int err) {
  switch (err) {
    case 0: return win32::kSuccess;
    case EEXIST: return win32::kObjectAlreadyExists;
    case ENOENT:
    case ESRCH:
    case ENODEV:
    case EADDRNOTAVAIL: return win32::kNotFound;
    case EPERM:
    case EACCES: return win32::kAccessDenied;
    case EINVAL: return win32::kInvalidParameter;
    default: return os_error_from_errno(err).code;
  }
}

base::Result<std::vector<RouteEntry>, std::uint32_t> policy_routes(const std::vector<IpNetwork>& networks, Luid tunnel,
                                                                   PolicyRead read) {
  auto socket = Socket::open();
  if (!socket) return base::unexpected(win32_from_netlink_errno(socket.error()));
  // Every address of a network goes where the look-up of one address of
  // the same prefixes goes: the networks, and what a rule or a route of a
  // table a rule leads to singles out inside them, each less what a
  // narrower one of them holds. The look-up is the kernel's own (rules,
  // `throw` routes and all), made as this machine's own traffic to the
  // address is: from `lo`, with no mark and no outgoing interface, once
  // with no source (before a connection has one) and, where a rule or a
  // route selects by source, once from each of the tunnel's addresses
  // (the source the first look-up gives it, with which the kernel looks
  // again), as every user, and with every protocol and ports, a rule
  // tells apart.
  // A rule that selects by anything else stays out of reach, and may send
  // a part of a network elsewhere unseen:
  //  - another source (`from`): only a program that binds to an address
  //    of another interface meets it, and it chose that interface;
  //  - a firewall mark (`fwmark`): any program may mark its sockets; the
  //    check cannot know every mark there will be;
  //  - an incoming interface but `lo` (`iif`): traffic this machine
  //    forwards, not its own;
  //  - an outgoing interface (`oif`, a VRF's `l3mdev`): only sockets bound
  //    to that interface meet it, and those leave by it whatever routes;
  //  - a protocol but TCP, UDP and ICMP (`ipproto`): the kernel's look-up
  //    cannot be made as one, and only programs that speak it meet it;
  //  - a type of service (`tos`): each connection sets its own.
  RoutePlan plan(networks);
  if (const int error = read_plan(*socket, plan, read == PolicyRead::WithTables)) {
    return base::unexpected(win32_from_netlink_errno(error));
  }
  std::vector<std::optional<IpAddress>> sources = {std::nullopt};
  if (plan.by_source()) {
    auto addresses = unicast_addresses(*socket);
    if (!addresses) return base::unexpected(addresses.error());
    for (auto& address : *addresses) {
      if (address.luid == tunnel) sources.emplace_back(std::move(address.address));
    }
  }
  std::vector<std::optional<std::uint32_t>> users;
  for (const auto user : plan.users()) users.emplace_back(user);
  if (users.empty()) users.emplace_back(std::nullopt);
  const std::map<bool, std::vector<Flow>> flows = {{true, plan.flows(AF_INET)}, {false, plan.flows(AF_INET6)}};
  std::vector<RouteEntry> routes;
  const auto before = [](const RouteEntry& a, const RouteEntry& b) {
    return std::tie(a.destination, a.prefix_length, a.gateway, a.interface_index, a.metric) <
           std::tie(b.destination, b.prefix_length, b.gateway, b.interface_index, b.metric);
  };
  std::set<RouteEntry, decltype(before)> seen(before);
  for (const auto& address : plan.addresses()) {
    for (const auto& source : sources) {
      if (source && source->is_v4() != address.is_v4()) continue;
      for (const auto& user : users) {
        for (const auto& flow : flows.at(address.is_v4())) {
          int error = 0;
          auto route = looked_up(*socket, address, LookupAs{.source = source, .user = user, .flow = flow}, error);
          if (error != 0) return base::unexpected(win32_from_netlink_errno(error));
          if (!route) continue;
          if (seen.insert(*route).second) routes.push_back(std::move(*route));
        }
      }
    }
  }
  return routes;
}

base::Result<std::size_t, std::error_code> remove_leftover_dns_files(const std::filesystem::path& dns_directory) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(dns_directory, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return base::unexpected(ec);
  std::size_t removed = 0;
  std::error_code first_failure;
  for (const auto& entry : entries) {
    // Only what this helper writes: a link or a folder there is not one.
    if (entry.path().extension() != ".conf" || entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    if (std::filesystem::remove(entry.path(), ec)) {
      ++removed;
    } else if (ec && !first_failure) {
      first_failure = ec;
    }
  }
  if (first_failure) return base::unexpected(first_failure);
  return removed;
}

base::Result<std::shared_ptr<IpHelper>> open_linux_ip_helper(std::filesystem::path dns_directory) {
  auto probe = netlink::Socket::open();
  if (!probe) return base::fail(os_error_from_errno(probe.error()).message());
  return std::shared_ptr<IpHelper>(std::make_shared<LinuxIpHelper>(std::move(dns_directory)));
}

}  // namespace manager::platform
