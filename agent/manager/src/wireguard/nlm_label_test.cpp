// Naming the adapter's network and the one correction attempt when the
// system sees no IPv4 internet on it, over scripted Network List Manager
// and IP Helper fakes.
#include "manager/src/wireguard/nlm_label.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"
#include "manager/src/platform/fake/fake_nlm.hpp"
#include "manager/src/platform/netio.hpp"

namespace manager::wireguard {
namespace {

using platform::Guid;
using platform::testing::FakeIpHelper;
using platform::testing::FakeNlm;

// The debug line prints it in decimal, as 14918173849550848, which the first test searches for.
constexpr platform::Luid kLuid = 0x35000005000000;
const Guid kAdapter = *Guid::parse("0A0B0C0D-0001-0002-0304-050607080910");

// GUIDs that differ from the adapter's in the first field only: `numbered(1)` prints as
// 00000001-0001-0002-0304-050607080910. The small numbers used here never equal the adapter's own
// first field, 0x0A0B0C0D.
Guid numbered(std::uint32_t n) {
  Guid g = kAdapter;
  g.data1 = n;
  return g;
}

// The MTU differs from the 1500 that one test sets beforehand, so finding 1380 afterwards proves
// that the labelling wrote it.
Config config() {
  Config c;
  c.iface_ip = boost::asio::ip::make_address("198.51.100.1");
  c.mtu = 1380;
  return c;
}

class NlmLabelTest : public ::testing::Test {
 protected:
  // Registers the LUID so that its GUID can be looked up; no address is set, so a test that needs
  // one standing must add it first.
  NlmLabelTest() { ip_.add_interface(kLuid, kAdapter); }

  // `before` other connections first, then the adapter's network.
  void add_networks(int before, std::uint32_t connectivity) {
    for (int i = 0; i < before; ++i) {
      // Network ids count from 100 and adapter ids from 200, so with fewer than 100 others none
      // meets another or the adapter's network, which is `numbered(1)`.
      nlm_.add_network({.id = numbered(100 + i), .adapter = numbered(200 + i), .name = "Other", .connectivity = 0x40});
    }
    nlm_.add_network({.id = numbered(1), .adapter = kAdapter, .name = "Network 3", .connectivity = connectivity});
  }

  base::Result<void> label() { return label_adapter_network(ip_, nlm_.factory(), kLuid, config()); }

