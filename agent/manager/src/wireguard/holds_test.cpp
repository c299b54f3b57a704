#include "manager/src/wireguard/holds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/capture.hpp"
#include "manager/src/data_model/ip_network.hpp"
#include "manager/src/platform/fake/fake_ip_helper.hpp"

namespace manager::wireguard {
namespace holds_test {

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }
IpNetwork net(const char* text) { return boost::asio::ip::make_network_v4(text); }

TEST(HostOf, TakesTheHostOfEveryFormTheConfigurationGivesTheServiceIn) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"api.marrowgate.net", "api.marrowgate.net"},
      {"127.0.0.1:8443", "127.0.0.1"},
      {"https://telemetry.example/v1/events?x=1", "telemetry.example"},
      {"wss://user@api.example:443/ws/agents/", "api.example"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"https://[2001:db8::2]/path", "2001:db8::2"},
      {"https://api%2Eexample/", "api.example"},
      {"", std::nullopt},
      {"https:///path", std::nullopt},
      // Malformed: nothing to look up.
      {"[2001:db8::1:443", std::nullopt},
      {"https://exa mple/", std::nullopt},
      {"api.example:443:1", std::nullopt},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(host_of(text), host) << text;
}

// The route the kernel would take without the holds, narrowed to the host:
// the most specific of another interface, the lowest metric among equals;
// never a refusing route, the tunnel's own, or an earlier exemption.
TEST(ExemptionRoute, FollowsTheLansRouteForAHostInsideTheHeldNetworksOnly) {
  const platform::RouteEntry lan_default{ip("0.0.0.0"), 0, ip("192.0.2.2"), 4u, 4u, 100u};
  const platform::RouteEntry lan_better{ip("0.0.0.0"), 0, ip("192.0.2.3"), 4u, 4u, 50u};
  const platform::RouteEntry wifi_specific{ip("203.0.113.0"), 24, ip("198.51.100.1"), 5u, 5u, 600u};
  const platform::RouteEntry tunnel_half{ip("128.0.0.0"), 1, ip("0.0.0.0"), 9u, 9u, 5u};
  const platform::RouteEntry refusing{ip("203.0.113.0"), 25, ip("0.0.0.0"), 0u, 0u, 6u, true};
  const platform::RouteEntry earlier{ip("203.0.113.9"), 32, ip("192.0.2.9"), 4u, 4u, kExemptionRouteMetric};
  const std::vector<platform::RouteEntry> table = {lan_default, lan_better, wifi_specific, tunnel_half, refusing,
                                                   earlier};
  const std::vector<IpNetwork> full = {net("0.0.0.0/1"), net("128.0.0.0/1")};
  const std::vector<platform::Luid> tunnels = {9};

  const auto via = [&](const std::vector<IpNetwork>& held, const char* address) -> std::optional<std::string> {
    const auto route = exemption_route(table, held, tunnels, ip(address));
    if (!route) return std::nullopt;
    EXPECT_EQ(route->metric, kExemptionRouteMetric);
    return route->destination.to_string() + "/" + std::to_string(route->prefix_length) + " via " +
           route->gateway->to_string() + " if " + std::to_string(*route->interface_luid);
  };
  EXPECT_EQ(via(full, "198.51.100.7"), "198.51.100.7/32 via 192.0.2.3 if 4");
  EXPECT_EQ(via(full, "203.0.113.9"), "203.0.113.9/32 via 198.51.100.1 if 5");
  EXPECT_EQ(via({net("203.0.113.0/28")}, "203.0.113.9"), "203.0.113.9/32 via 198.51.100.1 if 5");
  EXPECT_EQ(via({net("203.0.113.0/28")}, "203.0.113.20"), std::nullopt) << "not held: nothing to exempt";
  EXPECT_EQ(exemption_route({tunnel_half, refusing}, full, tunnels, ip("203.0.113.9")), std::nullopt)
      << "no route of the LAN: nothing to exempt";
  EXPECT_EQ(via(full, "2001:db8::1"), std::nullopt) << "the family is not held";
}

