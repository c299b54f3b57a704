// The agent's own look-ups in a private network whose resolver file, hosts
// file and name servers are the test's: what they find, that each look-up
// reads the system's configuration again, and that their sockets carry the
// agent's mark (a firewall rule refuses the name servers to any other).

#include "base/net/resolver.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe/enum_to_string.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/net/socket_mark.hpp"
#include "base/net/testing/fake_dns.hpp"
#include "support/netns.hpp"

namespace base::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using tests::support::sh;

constexpr std::uint32_t kMark = 0x4d470077;
constexpr const char* kFirstServer = "192.0.2.53";
constexpr const char* kSecondServer = "192.0.2.54";

// A look-up's outcome as text: its addresses sorted, the kind of its error,
// or "unanswered".
std::string text_of(const std::optional<Result<Addresses, ResolveError>>& found) {
  if (!found) return "unanswered";
  if (!*found) return std::string("error ") + boost::describe::enum_to_string(found->error().kind, "?");
  std::vector<std::string> texts;
  for (const auto& address : **found) texts.push_back(address.to_string());
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : " ") + text;
  return out;
}

// A file of the test's own over a system file, for this mount namespace
// only; rewritten in place, so that the mount keeps showing it.
class BoundFile {
 public:
  BoundFile(const std::filesystem::path& dir, const char* target, const std::string& text)
      : source_(dir / std::filesystem::path(target).filename()) {
    write(text);
    bound_ = ::mount(source_.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
    if (!bound_) ADD_FAILURE() << "bind over " << target << ": " << std::strerror(errno);
  }
  void write(const std::string& text) const { std::ofstream(source_, std::ios::trunc) << text; }

 private:
  std::filesystem::path source_;
  bool bound_ = false;
};

class ResolverInNamespace : public ::testing::Test {
 protected:
  // The network, its files and servers, then the runtime, whose threads
  // (where the look-ups read the files and open their sockets) share them.
  void enter() {
    entered_ = tests::support::PrivateNetwork::enter();
    if (const auto* why = std::get_if<std::string>(&entered_)) {
      skipped_ = *why;
      return;
    }
    for (const char* address : {kFirstServer, kSecondServer}) {
      sh({"ip", "address", "add", std::string(address) + "/32", "dev", "lo"});
    }
    dir_ = std::filesystem::temp_directory_path() / ("resolver-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    resolv_conf_.emplace(dir_, "/etc/resolv.conf",
                         std::string("nameserver ") + kFirstServer + "\noptions timeout:1 attempts:1\n");
    hosts_.emplace(dir_, "/etc/hosts", "127.0.0.1 localhost\n");
    first_ = std::make_unique<testing::FakeDns>(boost::asio::ip::udp::endpoint(make_address(kFirstServer), 53));
    second_ = std::make_unique<testing::FakeDns>(boost::asio::ip::udp::endpoint(make_address(kSecondServer), 53));
    runtime_ = std::make_unique<async::Runtime>(async::RuntimeOptions{.worker_threads = 2});
  }
  void TearDown() override {
    set_own_socket_mark(0);
    runtime_.reset();
    first_.reset();
    second_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A look-up that a fault leaves unanswered still ends the test.
  std::optional<Result<Addresses, ResolveError>> outcome_of(const std::string& name) {
    auto found = runtime_->block_on(async::timeout(clock_, 30s, resolve_host(name)));
    if (!found) return std::nullopt;
    return std::move(*found);
  }
  std::string resolve(const std::string& name) { return text_of(outcome_of(name)); }

  std::variant<std::unique_ptr<tests::support::PrivateNetwork>, std::string> entered_ = std::string();
  std::string skipped_;
  std::filesystem::path dir_;
  std::optional<BoundFile> resolv_conf_;
  std::optional<BoundFile> hosts_;
  std::unique_ptr<testing::FakeDns> first_;
  std::unique_ptr<testing::FakeDns> second_;
  async::SystemClock clock_;
  std::unique_ptr<async::Runtime> runtime_;
};

#define MG_ENTER_OR_SKIP()                                                   \
  enter();                                                                   \
  if (!skipped_.empty()) GTEST_SKIP() << "needs a private network namespace: " << skipped_

// The hosts file first, then the resolver file's name server, each read
// anew at every look-up: a changed file counts at the next one; both
// families; a literal address asks nobody.
TEST_F(ResolverInNamespace, FollowsTheSystemsFilesAsTheyAreAtEachLookUp) {
  MG_ENTER_OR_SKIP();
  first_->answer("service.example.test", {make_address_v4("203.0.113.90")});
  second_->answer("service.example.test", {make_address_v4("203.0.113.91")});
  first_->nxdomain("gone.example.test");

  EXPECT_EQ(resolve("service.example.test"), "203.0.113.90");
  EXPECT_EQ(resolve("gone.example.test"), "error NotFound");
  const std::size_t asked_first = first_->total_queries();
  resolv_conf_->write(std::string("nameserver ") + kSecondServer + "\noptions timeout:1 attempts:1\n");
  EXPECT_EQ(resolve("service.example.test"), "203.0.113.91");
  EXPECT_EQ(first_->total_queries(), asked_first) << "asked as the resolver file was before";

  hosts_->write("127.0.0.1 localhost\n192.0.2.77 service.example.test\n2001:db8::77 service.example.test\n");
  const std::size_t asked_second = second_->total_queries();
  EXPECT_EQ(resolve("service.example.test"), "192.0.2.77 2001:db8::77");
  EXPECT_EQ(resolve("203.0.113.5"), "203.0.113.5");
  EXPECT_EQ(resolve("2001:db8::5"), "2001:db8::5");
  EXPECT_EQ(second_->total_queries(), asked_second) << "the hosts file and literals ask no server";
}

// The name servers refuse every datagram that does not carry the agent's
// mark: the agent's look-ups still get through, by the system's
// configuration and at a server of their caller's.
TEST_F(ResolverInNamespace, TheLookUpsSocketsCarryTheAgentsMark) {
  MG_ENTER_OR_SKIP();
  tests::support::refuse_unmarked_name_lookups(kMark);
  set_own_socket_mark(kMark);
  first_->answer("service.example.test", {make_address_v4("203.0.113.90")});

  EXPECT_EQ(resolve("service.example.test"), "203.0.113.90");
  auto at_server = runtime_->block_on(
      [](async::ClockRef clock) -> async::Awaitable<std::optional<Result<Addresses, ResolveError>>> {
        auto lookups = Lookups::open(co_await async::current_executor(),
                                     {.server = boost::asio::ip::udp::endpoint(make_address(kFirstServer), 53)});
        if (!lookups) co_return Result<Addresses, ResolveError>(std::unexpected(lookups.error()));
        auto found = co_await async::timeout(clock, 30s, lookups->ask("service.example.test", Lookups::Family::Ipv4));
        if (!found) co_return std::nullopt;
        co_return std::move(*found);
      }(clock_));
  EXPECT_EQ(text_of(at_server), "203.0.113.90");
}

// A look-up given up while its server is silent ends with its task, and its
// resolver is gone: the server's late answer finds nobody.
TEST_F(ResolverInNamespace, ALookUpGivenUpEndsAtOnce) {
  MG_ENTER_OR_SKIP();
  resolv_conf_->write(std::string("nameserver ") + kFirstServer + "\noptions timeout:30 attempts:1\n");
  first_->silent("slow.example.test");
  auto task = async::spawn(runtime_->executor(), "resolve", resolve_host("slow.example.test"));
  ASSERT_TRUE(first_->wait_for_queries("slow.example.test", 1));
  task.abort();
  EXPECT_FALSE(runtime_->block_on(task.join()));
}

// A silent first server is given up after the file's time-out and the
// second asked: the look-up ends with the second's answer.
TEST_F(ResolverInNamespace, ASilentServerIsPassedOverForTheNext) {
  MG_ENTER_OR_SKIP();
  resolv_conf_->write(std::string("nameserver ") + kFirstServer + "\nnameserver " + kSecondServer +
                      "\noptions timeout:1 attempts:2\n");
  first_->silent("service.example.test");
  second_->answer("service.example.test", {make_address_v4("203.0.113.91")});

  EXPECT_EQ(resolve("service.example.test"), "203.0.113.91");
  const auto first_asked = first_->first_query_at("service.example.test");
  const auto second_asked = second_->first_query_at("service.example.test");
  ASSERT_TRUE(first_asked && second_asked);
  EXPECT_LT(*first_asked, *second_asked) << "the file's order";
}

// One silent server, asked as often as the file says, then a time-out that
// names it.
TEST_F(ResolverInNamespace, AnUnansweredLookUpEndsAfterTheFilesAttempts) {
  MG_ENTER_OR_SKIP();
  resolv_conf_->write(std::string("nameserver ") + kFirstServer + "\noptions timeout:1 attempts:3\n");
  first_->silent("slow.example.test");

  const auto outcome = outcome_of("slow.example.test");
  EXPECT_EQ(text_of(outcome), "error TimedOut");
  if (outcome && !*outcome) EXPECT_THAT(outcome->error().message(), ::testing::HasSubstr(kFirstServer));
  // Each try asks for both families.
  ASSERT_TRUE(first_->wait_for_queries("slow.example.test", 6));
  EXPECT_EQ(first_->queries("slow.example.test"), 6u) << "three tries";
}

// A link-local name server, the only one, across a link to another network:
// asked by the interface its zone names; a zone that names no interface
// fails with the server's name.
TEST_F(ResolverInNamespace, ALinkLocalServerIsAskedByItsZone) {
  MG_ENTER_OR_SKIP();
  sh({"ip", "netns", "add", "mgdnsside"});
  sh({"ip", "link", "add", "mgdns0", "type", "veth", "peer", "name", "mgdns1"});
  sh({"ip", "link", "set", "mgdns1", "netns", "mgdnsside"});
  sh({"ip", "link", "set", "mgdns0", "addrgenmode", "none"});
  sh({"ip", "-6", "address", "add", "fe80::a/64", "dev", "mgdns0", "nodad"});
  sh({"ip", "link", "set", "mgdns0", "up"});
  std::unique_ptr<testing::FakeDns> link_local;
  tests::support::in_named_network("mgdnsside", [&] {
    sh({"ip", "link", "set", "mgdns1", "addrgenmode", "none"});
    sh({"ip", "-6", "address", "add", "fe80::53/64", "dev", "mgdns1", "nodad"});
    sh({"ip", "link", "set", "mgdns1", "up"});
    link_local = std::make_unique<testing::FakeDns>(
        boost::asio::ip::udp::endpoint(make_address("fe80::53%mgdns1"), 53));
  });
  link_local->answer("service.example.test", {make_address_v4("203.0.113.92")});

  resolv_conf_->write("nameserver fe80::53%mgdns0\noptions timeout:1 attempts:1\n");
  EXPECT_EQ(resolve("service.example.test"), "203.0.113.92");

  resolv_conf_->write("nameserver fe80::53%mgnone\noptions timeout:1 attempts:1\n");
  const auto outcome = outcome_of("service.example.test");
  ASSERT_TRUE(outcome && !*outcome) << text_of(outcome);
  EXPECT_THAT(outcome->error().message(), ::testing::HasSubstr("fe80::53%mgnone"));
  link_local.reset();
}

// While networks are held: a stub resolver on this machine is passed for
// the servers its own file names, asked on the agent's own sockets; a name
// no server answers is found at its last addresses, and a server that
// answers again gives the new ones at once. Nothing of it once released.
TEST_F(ResolverInNamespace, WhileHeldTheStubsServersAreAskedAndTheLastAnswerServesWhenNoneAnswers) {
  MG_ENTER_OR_SKIP();
  testing::FakeDns stub(boost::asio::ip::udp::endpoint(make_address("127.0.0.53"), 53));
  stub.answer("service.example.test", {make_address_v4("203.0.113.50")});
  first_->answer("service.example.test", {make_address_v4("203.0.113.90")});
  const auto stub_file = dir_ / "stub-resolv.conf";
  std::ofstream(stub_file) << "nameserver " << kFirstServer << "\n";
  set_stub_servers_file(stub_file.string());
  const struct Restore {
    ~Restore() { set_stub_servers_file("/run/systemd/resolve/resolv.conf"); }
  } restore;
  resolv_conf_->write("nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
  const auto asked = [] {
    std::string out;
    for (const auto& server : name_servers_asked()) out += (out.empty() ? "" : " ") + server.text();
    return out;
  };

  EXPECT_EQ(resolve("service.example.test"), "203.0.113.50") << "the stub, while nothing is held";
  EXPECT_EQ(asked(), "127.0.0.53");
  {
    const HeldNetworks held;
    EXPECT_EQ(asked(), kFirstServer);
    const std::size_t stub_asked = stub.total_queries();
    EXPECT_EQ(resolve("service.example.test"), "203.0.113.90");
    EXPECT_EQ(stub.total_queries(), stub_asked) << "the stub was asked while held";

    first_->silent("service.example.test");
    EXPECT_EQ(resolve("service.example.test"), "203.0.113.90") << "the last answer";
    first_->silent("never.example.test");
    EXPECT_EQ(resolve("never.example.test"), "error TimedOut") << "a name never found before";
    first_->answer("service.example.test", {make_address_v4("203.0.113.91")});
    EXPECT_EQ(resolve("service.example.test"), "203.0.113.91") << "the new answer";
  }
  stub.silent("service.example.test");
  EXPECT_EQ(resolve("service.example.test"), "error TimedOut") << "nothing held";
}

}  // namespace
}  // namespace base::net
