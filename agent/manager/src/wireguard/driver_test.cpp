// The driver library as the agent uses it, against the in-process fake:
// the all-twelve rule, the configuration buffer, the size protocol of
// reading a configuration back, the logger's level table, and what closing
// a created or an opened adapter leaves behind.
#include "manager/src/wireguard/driver.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log/capture.hpp"
#include "manager/src/wireguard/fake_driver.hpp"

namespace manager::wireguard {
namespace {

using testing::FakeDriver;

// The fake keeps its adapters under their narrow names, so the tests look up through
// std::string(kName) the same adapter that open_adapter finds by this constant.
constexpr std::string_view kName = "Marrowgate Secure Connection";
const platform::Guid kGuid = *platform::Guid::parse("8B764ED3-A0FB-45B8-CF9D-74A716A346B9");

// The two keys are filled with different bytes so that a check of one byte tells which key landed
// in which field: 0x11 is the private key, 0x22 the peer's public key.
Config sample_config() {
  Config config;
  config.private_key.fill(0x11);
  config.peer_public_key.fill(0x22);
  config.endpoint = *parse_socket_address("203.0.113.7:51820");
  config.iface_ip = boost::asio::ip::make_address("10.8.0.5");
  return config;
}

// Each pass nulls the slot of one name and expects a refusal that states that name, so the error
// tells which entry point was absent. The last line loads the full table, which shows that the
// refusals came from the null slot alone.
TEST(DriverLibrary, EveryOneOfTheTwelveNamesIsRequired) {
  for (const char* name : abi::kEntryPointNames) {
    SCOPED_TRACE(name);
    const auto library = DriverLibrary::from_entry_points(FakeDriver::entry_points(name));
    ASSERT_FALSE(library);
    EXPECT_NE(library.error().message().find(name), std::string::npos);
  }
  EXPECT_TRUE(DriverLibrary::from_entry_points(FakeDriver::entry_points()));
}

// The relative path is refused with its own text in the message. The absolute one passes that
// check and fails in the loading itself: the outer message is fixed, and the one cause carries the
// folder joined with the library's file name.
TEST(DriverLibrary, LoadsOnlyByAbsolutePath) {
  const auto relative = DriverLibrary::load("./libtun.so");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "not an absolute path: ./libtun.so");
  const auto missing = load_driver_library("/nonexistent-folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to load tunnel dll");
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_NE(missing.error().causes()[0].find("/nonexistent-folder/libtun.so"), std::string::npos);
}

#ifdef MG_LIBTUN_DIR
TEST(DriverLibrary, TheProjectsLibraryLoadsAndAVariantWithoutOneNameIsRefused) {
  const auto library = load_driver_library(MG_LIBTUN_DIR);
  ASSERT_TRUE(library) << library.error().diagnostic();
  // A second load shares the loaded library.
  EXPECT_EQ(*load_driver_library(MG_LIBTUN_DIR), *library);

  // The error must name the one absent entry point, as it does for the tables of the fake above.
  const auto variant = DriverLibrary::load(MG_LIBTUN_MISSING_DELETE);
  ASSERT_FALSE(variant);
  EXPECT_NE(variant.error().message().find("WireGuardDeleteDriver"), std::string::npos) << variant.error().message();
}
#endif

TEST(DriverConfiguration, TheTunnelsBufferCarriesTheFlagsAndLayoutTheDriverExpects) {
  const auto buffer = encode_configuration(adapter_configuration(sample_config()));
  // One peer with one network: the three structures lie back to back without gaps, so the whole is
  // the plain sum of their sizes.
  ASSERT_EQ(buffer.size(), sizeof(abi::WgInterface) + sizeof(abi::WgPeer) + sizeof(abi::WgAllowedIp));
  abi::WgInterface interface;
  // Copying the bytes into a structure reads them without any demand on the buffer's alignment.
  std::memcpy(&interface, buffer.data(), sizeof interface);
  // 10 is 2 + 8, one bit for each of the two. The absent listen port sets no bit, which is what
  // tells the zero in its field below from a port that was asked for.
  EXPECT_EQ(interface.flags, 10u);  // private key, replace peers
  EXPECT_EQ(interface.peers_count, 1u);
  EXPECT_EQ(interface.private_key[0], 0x11);
  EXPECT_EQ(interface.listen_port, 0);
  abi::WgPeer peer;
  std::memcpy(&peer, buffer.data() + sizeof interface, sizeof peer);
  // 13 is 1 + 4 + 8, again one bit for each part present; this peer has no preshared key and so no
  // bit for it.
  EXPECT_EQ(peer.flags, 13u);  // public key, keepalive, endpoint
  EXPECT_EQ(peer.public_key[31], 0x22);
  EXPECT_EQ(peer.persistent_keepalive, 21);
  EXPECT_EQ(peer.endpoint.ipv4.family, 2);
  // Port and address stand in network byte order, so the first address byte is the leading 203 on
  // any host.
  EXPECT_EQ(peer.endpoint.ipv4.port, htons(51820));
  EXPECT_EQ(peer.endpoint.ipv4.address[0], 203);
  EXPECT_EQ(peer.allowed_ips_count, 1u);
  abi::WgAllowedIp allowed;
  std::memcpy(&allowed, buffer.data() + sizeof interface + sizeof peer, sizeof allowed);
  EXPECT_EQ(allowed.address_family, 2);
  EXPECT_EQ(allowed.cidr, 0);
  EXPECT_EQ(allowed.address.v4[0], 0);
}

// Decoding must give back an equal structure for two peers that differ in what they carry, so each
// optional part is seen both present and absent. The counters set below take part in the
// comparison: the encoder has to write them although the driver ignores them, and the fake relies
// on this to report traffic.
TEST(DriverConfiguration, ReadsBackWhatItWritesAndRefusesTruncatedBuffers) {
  InterfaceConfig config = adapter_configuration(sample_config());
  config.listen_port = 51000;
  PeerConfig six;
  six.public_key.fill(0x33);
  six.preshared_key = WireguardKey{};
  six.endpoint = *parse_socket_address("[2001:db8::1%4]:443");
  // Both families in one peer: each entry states its own family, independent of the endpoint's.
  six.allowed_ips = {boost::asio::ip::make_network_v6("2001:db8::/32"),
                     boost::asio::ip::make_network_v4("198.51.100.0/24")};
  six.tx_bytes = 1;
  six.rx_bytes = 2;
  config.peers.push_back(six);
  const auto buffer = encode_configuration(config);
  abi::WgPeer second;
  // Peers have no fixed stride. The second begins after the first one's networks, here a single
  // one, so its offset depends on the count the first peer states.
  std::memcpy(&second, buffer.data() + sizeof(abi::WgInterface) + sizeof(abi::WgPeer) + sizeof(abi::WgAllowedIp),
              sizeof second);
  // 23 is the value Windows gives AF_INET6, while Linux has 10, so the encoder cannot copy the
  // host's constant. The scope below is the 4 after the percent sign in the endpoint's text.
  EXPECT_EQ(second.endpoint.ipv6.family, 23);
  EXPECT_EQ(second.endpoint.ipv6.scope_id, 4u);

  auto decoded = decode_configuration(buffer);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, config);
  // The cuts leave nothing at all, a header short by one byte, a whole header with only part of
  // the peer it counts, and a last entry short by one byte.
  for (std::size_t cut : {std::size_t{0}, sizeof(abi::WgInterface) - 1, sizeof(abi::WgInterface) + 10,
                          buffer.size() - 1}) {
    EXPECT_FALSE(decode_configuration(std::span(buffer).first(cut))) << cut;
  }
}

