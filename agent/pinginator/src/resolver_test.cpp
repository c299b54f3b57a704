/*
 * Runs the look-up against a fake DNS server under a manual clock. The server's scripted answers
 * decide the outcome and its query counts show how many tries were made, while the clock lets the
 * timeouts pass without real waiting. One test takes a name from this machine's hosts file to show
 * that the file is not consulted.
 */
#include "pinginator/src/resolver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/net/testing/fake_dns.hpp"

namespace pinginator {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using Addresses = std::vector<boost::asio::ip::address_v4>;
using Outcome = base::Result<Addresses, ResolveError>;

// Builds the expected outcome of a failed look-up, for comparison as a whole.
Outcome failed(ResolveError::Kind kind, std::string text) {
  return std::unexpected(ResolveError{.kind = kind, .text = std::move(text)});
}

// The server and the clock are declared before `runtime_`, so they are destroyed after it and
// outlast the tasks that use them.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverOptions options() const { return {.server = dns_.endpoint(), .per_try = 5s, .tries = 2}; }

  base::Result<Addresses, ResolveError> resolve(const std::string& name) {
    return runtime_.block_on(resolve_ipv4(clock_, options(), name));
  }

  base::net::testing::FakeDns dns_;
  base::async::ManualClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(ResolverTest, AnswersAndNegativeAnswers) {
  dns_.answer("probe.test", {make_address_v4("192.0.2.10"), make_address_v4("192.0.2.11")});
  dns_.nxdomain("gone.test");
  // An empty list stands for a name that exists but has no A records.
  dns_.answer("v6only.test", {});

  EXPECT_EQ(resolve("probe.test"), (Addresses{make_address_v4("192.0.2.10"), make_address_v4("192.0.2.11")}));
  // A negative answer ends the look-up at once: one query, no second try.
  EXPECT_EQ(resolve("gone.test"), failed(ResolveError::Kind::NotFound, "Domain name not found"));
  EXPECT_EQ(dns_.queries("gone.test"), 1u);
  // A name without A records fails too.
  EXPECT_FALSE(resolve("v6only.test"));
  // One query shows that this failure, too, is not retried.
  EXPECT_EQ(dns_.queries("v6only.test"), 1u);
}

TEST_F(ResolverTest, Ipv4LiteralIsItsOwnAnswerWithoutAQuery) {
  EXPECT_EQ(resolve("192.0.2.1"), Addresses{make_address_v4("192.0.2.1")});
  EXPECT_EQ(dns_.total_queries(), 0u);
}

// A name of this machine's hosts file other than the loopback names, which
// the resolver library treats as special.
std::optional<std::string> name_from_hosts_file() {
  // If the file cannot be opened, `getline` fails at once and the result is empty.
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    // Without a '#', `find` gives `npos` and `substr` keeps the whole line.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    // The first field is the address and the rest are names. A blank line yields neither, so the
    // inner loop does not run.
    fields >> address;
    while (fields >> name) {
      // `rfind` with position 0 matches only at the start, so this tests for the prefix "ip6-".
      if (name.find("localhost") == std::string::npos && name.rfind("ip6-", 0) != 0) return name;
    }
  }
  return std::nullopt;
}

TEST_F(ResolverTest, TheServerIsAskedWhatTheHostsFileKnows) {
  const auto name = name_from_hosts_file();
  if (!name) GTEST_SKIP() << "no name in /etc/hosts besides the loopback names";
  // The fake server gives its own address for the name; getting that one back, with one query
  // counted, proves where the answer came from.
  dns_.answer(*name, {make_address_v4("192.0.2.99")});
  EXPECT_EQ(resolve(*name), Addresses{make_address_v4("192.0.2.99")});
  EXPECT_EQ(dns_.queries(*name), 1u);
}

TEST_F(ResolverTest, SilentServerIsTriedTwiceOnTheClock) {
  dns_.silent("slow.test");
  auto task = base::async::spawn(runtime_.executor(), "resolve", resolve_ipv4(clock_, options(), "slow.test"));
  // Each advance waits until the look-up sleeps on the clock. The first 5 s end try one, the
  // second sleeper is try two, and the next 5 s end the look-up.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(5s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_FALSE(task.is_finished());
  clock_.advance(5s);
  auto result = runtime_.block_on(task.join());
  // The outer result only says that the task finished; the look-up's own failure is inside it.
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, failed(ResolveError::Kind::TimedOut, "Timeout while contacting DNS servers"));
  EXPECT_TRUE(dns_.wait_for_queries("slow.test", 2));
}

TEST_F(ResolverTest, AbandonedLookUpLeavesNothingBehind) {
  dns_.silent("slow.test");
  auto task = base::async::spawn(runtime_.executor(), "resolve", resolve_ipv4(clock_, options(), "slow.test"));
  // Makes sure the abort hits the look-up in the middle of a try.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  task.abort();
  EXPECT_FALSE(runtime_.block_on(task.join()));
  // The aborted try must have withdrawn its timer from the clock.
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace pinginator
