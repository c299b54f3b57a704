#pragma once
// The IP Helper calls the tunnel makes on its adapter's interface: unicast
// addresses, the IPv4 interface entry (metric and MTU), the routing table,
// the interface's DNS settings, interface metrics, and the counters logged
// for diagnostics. Calls answer with the Win32 code Windows would give
// (0 is success), so that the operations built on them (netio.hpp) treat
// "already exists" and "not found" as Windows does.
//
// Interfaces are named by their LUID. On Linux a LUID is derived from the
// interface index (luid.hpp); the Linux implementation works over rtnetlink,
// with one resolver file per interface for DNS (Linux has no per-interface
// DNS API) and no interface metric (every interface reports 0).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/describe/class.hpp>

#include "base/codec/diagnostic.hpp"
#include "base/error/error.hpp"

namespace manager::platform {

using IpAddress = boost::asio::ip::address;
using IpNetwork = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;
using Luid = std::uint64_t;

// Win32 codes the network calls answer with.
namespace win32 {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBufferOverflow = 111;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kObjectAlreadyExists = 5010;
}  // namespace win32

// A GUID as Windows lays it out in memory.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // "8B764ED3-A0FB-45B8-CF9D-74A716A346B9": upper-case, no braces.
  std::string to_string() const;
  // The 32 hexadecimal digits of `to_string` read as one number, in decimal.
  std::string to_decimal() const;
  // The sixteen bytes of the structure in memory (the first field little-endian).
  std::array<std::uint8_t, 16> bytes() const;
  static Guid from_bytes(const std::array<std::uint8_t, 16>& bytes);
  static std::optional<Guid> parse(std::string_view text);

  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// A routing-table row as the tunnel handles it.
struct RouteEntry {
  IpAddress destination;
  std::uint8_t prefix_length = 0;
  std::optional<IpAddress> gateway;
  std::optional<std::uint32_t> interface_index;
  std::optional<Luid> interface_luid;
  std::optional<std::uint32_t> metric;  // the route's own metric, without the interface's
  // A route that refuses what it matches (unreachable, prohibited, a black
  // hole): no interface carries it.
  bool refuses = false;

  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(RouteEntry, (),
                      (destination, prefix_length, gateway, interface_index, interface_luid, metric, refuses))

// A unicast address of an interface with its on-link prefix length.
struct UnicastAddress {
  Luid luid = 0;
  IpAddress address;
  std::uint8_t prefix_length = 0;

  friend bool operator==(const UnicastAddress&, const UnicastAddress&) = default;
};

// The members of the IPv4 interface entry the agent changes; the rest stays
// with the system.
struct IpInterfaceEntry {
  Luid luid = 0;
  bool use_automatic_metric = true;
  std::uint32_t metric = 0;
  std::uint32_t nl_mtu = 0;
};

// A forward (route) row for add and delete: what is absent is left to the
// system's defaults.
struct ForwardRow {
  std::optional<std::uint32_t> interface_index;
  std::optional<Luid> interface_luid;
  IpAddress destination;
  std::uint8_t prefix_length = 0;
  IpAddress next_hop;  // the unspecified address for an on-link route
  std::optional<std::uint32_t> metric;
  // A route that refuses its traffic (no interface, no next hop): what it
  // matches is dropped, never sent by a route of a wider prefix. The
  // routing table (`forward_table`) lists such routes as `refuses`.
  bool reject = false;
  // The routing table the route is in; none: the main one, the only one
  // `forward_table` lists.
  std::optional<std::uint32_t> table;
};

// One adapter's IPv4 interface metric; `if_type` 0 marks an entry to skip.
struct AdapterMetric {
  Luid luid = 0;
  std::uint32_t if_type = 0;
  std::uint32_t ipv4_metric = 0;
};

// A connection profile: a name and its network connectivity level
// (0 None, 1 Local, 2 Constrained, 3 Internet).
struct ConnectionProfile {
  std::string name;
  std::uint32_t connectivity_level = 0;
};

struct IpStatistics {
  std::uint32_t reassembly_failures = 0;
  std::uint32_t fragmentation_failures = 0;
};

// MIB_TCPSTATS2; its diagnostic form uses the Windows member names.
struct TcpStatistics {
  std::uint32_t rto_algorithm = 0, rto_min = 0, rto_max = 0, max_conn = 0;
  std::uint64_t active_opens = 0, passive_opens = 0;
  std::uint32_t attempt_fails = 0, estab_resets = 0, curr_estab = 0;
  std::uint64_t in_segs = 0, out_segs = 0;
  std::uint32_t retrans_segs = 0, in_errs = 0, out_rsts = 0, num_conns = 0;

  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const TcpStatistics& s);
};

// MIB_UDPSTATS2; its diagnostic form uses the Windows member names.
struct UdpStatistics {
  std::uint64_t in_datagrams = 0;
  std::uint32_t no_ports = 0, in_errors = 0;
  std::uint64_t out_datagrams = 0;
  std::uint32_t num_addrs = 0;

  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const UdpStatistics& s);
};

