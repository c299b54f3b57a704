/*
 * Runs log_nlm_networks against fakes of the IP helper and the network list, then checks the
 * captured log, the batch sizes and the errors. The fixture registers one adapter; each test adds
 * its networks before the call. Log and fakes live as long as one test, so later calls in a test
 * see what earlier ones left.
 */
#include "manager/src/platform/nlm_log.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"
#include "manager/src/platform/fake/fake_nlm.hpp"

namespace manager::platform {
namespace {

// Only the first field varies, so guid(0xAD) prints as 000000AD-A0FB-45B8-CF9D-74A716A346B9.
Guid guid(std::uint32_t n) { return Guid{.data1 = n, .data2 = 0xA0FB, .data3 = 0x45B8, .data4 = {0xCF, 0x9D, 0x74, 0xA7, 0x16, 0xA3, 0x46, 0xB9}}; }

class NlmLogTest : public ::testing::Test {
 protected:
  NlmLogTest() { ip_.add_interface(kLuid, guid(0xAD)); }
  static constexpr Luid kLuid = 1689399632855040;
  base::log::LogCapture log_;
  testing::FakeIpHelper ip_;
  testing::FakeNlm nlm_;
};

TEST_F(NlmLogTest, LogsEveryConnectionInBatchesThenTheNetworkState) {
  for (std::uint32_t i = 1; i <= 9; ++i) {
    // Adapter ids start at 0x101 and network ids at 1, so a line that swapped the two would not
    // match.
    nlm_.add_network({.id = guid(i), .adapter = guid(0x100 + i), .name = "net" + std::to_string(i),
                      .connectivity = i == 1 ? 0x40u : 0u});
  }
  ASSERT_TRUE(log_nlm_networks(ip_, nlm_.factory(), kLuid));
  // Nine connections at 8 a batch come as 8, then 1; the enumeration ends on an empty batch, not
  // on a short one.
  EXPECT_EQ(nlm_.batches(), (std::vector<std::size_t>{8, 1, 0}));
  EXPECT_TRUE(log_.contains("INFO manager::platform_impl::platform::wireguard: LUID 1689399632855040, GUID 000000AD-A0FB-45B8-CF9D-74A716A346B9"));
  EXPECT_TRUE(log_.contains("INFO manager::platform::windows::nlm: network net1, guid 00000001-A0FB-45B8-CF9D-74A716A346B9, "
                            "adapter guid 00000101-A0FB-45B8-CF9D-74A716A346B9 desc , domain 0x0, connectivity 0x40"));
  EXPECT_TRUE(log_.contains("network net9, guid 00000009-"));
  EXPECT_EQ(nlm_.live_objects(), 0);
}

TEST_F(NlmLogTest, FailuresCarryTheirContext) {
  nlm_.add_network({.id = guid(1), .adapter = guid(0x101), .name = "net1"});
  nlm_.add_network({.id = guid(2), .adapter = guid(0x102), .name = "net2"});

  auto no_adapter = log_nlm_networks(ip_, nlm_.factory(), std::nullopt);
  ASSERT_FALSE(no_adapter);
  EXPECT_EQ(no_adapter.error().diagnostic(), "no luid");
  // An empty log here also means that net1's line, checked below, comes from the second call.
  EXPECT_TRUE(log_.lines().empty());

  // The failure strikes at the second network, after net1's line is written and before net2's.
  nlm_.fail("adapter_id", 0x80004005, 2);
  auto failed = log_nlm_networks(ip_, nlm_.factory(), kLuid);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "log networks");
  EXPECT_TRUE(log_.contains("network net1,"));
  EXPECT_FALSE(log_.contains("network net2,"));
  EXPECT_EQ(nlm_.live_objects(), 0);

  nlm_.fail("create", 0x80040154);
  auto create = log_nlm_networks(ip_, nlm_.factory(), kLuid);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(), "nlm");
}

}  // namespace
}  // namespace manager::platform