// Reading takes two calls: the first must fail with the "more data" error and give the size
// needed, the second fills a buffer of that size. Each case makes the fake break one step of this,
// and the text of the error tells which.
TEST(DriverAdapter, SizeProtocolOfReadingTheConfiguration) {
  struct Case {
    FakeDriver::SizeAnswer answer;
    std::string_view error;
  };
  const Case cases[] = {
      {FakeDriver::SizeAnswer::Succeeds, "WireGuardGetConfiguration failed"},
      {FakeDriver::SizeAnswer::WrongError, "didn't request more data"},
      {FakeDriver::SizeAnswer::SizeLeftZero, "didn't update size"},
      {FakeDriver::SizeAnswer::SecondCallSizeZero, "GetConfig gave size 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Only one fake may exist at a time; this one ends with each pass, which leaves room for the
    // next and for the one after the loop.
    FakeDriver fake;
    fake.add_adapter(std::string(kName), 7);
    // This also gives the adapter a configuration with one peer, which it would not have from
    // add_adapter alone.
    fake.set_counters(std::string(kName), 100, 200);
    fake.answer_size(c.answer);
    auto adapter = open_adapter(fake.library(), kName);
    ASSERT_TRUE(adapter);
    const auto read = adapter->get_configuration();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
  FakeDriver fake;
  fake.add_adapter(std::string(kName), 7);
  fake.set_counters(std::string(kName), 100, 200);
  auto adapter = open_adapter(fake.library(), kName);
  ASSERT_TRUE(adapter);
  const auto read = adapter->get_configuration();
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->peers.size(), 1u);
  EXPECT_EQ(read->peers[0].tx_bytes, 100u);
  EXPECT_EQ(read->peers[0].rx_bytes, 200u);
  const auto calls = fake.calls();
  // One call learns the size and one fills the buffer.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WireGuardGetConfiguration"), 2);
}

// Level 2 becomes an error line except for the text about no matching adapter name, which an
// ordinary failed open produces and which is lowered to debug. An unknown level such as 7 is still
// logged, as an error with its number, and a null text logs nothing.
TEST(DriverAdapter, LoggerLevelTable) {
  struct Case {
    std::uint32_t level;
    const char16_t* text;
    std::string_view line;  // empty: nothing logged
  };
  const Case cases[] = {
      {0, u"Adapter up", "DEBUG manager::platform_impl::platform::wireguard: wireguard [info]: Adapter up"},
      {1, u"Slow", "DEBUG manager::platform_impl::platform::wireguard: wireguard [warn]: Slow"},
      {2, u"Failed to find matching adapter name",
       "DEBUG manager::platform_impl::platform::wireguard: wireguard [error]: Failed to find matching adapter name"},
      {2, u"Broken", "ERROR manager::platform_impl::platform::wireguard: wireguard [error]: Broken"},
      {7, u"Odd", "ERROR manager::platform_impl::platform::wireguard: wireguard: Odd (with invalid log level 7)"},
      {0, nullptr, ""},
  };
  FakeDriver fake;
  auto library = fake.library();
  (void)open_adapter(library, "absent");  // registers the logger
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture in each pass, begun after the failed open above, holds only the line of its
    // own message.
    base::log::LogCapture log;
    fake.emit(c.level, c.text);
    const auto lines = log.without_time();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{std::string(c.line)});
    }
  }
}

