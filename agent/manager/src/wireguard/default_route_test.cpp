// The choice of the default route the tunnel's own traffic leaves through.
#include "manager/src/wireguard/default_route.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"

namespace manager::wireguard {
namespace {

using platform::RouteEntry;

platform::IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

RouteEntry dflt(std::optional<const char*> gateway, platform::Luid luid, std::optional<std::uint32_t> metric,
                const char* destination = "0.0.0.0", std::uint8_t prefix = 0) {
  RouteEntry r;
  r.destination = ip(destination);
  r.prefix_length = prefix;
  if (gateway) r.gateway = ip(*gateway);
  r.interface_index = static_cast<std::uint32_t>(luid);
  r.interface_luid = luid;
  r.metric = metric;
  return r;
}

TEST(BestDefaultRoute, LowestInterfacePlusRouteMetricWinsTiesKeepTableOrder) {
  struct Case {
    std::string_view name;
    std::vector<platform::AdapterMetric> metrics;
    std::vector<RouteEntry> routes;
    std::optional<std::size_t> chosen;  // index into routes
    // How many routes pass the filter, checked through the log line. A route that passes and then
    // loses on its metric still counts.
    std::size_t candidates;
  };
  // In the first case the sums are 25 + 0 = 25 and 5 + 30 = 35, so the lower interface metric
  // alone does not decide. In the second both come to 15 and table order settles it. The sum 4000
  // + 4000000000 = 4000004000 still has to beat a route whose interface has no metric entry.
  const std::vector<Case> cases = {
      {"25+0 beats 5+30",
       {{1, 6, 25}, {2, 6, 5}},
       {dflt("192.0.2.1", 1, 0), dflt("192.0.2.2", 2, 30)},
       0,
       2},
      {"equal sums: the first listed",
       {{1, 6, 10}, {2, 6, 5}},
       {dflt("192.0.2.1", 1, 5), dflt("192.0.2.2", 2, 10)},
       0,
       2},
      {"an interface missing from the table loses whatever its metric",
       {{2, 6, 4000}},
       {dflt("192.0.2.1", 9, 0), dflt("192.0.2.2", 2, 4000000000u)},
       1,
       2},
      {"a type-0 adapter is missing too", {{1, 0, 0}, {2, 6, 50}},
       {dflt("192.0.2.1", 1, 0), dflt("192.0.2.2", 2, 0)}, 1, 2},
      {"only an on-link default: none", {{1, 6, 0}}, {dflt("0.0.0.0", 1, 0)}, std::nullopt, 0},
      {"no gateway or an IPv6 gateway stays a candidate",
       {{1, 6, 5}, {2, 6, 1}},
       {dflt(std::nullopt, 1, 0), dflt("fe80::1", 2, 0)},
       1,
       2},
      {"other routes are no candidates",
       {{1, 6, 0}},
       {dflt("192.0.2.1", 1, 0, "198.51.100.0", 24), dflt("2001:db8::1", 1, 0, "::"), dflt("192.0.2.9", 1, 7)},
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<platform::testing::FakeIpHelper>();
    fake->set_metrics(c.metrics);
    fake->set_routes(c.routes);
    // The capture has to exist before the call, because the candidate count shows only in what the
    // call logs.
    base::log::LogCapture log;
    // Two layers come back: the result tells whether the tables could be read, the optional inside
    // it whether a route was found.
    const auto best = best_default_route(platform::RouteHandle(fake));
    ASSERT_TRUE(best) << best.error().message();
    if (c.chosen) {
      ASSERT_TRUE(*best);
      EXPECT_EQ(**best, c.routes[*c.chosen]);
    } else {
      EXPECT_FALSE(*best);
    }
    const std::string summary = " out of " + std::to_string(c.candidates) + " options";
    EXPECT_TRUE(log.contains(summary)) << summary;
  }
}

TEST(BestDefaultRoute, NoneIsLoggedAsNoneAndErrorsPassThrough) {
  auto fake = std::make_shared<platform::testing::FakeIpHelper>();
  fake->set_routes({dflt("0.0.0.0", 1, 0)});
  base::log::LogCapture log;
  ASSERT_TRUE(best_default_route(platform::RouteHandle(fake)));
  EXPECT_TRUE(log.contains("DEBUG manager::platform_impl::platform::wireguard: Best route was None out of 0 options"));

  // The scripted code 31 is expected in hexadecimal, 0x1f, while the forward table's 5 below is
  // expected in decimal.
  fake->script("adapter_ipv4_metrics", 31);
  const auto no_metrics = best_default_route(platform::RouteHandle(fake));
  ASSERT_FALSE(no_metrics);
  EXPECT_EQ(no_metrics.error().message(), "Error getting adapter addresses 0x1f");
  fake->script("forward_table", 5);
  const auto no_table = best_default_route(platform::RouteHandle(fake));
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().message(), "5: Error getting table: {}");
}

TEST(RouteMetricLess, SumsWithoutWrapping) {
  // Interface 1 and the high route add up to 0xFFFFFFFF + 0xFFFFFFFF = 0x1FFFFFFFE, which 32 bits
  // would cut to 0xFFFFFFFE.
  const platform::MetricTable metrics{{1, 0xFFFFFFFFu}, {0, 3}};
  RouteEntry high = dflt("192.0.2.1", 1, 0xFFFFFFFFu);
  RouteEntry unlisted = dflt("192.0.2.2", 7, 0);
  RouteEntry no_luid = dflt("192.0.2.3", 1, 0);
  no_luid.interface_luid.reset();  // looks up LUID 0
  EXPECT_TRUE(route_metric_less(metrics, unlisted, high));
  EXPECT_FALSE(route_metric_less(metrics, high, unlisted));
  // LUID 0 gives 3 + 0 = 3. A lookup by the interface index, still 1, would give 0xFFFFFFFF
  // instead.
  EXPECT_TRUE(route_metric_less(metrics, no_luid, unlisted));
}

}  // namespace
}  // namespace manager::wireguard