// The holds over an in-memory IP Helper whose LAN leaves by 198.51.100.1,
// the jobs run on the blocking pool one at a time as the tunnel runs them.
class HoldsTest : public ::testing::Test {
 public:
  static constexpr std::uint32_t kMark = 0x4d47;
  static constexpr std::uint32_t kTable = 77;
  base::log::LogCapture log_;
  base::async::ManualClock clock_;
  platform::testing::FakeIpHelper ip_;
  std::mutex resolver_mutex_;
  std::condition_variable resolver_changed_;
  std::map<std::string, std::vector<IpAddress>> resolver_;
  // What stood when each name was looked up.
  std::vector<std::vector<std::string>> exempted_at_lookup_;
  bool resolver_stalled_ = false;
  std::vector<IpAddress> name_servers_ = {ip("198.51.100.9")};
  std::atomic<int> path_notices_{0};
  // The rules' owner, as the tunnel factory is the agent's.
  OwnTableRules own_tables_;
  // Ended before what its blocking pool's look-ups use.
  base::async::Runtime runtime_{base::async::RuntimeOptions{.worker_threads = 1}};
  std::optional<Holds> holds_;

  HoldsTest() {
    ip_.set_routes({platform::RouteEntry{ip("0.0.0.0"), 0, ip("198.51.100.1"), 4u, 4u, 0u}});
    holds_.emplace(HoldsParts{
        .index = 0,
        .clock = clock_,
        .own_tables = own_tables_,
        .run_ip_job = [this](IpJob job) { return run_job(std::move(job)); },
        .resolve_host = [this](std::string host) { return resolve(std::move(host)); },
        .name_servers = [this] { return name_servers_; },
        .socket_mark = kMark,
        .exemption_table = kTable,
        .path_changed = [this] { ++path_notices_; }});
  }
  ~HoldsTest() override { stall_resolver(false); }

  // A name server that may be stalled: the look-up waits on the blocking
  // pool until it answers.
  base::async::Awaitable<std::vector<IpAddress>> resolve(std::string host) {
    co_return co_await base::async::spawn_blocking([this, host] {
      std::unique_lock lock(resolver_mutex_);
      exempted_at_lookup_.push_back(exempted());
      resolver_changed_.notify_all();
      resolver_changed_.wait(lock, [&] { return !resolver_stalled_; });
      const auto found = resolver_.find(host);
      return found == resolver_.end() ? std::vector<IpAddress>{} : found->second;
    });
  }
  base::async::Awaitable<void> run_job(IpJob job) {
    co_await base::async::spawn_blocking([this, &job] { job(ip_); });
  }
  void run(base::async::Awaitable<void> work) { runtime_.block_on(std::move(work)); }
  void stall_resolver(bool stalled) {
    std::lock_guard lock(resolver_mutex_);
    resolver_stalled_ = stalled;
    resolver_changed_.notify_all();
  }
  std::vector<std::string> refused() const {
    std::vector<std::string> out;
    for (const auto& r : ip_.reject_routes()) out.push_back(fmt::format("{}/{}", r.destination.to_string(), r.prefix_length));
    std::sort(out.begin(), out.end());
    return out;
  }
  // As "address", with " (own)" for one only the agent's own sockets reach:
  // in the agent's table, behind the rule for their mark.
  std::vector<std::string> exempted() const {
    std::vector<std::string> out;
    for (const auto& r : ip_.routes()) {
      if (r.metric == kExemptionRouteMetric) out.push_back(r.destination.to_string());
    }
    const bool ruled = ip_.mark_rules() == std::vector{std::pair{kMark, kTable}};
    for (const auto& r : ip_.table_routes(kTable)) out.push_back(r.destination.to_string() + (ruled ? " (own)" : " (no rule)"));
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
    std::vector<std::string> out;
    for (const auto& n : networks) out.push_back(data_model::network_text(n));
    std::sort(out.begin(), out.end());
    return out;
  }
  void hold(std::vector<IpNetwork> networks, bool carried) { run(holds_->hold(std::move(networks), carried)); }
  void take(std::vector<std::string> hosts) {
    run(holds_->take_exemptions(OwnHosts{.endpoint = ip("203.0.113.7"), .hosts = std::move(hosts)}, {9}, false));
  }
};

