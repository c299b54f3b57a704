#include "manager/src/platform/linux/netlink_route_watcher.hpp"

#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/linux_ip_helper.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink.hpp"

namespace manager::platform {

namespace {

using netlink::Attributes;
using netlink::Message;

Route watched_route(const netlink::RouteFields& fields) {
  Route route;
  route.destination = fields.destination;
  route.prefix = fields.header->rtm_dst_len;
  route.gateway = fields.gateway;
  route.ifindex = fields.oif;
  route.metric = fields.priority;
  route.refusing = netlink::refusing_type(fields.header->rtm_type);
  if (route.ifindex) route.luid = luid_from_ifindex(*route.ifindex);
  return route;
}

// A unicast or refusing route of the main table (not a cached clone): the
// routing table the listing and the notifications both describe.
std::optional<Route> route_from(const netlink::RouteFields& fields) {
  const auto type = fields.header->rtm_type;
  if ((fields.header->rtm_flags & RTM_F_CLONED) != 0 || fields.table != RT_TABLE_MAIN) return std::nullopt;
  if (type != RTN_UNICAST && !netlink::refusing_type(type)) return std::nullopt;
  return watched_route(fields);
}

// A route of a table the policy rules may lead to (not the main one, nor
// the local one of the machine's own addresses), or a `throw` of the main
// one, which leads on to the next rule; not a cached clone.
std::optional<Route> policy_route_from(const netlink::RouteFields& fields) {
  if ((fields.header->rtm_flags & RTM_F_CLONED) != 0 || fields.table == RT_TABLE_LOCAL) return std::nullopt;
  if (fields.table == RT_TABLE_MAIN && fields.header->rtm_type != RTN_THROW) return std::nullopt;
  return watched_route(fields);
}

route_change::Origin origin_of(const Message& m, std::optional<std::uint32_t> ifindex) {
  if (netlink::requested_here(m.header->nlmsg_pid)) return route_change::Origin::ThisProcess;
  char name[IF_NAMESIZE] = {};
  if (ifindex && ::if_indextoname(*ifindex, name) == nullptr) return route_change::Origin::InterfaceGone;
  return route_change::Origin::Other;
}

class NetlinkRouteWatcher final : public RouteWatcher {
 public:
  explicit NetlinkRouteWatcher(netlink::Socket socket) : socket_(std::move(socket)) {}

  ~NetlinkRouteWatcher() override {
    // The socket owns the descriptor.
    if (descriptor_) descriptor_->release();
  }

  base::Result<std::vector<Route>> list_routes() override {
    auto socket = netlink::Socket::open();
    if (!socket) return base::fail(os_error_from_errno(socket.error()).message());
    netlink::Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    request.payload<rtmsg>().rtm_family = AF_UNSPEC;
    std::vector<Route> routes;
    const int error = socket->dump(request, [&](const Message& m) {
      const auto fields = netlink::parse_route(m);
      if (!fields) return;
      if (auto route = route_from(*fields); route && !route->refusing) routes.push_back(std::move(*route));
    });
    if (error != 0) return base::fail(os_error_from_errno(error).message());
    return routes;
  }

  base::Result<bool> sent_elsewhere(const std::vector<IpNetwork>& networks, Luid tunnel) override {
    const auto routes = policy_routes(networks, tunnel, PolicyRead::RulesOnly);
    if (!routes) return base::fail(fmt::format("Error getting policy routes: {}", routes.error()));
    return std::any_of(routes->begin(), routes->end(),
                       [&](const RouteEntry& route) { return route.interface_luid != tunnel; });
  }

  base::async::Awaitable<std::optional<RouteChange>> next_change() override {
    while (pending_.empty()) {
      if (ended_) co_return std::nullopt;
      const int error = socket_.receive([&](const Message& m) {
        const auto type = m.header->nlmsg_type;
        if (type == RTM_NEWRULE || type == RTM_DELRULE) {
          pending_.push_back(route_change::Rules{.route = std::nullopt, .origin = origin_of(m, std::nullopt)});
          return;
        }
        if (type == RTM_NEWLINK) {
          // A link taken down loses its IPv4 routes without a word as well;
          // told when it comes back up too, when they can be put back.
          const auto* link = m.payload<ifinfomsg>();
          if (link == nullptr || (link->ifi_change & IFF_UP) == 0) return;
          const auto index = static_cast<std::uint32_t>(link->ifi_index);
          pending_.push_back(route_change::Flushed{
              .ifindex = index, .luid = luid_from_ifindex(index), .origin = origin_of(m, index)});
          return;
        }
        if (type == RTM_DELADDR) {
          // The kernel drops the IPv4 routes that went with the address (all
          // of the interface's, with its last one) without a notification
          // of their own: only a listing tells what is left.
          const auto* address = m.payload<ifaddrmsg>();
          if (address == nullptr || address->ifa_family != AF_INET) return;
          pending_.push_back(route_change::Flushed{.ifindex = address->ifa_index,
                                                   .luid = luid_from_ifindex(address->ifa_index),
                                                   .origin = origin_of(m, address->ifa_index)});
          return;
        }
        if (type != RTM_NEWROUTE && type != RTM_DELROUTE) return;
        const auto fields = netlink::parse_route(m);
        if (!fields) return;
        auto route = route_from(*fields);
        if (!route) {
          if (auto other = policy_route_from(*fields)) {
            const auto origin = origin_of(m, other->ifindex);
            pending_.push_back(route_change::Rules{.route = std::move(other), .origin = origin});
          }
          return;
        }
        const auto origin = origin_of(m, route->ifindex);
        if (type == RTM_DELROUTE) {
          pending_.push_back(route_change::Delete{std::move(*route), origin});
        } else if ((m.header->nlmsg_flags & NLM_F_REPLACE) != 0) {
          pending_.push_back(route_change::Change{std::move(*route), origin});
        } else {
          pending_.push_back(route_change::Add{std::move(*route), origin});
        }
      });
      if (error == ENOBUFS) {
        // Some were dropped, and until the queue is empty again more are
        // dropped without a word: the loss is told once the queue is read
        // out, so that a listing made then misses nothing.
        lost_ = true;
        continue;
      }
      if (error == 0) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        ended_ = true;
        continue;
      }
      if (std::exchange(lost_, false)) {
        pending_.push_back(route_change::Lost{});
        continue;
      }
      if (!descriptor_) {
        descriptor_.emplace(co_await boost::asio::this_coro::executor, socket_.fd());
      }
      co_await descriptor_->async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    }
    RouteChange change = std::move(pending_.front());
    pending_.pop_front();
    co_return change;
  }

 private:
  netlink::Socket socket_;
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
  std::deque<RouteChange> pending_;
  bool lost_ = false;
  bool ended_ = false;
};

}  // namespace

base::Result<std::unique_ptr<RouteWatcher>> open_netlink_route_watcher() {
  // The rules' groups have no RTMGRP_ name: their bits by number.
  constexpr std::uint32_t kRuleGroups = (1U << (RTNLGRP_IPV4_RULE - 1)) | (1U << (RTNLGRP_IPV6_RULE - 1));
  auto socket = netlink::Socket::open(
      RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | kRuleGroups, /*non_blocking=*/true);
  if (!socket) return base::fail(os_error_from_errno(socket.error()).message());
  return std::unique_ptr<RouteWatcher>(std::make_unique<NetlinkRouteWatcher>(std::move(*socket)));
}

}  // namespace manager::platform