// The exact list of calls shows that the logger comes before the first open, so that even that
// open's messages are heard, and that neither the failed open nor the later create registers it
// again.
TEST(DriverAdapter, LoggerIsRegisteredOnceBeforeTheFirstOpen) {
  FakeDriver fake;
  auto library = fake.library();
  const auto first = open_adapter(library, kName);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "WireGuardOpenAdapter failed");
  auto created = create_adapter(library, kName, "Marrowgate", kGuid);
  ASSERT_TRUE(created);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"WireGuardSetLogger", "WireGuardOpenAdapter",
                                                    "WireGuardCreateAdapter"}));
  const auto adapter = fake.adapter(std::string(kName));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->tunnel_type, "Marrowgate");
  // The first group of the GUID's text is one number, while the fourth group, CF9D, goes byte by
  // byte into data4 and so starts with 0xCF.
  EXPECT_EQ(adapter->guid.data1, 0x8B764ED3u);
  EXPECT_EQ(adapter->guid.data4[0], 0xCF);
}

// The inner scopes end the handles' lives, and the checks after them see what the closing left.
TEST(DriverAdapter, ClosingRemovesACreatedAdapterAndLeavesAnOpenedOne) {
  FakeDriver fake;
  auto library = fake.library();
  {
    auto created = create_adapter(library, kName, "Marrowgate", kGuid);
    ASSERT_TRUE(created);
    ASSERT_TRUE(fake.adapter(std::string(kName)));
  }
  EXPECT_FALSE(fake.adapter(std::string(kName)));

  fake.add_adapter(std::string(kName), 42);
  {
    auto opened = open_adapter(library, kName);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->luid(), 42u);
    EXPECT_TRUE(opened->set_state(true));
    opened->set_logging(AdapterLogging::OnWithPrefix);
    ASSERT_TRUE(opened->set_configuration(adapter_configuration(sample_config())));
    // A handle moved into another closes only once.
    AdapterHandle moved = std::move(*opened);
    // Both `moved` and the emptied `opened` are destroyed at the end of this scope.
    EXPECT_EQ(moved.luid(), 42u);
  }
  const auto kept = fake.adapter(std::string(kName));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->up);
  EXPECT_EQ(kept->logging, abi::kAdapterLogOnWithPrefix);
  ASSERT_TRUE(kept->config);
  // The fake stored what it decoded from the written buffer, so equality covers the whole path
  // through the encoding.
  EXPECT_EQ(*kept->config, adapter_configuration(sample_config()));
  const auto calls = fake.calls();
  // One close for the created adapter and one for the opened one; a close by the moved-from handle
  // would make it 3.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "WireGuardCloseAdapter"), 2);
}