// Each hold puts every wanted network's refusing route back (another
// program may have deleted one) and releases what is no longer wanted; the
// exemptions stay while the networks are held in place of the adapter's,
// go once the adapter carries them (which is told as a change of the
// agent's way out), and go with the release, after which nothing is seen
// held.
TEST_F(HoldsTest, HoldsFollowTheWantedNetworksAndTheExemptionsGoWhenCarriedOrReleased) {
  const IpNetwork low = net("0.0.0.0/1"), high = net("128.0.0.0/1"), probe = net("192.0.2.1/32");
  hold({low, high}, true);
  EXPECT_EQ(refused(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(texts(holds_->held()), refused());
  // Another program deletes one.
  ASSERT_TRUE(platform::delete_reject_route(ip_, low).has_value());
  ASSERT_EQ(refused(), std::vector<std::string>{"128.0.0.0/1"});
  hold({low, probe}, false);
  EXPECT_EQ(refused(), (std::vector<std::string>{"0.0.0.0/1", "192.0.2.1/32"}));
  EXPECT_EQ(texts(holds_->held()), refused());

  take({"203.0.113.20"});
  EXPECT_EQ(exempted(), std::vector<std::string>{}) << "outside the held networks: nothing to exempt";
  hold({low, high}, false);
  take({"203.0.113.20", "198.51.100.77"});
  const std::vector<std::string> exempt = {"198.51.100.77 (own)", "203.0.113.20 (own)", "203.0.113.7 (own)"};
  EXPECT_EQ(exempted(), exempt);
  hold({low, high}, false);
  EXPECT_EQ(exempted(), exempt) << "held in place of the adapter's routes: the exemptions stay";
  EXPECT_EQ(path_notices_, 0) << "no exemption withdrawn yet";
  hold({low, high}, true);
  EXPECT_EQ(exempted(), std::vector<std::string>{});
  EXPECT_EQ(path_notices_, 1) << "connections made past the holds are told their way is gone";
  EXPECT_EQ(refused(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));

  take({"203.0.113.20"});
  ASSERT_FALSE(exempted().empty());
  run(holds_->release());
  EXPECT_EQ(refused(), std::vector<std::string>{});
  EXPECT_EQ(exempted(), std::vector<std::string>{});
  EXPECT_TRUE(ip_.mark_rules().empty());
  EXPECT_EQ(texts(holds_->held()), std::vector<std::string>{}) << "the route monitor would still see holds";
}

// A second tunnel's holds beside the first's, over the same system: the
// rule for the agent's own table stands while either has an exemption
// behind it, and goes with the last.
TEST_F(HoldsTest, TwoTunnelsHoldsKeepTheRuleWhileEitherHasAnExemptionBehindIt) {
  Holds other(HoldsParts{.index = 1,
                         .clock = clock_,
                         .own_tables = own_tables_,
                         .run_ip_job = [this](IpJob job) { return run_job(std::move(job)); },
                         .socket_mark = kMark,
                         .exemption_table = kTable});
  hold({net("0.0.0.0/1"), net("128.0.0.0/1")}, false);
  take({});
  ASSERT_EQ(exempted(), std::vector<std::string>{"203.0.113.7 (own)"});
  run(other.hold({net("198.51.100.0/24")}, false));
  run(other.take_exemptions(OwnHosts{.endpoint = ip("198.51.100.80"), .hosts = {}}, {9}, false));
  ASSERT_EQ(exempted(), (std::vector<std::string>{"198.51.100.80 (own)", "203.0.113.7 (own)"}));
  run(other.release());
  EXPECT_EQ(exempted(), std::vector<std::string>{"203.0.113.7 (own)"}) << "the other's release took the rule";
  run(holds_->release());
  EXPECT_TRUE(ip_.mark_rules().empty());
}

// A host given by name: the name servers are exempted before it is looked
// up (the agent's own look-up goes through them), for the agent's own
// sockets only, as its other hosts are; the addresses found before stay
// meanwhile, so that nothing is withdrawn needlessly; a look-up that does
// not answer within its bound leaves the addresses found before, and one
// that finds another address moves the exemption to it.
TEST_F(HoldsTest, NamesAreLookedUpPastTheHoldsAndASlowLookUpKeepsTheAddressesFoundBefore) {
  hold({net("0.0.0.0/1"), net("128.0.0.0/1")}, false);
  {
    std::lock_guard lock(resolver_mutex_);
    resolver_["api.example"] = {ip("203.0.113.20")};
  }
  take({"api.example"});
  const std::vector<std::string> found = {"198.51.100.9 (own)", "203.0.113.20 (own)", "203.0.113.7 (own)"};
  EXPECT_EQ(exempted(), found);
  ASSERT_EQ(exempted_at_lookup_.size(), 1u);
  EXPECT_EQ(exempted_at_lookup_[0], (std::vector<std::string>{"198.51.100.9 (own)", "203.0.113.7 (own)"}));
  take({"api.example"});
  ASSERT_EQ(exempted_at_lookup_.size(), 2u);
  EXPECT_EQ(exempted_at_lookup_[1], found) << "the address found before stays while the name is looked up again";
  EXPECT_EQ(path_notices_, 0) << "no exemption withdrawn";

  // The resolver hangs: the exemptions stay as found before.
  stall_resolver(true);
  {
    std::lock_guard lock(resolver_mutex_);
    resolver_["api.example"] = {ip("203.0.113.21")};
  }
  auto taking = base::async::spawn(runtime_.executor(), "take",
                                   holds_->take_exemptions(OwnHosts{.endpoint = ip("203.0.113.7"), .hosts = {"api.example"}}, {9}, false));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(2));
  EXPECT_TRUE(runtime_.block_on(taking.join()).has_value());
  EXPECT_EQ(exempted(), found);

  // Once it has answered, a call follows the new address.
  stall_resolver(false);
  const std::vector<std::string> moved = {"198.51.100.9 (own)", "203.0.113.21 (own)", "203.0.113.7 (own)"};
  EXPECT_TRUE(base::async::testing::eventually([&] {
    take({"api.example"});
    return exempted() == moved;
  })) << ::testing::PrintToString(exempted());
}

// A name server on this machine (a stub on loopback) or at one of its own
// addresses never leaves by the LAN: it gets no exemption, whatever the
// LAN's default route says. While the exemptions are taken the agent's
// look-ups know the networks held (and ask past a stub); not once the
// adapter carries the networks again, nor after the release.
TEST_F(HoldsTest, NoAddressOfThisMachineIsExemptedAndTheLookUpsKnowWhileTheNetworksAreHeld) {
  ip_.add_interface(4, platform::Guid{});
  ASSERT_EQ(ip_.create_unicast_address(4, ip("198.51.100.20"), 24), 0u);
  std::vector<bool> held_when_asked;
  name_servers_ = {ip("127.0.0.53"), ip("198.51.100.20"), ip("198.51.100.9")};
  holds_.reset();
  holds_.emplace(HoldsParts{.index = 0,
                            .clock = clock_,
                            .own_tables = own_tables_,
                            .run_ip_job = [this](IpJob job) { return run_job(std::move(job)); },
                            .resolve_host = [this](std::string host) { return resolve(std::move(host)); },
                            .name_servers =
                                [this, &held_when_asked] {
                                  held_when_asked.push_back(base::net::networks_held());
                                  return name_servers_;
                                },
                            .socket_mark = kMark,
                            .exemption_table = kTable});
  hold({net("0.0.0.0/1"), net("128.0.0.0/1")}, false);
  EXPECT_FALSE(base::net::networks_held());
  take({"api.example"});
  EXPECT_EQ(exempted(), (std::vector<std::string>{"198.51.100.9 (own)", "203.0.113.7 (own)"}));
  EXPECT_EQ(held_when_asked, std::vector<bool>{true});
  EXPECT_TRUE(base::net::networks_held());
  hold({net("0.0.0.0/1"), net("128.0.0.0/1")}, true);
  EXPECT_FALSE(base::net::networks_held()) << "carried";
  take({"api.example"});
  EXPECT_TRUE(base::net::networks_held());
  run(holds_->release());
  EXPECT_FALSE(base::net::networks_held()) << "released";
}

// A name the agent found before the networks were held, whose look-up
// fails now (a silent name server): exempted at what was found last.
TEST_F(HoldsTest, ANameFoundBeforeTheHoldIsExemptedAtItsLastAddressesWhileItsLookUpFails) {
  base::net::remember_found("earlier.example", {ip("203.0.113.30")});
  hold({net("0.0.0.0/1"), net("128.0.0.0/1")}, false);
  take({"earlier.example"});
  EXPECT_EQ(exempted(), (std::vector<std::string>{"198.51.100.9 (own)", "203.0.113.30 (own)", "203.0.113.7 (own)"}));
}

}  // namespace holds_test
}  // namespace manager::wireguard
