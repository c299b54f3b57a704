// The runtime settings the tunnel reads, as it applies them.
#include "manager/src/wireguard/tunnel_settings.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"

namespace manager::wireguard {
namespace {

TEST(TunnelSettings, ProbePeriodIsAtLeastOneSecond) {
  EXPECT_EQ(probe_period(0), std::chrono::seconds(1));
  EXPECT_EQ(probe_period(1), std::chrono::seconds(1));
  EXPECT_EQ(probe_period(30), std::chrono::seconds(30));
  // The cap is 31,536,000 s. Converted without the clamp, this value would become -1 in a signed
  // 64-bit count.
  EXPECT_EQ(probe_period(UINT64_MAX), std::chrono::seconds(365LL * 24 * 3600));
}

TEST(TunnelSettings, OverrideNetworksLoseHostBitsWithOneWarningEach) {
  base::log::LogCapture log;
  // The first and last have bits set beyond their prefix, one for each address family; the middle
  // one is already canonical and must pass through unchanged and without a warning.
  const std::vector<data_model::IpNetwork> written{*data_model::parse_ip_network("10.1.2.3/8"),
                                                   *data_model::parse_ip_network("192.0.2.0/24"),
                                                   *data_model::parse_ip_network("2001:db8::1/64")};
  const auto routed = override_networks(written);
  // Stops the test on a wrong size, as the lines below index into the result.
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(data_model::network_text(routed[0]), "10.0.0.0/8");
  EXPECT_EQ(data_model::network_text(routed[1]), "192.0.2.0/24");
  EXPECT_EQ(data_model::network_text(routed[2]), "2001:db8::/64");
  // Compares the whole log, so a third line, or the two in another order, would fail too.
  EXPECT_EQ(log.without_time(),
            (std::vector<std::string>{
                " WARN manager::wireguard: Allowed network 10.1.2.3/8 has host bits set; routing 10.0.0.0/8",
                " WARN manager::wireguard: Allowed network 2001:db8::1/64 has host bits set; routing 2001:db8::/64"}));
}

}  // namespace
}  // namespace manager::wireguard