TEST(DriverAdapter, RefusalsGiveTheirTexts) {
  FakeDriver fake;
  auto library = fake.library();
  fake.fail_create(5);
  const auto refused = create_adapter(library, kName, "Marrowgate", kGuid);
  ASSERT_FALSE(refused);
  // The fake leaves 5 in errno and returns a null handle; the code has to be kept in the error
  // beside the text.
  EXPECT_EQ(refused.error().last_error, 5u);
  EXPECT_EQ(refused.error().message(), "Failed to create adapter");

  fake.add_adapter(std::string(kName), 1);
  auto opened = open_adapter(library, kName);
  ASSERT_TRUE(opened);
  // Switched on only after the open, so the handle is a good one and the refusals come from the
  // calls themselves.
  fake.fail_set_configuration();
  fake.fail_set_state();
  const auto set = opened->set_configuration(adapter_configuration(sample_config()));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "WireGuardSetConfiguration failed");
  EXPECT_FALSE(opened->set_state(true));
}

// The library's notice of an adapter that ended reaches every live watch at
// once, each time it comes; its other messages, and watches already
// dropped, do not.
TEST(DriverLibrary, TheNoticeOfAnEndedAdapterReachesTheLiveWatches) {
  FakeDriver fake;
  auto library = fake.library();
  (void)open_adapter(library, "absent");  // registers the logger
  std::atomic<int> first = 0, second = 0;
  auto watch = watch_adapter_ends([&] { ++first; });
  auto dropped = watch_adapter_ends([&] { ++second; });
  // Dropping the returned object ends the watch; its callback must stay silent from here on.
  dropped.reset();
  // Two messages that must not count: the error level with another text, then the right text at
  // the information level. Only both together make a notice.
  fake.emit(abi::kLogError, u"Broken");
  fake.emit(abi::kLogInfo, u"Adapter ended unexpectedly: mg0 (as information)");
  EXPECT_EQ(first.load(), 0);
  fake.emit(abi::kLogError, u"Adapter ended unexpectedly: mg0 (wireguard-go killed by signal 9)");
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
  // A second adapter's end (the rebuilt one's) in the same life.
  fake.emit(abi::kLogError, u"Adapter ended unexpectedly: mg0 (wireguard-go lost its interface)");
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 0);
}

}  // namespace
}  // namespace manager::wireguard