// The shapes of the routes the agent makes, by which a start tells those an
// earlier run left from another program's routes that carry the same mark.
struct OwnRouteShapes {
  // The metrics of its routes in the main table.
  std::vector<std::uint32_t> metrics;
  // Tables only the agent fills: every route there with its mark is its.
  std::vector<std::uint32_t> tables;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;

  // CreateUnicastIpAddressEntry / DeleteUnicastIpAddressEntry: the address
  // with the given on-link prefix length, duplicate-address state preferred.
  virtual std::uint32_t create_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) = 0;
  virtual std::uint32_t delete_unicast_address(Luid luid, const IpAddress& address, std::uint8_t prefix_length) = 0;
  // GetUnicastIpAddressTable for both families: every interface's addresses.
  virtual base::Result<std::vector<UnicastAddress>, std::uint32_t> unicast_address_table() = 0;

  // GetIpInterfaceEntry / SetIpInterfaceEntry of the IPv4 entry. The set
  // answers a negative value for a failure; a positive value is a Win32
  // error that Windows reports without failing the call.
  virtual base::Result<IpInterfaceEntry, std::uint32_t> get_ipv4_interface(Luid luid) = 0;
  virtual std::int32_t set_ipv4_interface(const IpInterfaceEntry& entry) = 0;

  // GetIpForwardTable2 for both families (in table order), CreateIpForwardEntry2,
  // DeleteIpForwardEntry2. A row from the table always carries its LUID,
  // index and metric; an on-link route's gateway is the unspecified address.
  // Refusing routes are listed too (`RouteEntry::refuses`).
  virtual base::Result<std::vector<RouteEntry>, std::uint32_t> forward_table() = 0;
  // The routes the system's policy rules choose, instead of the main
  // table's, for traffic into `networks` that leaves by the interface
  // `tunnel`: the system's own look-up (rules applied, a `throw` route
  // followed on to the next rule) of one address of each part of a network
  // that a rule's destination, or a route of any table a rule leads to,
  // singles out, made with no source and from each address of `tunnel`,
  // as each user the rules tell apart, where it ends in a route of
  // another table. A look-up the system refuses gives nothing. None where
  // the rules lead to the main table alone.
  virtual base::Result<std::vector<RouteEntry>, std::uint32_t> policy_routes(const std::vector<IpNetwork>& networks,
                                                                             Luid tunnel) = 0;
  // Every route created here carries the agent's own mark (on Linux a
  // routing protocol number of its own), so that `remove_own_routes` can
  // tell it from another program's.
  virtual std::uint32_t create_forward_entry(const ForwardRow& row) = 0;
  virtual std::uint32_t delete_forward_entry(const ForwardRow& row) = 0;
  // Removes every route that carries the agent's mark and has one of its
  // `shapes`: what an earlier run left when it ended without its stop
  // (refusing routes, host exemptions, an adapter's routes). Routes of
  // other programs are never touched, those that happen to carry the same
  // mark in another table or with another metric among them. The number
  // removed.
  virtual base::Result<std::size_t, std::uint32_t> remove_own_routes(const OwnRouteShapes& shapes) = 0;
  // A policy rule, for both families, that has the traffic of sockets
  // marked `mark` look in `table` before the main table (and go on to it
  // where `table` holds no route); it carries the agent's mark like its
  // routes. Adding one that exists answers "already exists".
  virtual std::uint32_t add_mark_rule(std::uint32_t mark, std::uint32_t table) = 0;
  virtual std::uint32_t delete_mark_rule(std::uint32_t mark, std::uint32_t table) = 0;
  // Removes every rule that carries the agent's mark: one an earlier run
  // left. Other programs' rules are never touched. The number removed.
  virtual base::Result<std::size_t, std::uint32_t> remove_own_rules() = 0;

  // ConvertInterfaceLuidToGuid.
  virtual base::Result<Guid, std::uint32_t> luid_to_guid(Luid luid) = 0;

  // SetInterfaceDnsSettings of the IPv4 settings: both texts replace the
  // previous ones (comma-separated; empty clears).
  virtual std::uint32_t set_interface_dns(const Guid& interface_guid, const std::string& name_servers,
                                          const std::string& search_list) = 0;

  // The IPv4 metric of every adapter (GetAdaptersAddresses).
  virtual base::Result<std::vector<AdapterMetric>, std::uint32_t> adapter_ipv4_metrics() = 0;

  // What the diagnostics log shows of the machine's network state.
  virtual base::Result<std::vector<ConnectionProfile>, std::uint32_t> connection_profiles() = 0;
  virtual std::uint32_t ip_statistics(IpStatistics& out) = 0;
  virtual std::uint32_t tcp_statistics(TcpStatistics& out) = 0;
  virtual std::uint32_t udp_statistics(UdpStatistics& out) = 0;
};

}  // namespace manager::platform
