#include "manager/src/platform/linux/netlink_route_watcher.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <deque>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink.hpp"

namespace manager::platform {

namespace {

using netlink::Attributes;
using netlink::Message;

// A unicast route of the main table (not a cached clone): the routing
// table the listing and the notifications both describe. Other tables (a
// VPN's own, the local one) route only what rules send them.
std::optional<Route> route_from(const Message& m) {
  const auto fields = netlink::parse_route(m);
  if (!fields || (fields->header->rtm_flags & RTM_F_CLONED) != 0) return std::nullopt;
  if (fields->header->rtm_type != RTN_UNICAST || fields->table != RT_TABLE_MAIN) return std::nullopt;
  Route route;
  route.destination = fields->destination;
  route.prefix = fields->header->rtm_dst_len;
  route.gateway = fields->gateway;
  route.ifindex = fields->oif;
  route.metric = fields->priority;
  if (route.ifindex) route.luid = luid_from_ifindex(*route.ifindex);
  return route;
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
      if (auto route = route_from(m)) routes.push_back(std::move(*route));
    });
    if (error != 0) return base::fail(os_error_from_errno(error).message());
    return routes;
  }

  base::async::Awaitable<std::optional<RouteChange>> next_change() override {
    while (pending_.empty()) {
      if (ended_) co_return std::nullopt;
      const int error = socket_.receive([&](const Message& m) {
        const auto type = m.header->nlmsg_type;
        if (type == RTM_DELADDR) {
          // The kernel drops the IPv4 routes that went with the address (all
          // of the interface's, with its last one) without a notification
          // of their own: only a listing tells what is left.
          const auto* address = m.payload<ifaddrmsg>();
          if (address != nullptr && address->ifa_family == AF_INET) pending_.push_back(route_change::Lost{});
          return;
        }
        if (type != RTM_NEWROUTE && type != RTM_DELROUTE) return;
        auto route = route_from(m);
        if (!route) return;
        if (type == RTM_DELROUTE) {
          pending_.push_back(route_change::Delete{std::move(*route)});
        } else if ((m.header->nlmsg_flags & NLM_F_REPLACE) != 0) {
          pending_.push_back(route_change::Change{std::move(*route)});
        } else {
          pending_.push_back(route_change::Add{std::move(*route)});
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
  auto socket =
      netlink::Socket::open(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR, /*non_blocking=*/true);
  if (!socket) return base::fail(os_error_from_errno(socket.error()).message());
  return std::unique_ptr<RouteWatcher>(std::make_unique<NetlinkRouteWatcher>(std::move(*socket)));
}

}  // namespace manager::platform