  // Counts the lines that contain `text`, not its occurrences: a line holding it twice adds one.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log_.without_time()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  FakeIpHelper ip_;
  FakeNlm nlm_;
  base::log::LogCapture log_;
};

TEST_F(NlmLabelTest, ANetworkWithInternetIsOnlyRenamed) {
  // The bit beside 0x40 checks that internet is still recognised when other connectivity bits are
  // set.
  add_networks(2, 0x40 | 0x10);
  ASSERT_TRUE(label());
  EXPECT_EQ(nlm_.name_of(numbered(1)), "Marrowgate");
  EXPECT_EQ(nlm_.name_of(numbered(100)), "Other");
  EXPECT_EQ(count("NCSI"), 0u);
  // The GUID look-up is the only call on the IP Helper, so the address was left untouched.
  EXPECT_EQ(ip_.calls(), std::vector<std::string>{"luid_to_guid"});
  EXPECT_EQ(count("DEBUG manager::platform_impl::platform::wireguard: LUID 14918173849550848, GUID "
                  "0A0B0C0D-0001-0002-0304-050607080910"),
            1u);
  EXPECT_EQ(count("Network GUID 00000001-0001-0002-0304-050607080910"), 1u);
  EXPECT_EQ(nlm_.live_objects(), 0);
}

// Each round has its own manager, while the IP Helper and the log are the fixture's and carry
// over; hence the cleared log and the count of earlier calls.
TEST_F(NlmLabelTest, WithoutIpv4InternetTheAddressIsRemovedAndAddedAgain) {
  for (std::uint32_t bits : {0x0u, 0x400u}) {  // disconnected; IPv6 internet only
    SCOPED_TRACE(bits);
    FakeNlm nlm;
    nlm.add_network({.id = numbered(1), .adapter = kAdapter, .name = "N", .connectivity = bits});
    // Gives the adapter an address to remove, with another MTU than the configuration's.
    ASSERT_TRUE(platform::set_interface_address_and_mtu(ip_, kLuid, config().iface_ip, 1500));
    log_.clear();
    const auto before = ip_.calls().size();
    ASSERT_TRUE(label_adapter_network(ip_, nlm.factory(), kLuid, config()));
    EXPECT_EQ(count("DEBUG manager::platform_impl::platform::wireguard: NCSI says no internet. Attempting to "
                    "correct..."),
              1u);
    const auto calls = ip_.calls();
    // Drops the calls of the setup and of the round before, leaving only what the labelling itself
    // asked for, in order: the removal has to come before the addition.
    const std::vector<std::string> after(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
    EXPECT_EQ(after, (std::vector<std::string>{"luid_to_guid", "delete_unicast_address", "create_unicast_address",
                                               "get_ipv4_interface", "set_ipv4_interface", "get_ipv4_interface"}));
    EXPECT_EQ(ip_.interface_entry(kLuid).nl_mtu, 1380u);
    EXPECT_EQ(ip_.interface_entry(kLuid).metric, 0u);
    EXPECT_EQ(nlm.name_of(numbered(1)), "Marrowgate");
  }
}

// Three calls on one adapter: the first finds no address to remove, the second fails to remove the
// one the first added, and the third fails to add it.
TEST_F(NlmLabelTest, AnAddressAlreadyGoneIsAddedAgainAndAFailedRemovalOnlyWarns) {
  add_networks(0, 0);
  ASSERT_TRUE(label());  // nothing to delete: not found counts as success
  EXPECT_EQ(count("WARN"), 0u);
  EXPECT_EQ(ip_.addresses().size(), 1u);
  ip_.script("delete_unicast_address", 5);
  ASSERT_TRUE(label());
  EXPECT_EQ(count(" WARN manager::platform_impl::platform::wireguard: Err unsetting ip Failed to delete ip row: 5"), 1u);
  ip_.script("create_unicast_address", 87);
  // Unlike the removal, the addition is the last step and its error becomes the result.
  const auto failed = label();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to set IP interface 87");
}

// 17 other connections and the adapter's make 18, fetched as 8, 8 and 2. The match is the last of
// them, so the search returns without fetching the empty batch that would otherwise end it.
TEST_F(NlmLabelTest, TheSearchGoesOnThroughBatchesOfEight) {
  add_networks(17, 0x40);
  ASSERT_TRUE(label());
  EXPECT_EQ(nlm_.batches(), (std::vector<std::size_t>{8, 8, 2}));
  EXPECT_EQ(nlm_.name_of(numbered(1)), "Marrowgate");
}

// Fails one step at a time and checks three things: the message, whether the rename had already
// happened, and that no manager object is left alive.
TEST_F(NlmLabelTest, FailuresAndTheirTexts) {
  struct Case {
    std::string_view name;
    std::string failing;  // empty: none
    // Which call of `failing` is to fail, where the case needs a later one: 2 for the second fetch
    // or the second adapter id.
    int nth;
    bool adapter_listed;
    std::string_view message;
    bool renamed;
  };
  // Steps wrapped in a context show only that context as the message; the last three pass the
  // system's error on bare, so its own text appears. Only the connectivity query comes after the
  // rename, so only that case expects the new name.
  const std::vector<Case> cases = {
      {"no connection of the adapter", "", 0, false, "No network matching adapter", false},
      {"manager unavailable", "create", 0, true, "nlm", false},
      {"enumeration", "network_connections", 0, true, "convert ids", false},
      {"second fetch", "next", 2, true, "convert ids", false},
      {"an adapter id", "adapter_id", 2, true, "convert ids", false},
      {"taking the network", "network", 0, true, "convert ids", false},
      {"reading its id", "network_id", 0, true, "convert ids", false},
      {"fetch by id", "get_network", 0, true, "Element not found. (0x80070490)", false},
      {"rename", "set_name", 0, true, "Access is denied. (os error 5)", false},
      {"connectivity", "connectivity", 0, true, "Access is denied. (os error 5)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNlm nlm;
    // Nine others fill the first batch of eight and start a second, so the adapter's connection,
    // added last, is reached only by a second fetch. The failing second adapter id therefore
    // belongs to an unrelated connection, and still ends the search.
    for (int i = 0; i < 9; ++i) {
      nlm.add_network({.id = numbered(100 + i), .adapter = numbered(200 + i), .name = "Other", .connectivity = 0});
    }
    if (c.adapter_listed) nlm.add_network({.id = numbered(1), .adapter = kAdapter, .name = "N", .connectivity = 0});
    if (!c.failing.empty()) {
      // A code of its own for the fetch by id shows that the message follows the system's error
      // rather than a fixed text.
      const std::uint32_t code = c.failing == "get_network" ? platform::OsError::kElementNotFound : 5u;
      nlm.fail(c.failing, code, c.nth);
    }
    const auto result = label_adapter_network(ip_, nlm.factory(), kLuid, config());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(nlm.name_of(numbered(1)) == std::optional<std::string>("Marrowgate"), c.renamed);
    EXPECT_EQ(nlm.live_objects(), 0);  // every object released
  }
}

TEST_F(NlmLabelTest, WithoutAnAdapterOrItsGuidNothingIsAsked) {
  const auto none = label_adapter_network(ip_, nlm_.factory(), std::nullopt, config());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no luid");
  // LUID 1 was never registered, so the look-up of its GUID fails.
  const auto unknown = label_adapter_network(ip_, nlm_.factory(), 1, config());
  ASSERT_FALSE(unknown);
  // `diagnostic()` is compared because it also gives the cause, where `message()` would be "luid"
  // alone.
  EXPECT_EQ(unknown.error().diagnostic(), "luid\n\nCaused by:\n    The system cannot find the file specified. (os error 2)");
  // Both calls ended before the connections were enumerated, so no batch was fetched.
  EXPECT_TRUE(nlm_.batches().empty());
}

}  // namespace
}  // namespace manager::wireguard
