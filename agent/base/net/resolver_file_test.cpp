// The resolver file read as the system's resolver reads it.

#include "base/net/resolver_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

std::vector<std::string> texts_of(const std::vector<NameServer>& servers) {
  std::vector<std::string> out;
  for (const auto& server : servers) out.push_back(server.text());
  return out;
}

TEST(ResolverFile, NameServersInOrderAtMostThreeWithTheirZones) {
  const auto file = read_resolver_file(
      "# a comment\n"
      "search example.test\n"
      "nameserver 192.0.2.53\n"
      "nameserver   fe80::53%lo  # the router\n"
      "nameserver not-an-address\n"
      "nameserver 2001:db8::53\n"
      "nameserver 192.0.2.54\n");
  EXPECT_EQ(texts_of(file.servers), (std::vector<std::string>{"192.0.2.53", "fe80::53%lo", "2001:db8::53"}));
  // The zone's interface gives the address its scope.
  ASSERT_TRUE(file.servers[1].address.is_v6());
  // Interface indexes start at 1, so a scope of 0 would mean that `lo` was never looked up.
  EXPECT_NE(file.servers[1].address.to_v6().scope_id(), 0u);
  EXPECT_EQ(file.servers[0].address, make_address("192.0.2.53"));
}

TEST(ResolverFile, AZoneNamingNoInterfaceIsKeptForItsName) {
  const auto file = read_resolver_file("nameserver fe80::53%mgnosuch\nnameserver fe80::54%7\n");
  EXPECT_EQ(texts_of(file.servers), (std::vector<std::string>{"fe80::53%mgnosuch", "fe80::54%7"}));
  // An unknown name leaves the scope at 0 and survives in the text alone, while a numeric zone
  // such as 7 is itself the scope.
  EXPECT_EQ(file.servers[0].address.to_v6().scope_id(), 0u);
  EXPECT_EQ(file.servers[1].address.to_v6().scope_id(), 7u);
}

TEST(ResolverFile, TimeOutAndAttemptsAsTheSystemsResolverBoundsThem) {
  // Values out of range are brought to the nearest bound (90 to 30s, 9 to 5, 0 to 1), while ones
  // that do not parse (`x`, `-1`) leave the defaults of 5s and 2. In the last row `env` wins over
  // the file: 4s, not 3s.
  struct Case {
    std::string text;
    std::optional<std::string> env;
    std::chrono::seconds timeout;
    int attempts;
  } cases[] = {
      {"", std::nullopt, 5s, 2},
      {"options timeout:1 attempts:3\n", std::nullopt, 1s, 3},
      {"options rotate timeout:2\noptions attempts:4 ndots:2\n", std::nullopt, 2s, 4},
      {"options timeout:90 attempts:9\n", std::nullopt, 30s, 5},
      {"options timeout:0 attempts:0\n", std::nullopt, 1s, 1},
      {"options timeout:x attempts:-1\n", std::nullopt, 5s, 2},
      {"options timeout:3\n", "attempts:1 timeout:4", 4s, 1},
  };
  for (const auto& c : cases) {
    const auto file = c.env ? read_resolver_file(c.text, *c.env) : read_resolver_file(c.text);
    EXPECT_EQ(file.timeout, c.timeout) << c.text;
    EXPECT_EQ(file.attempts, c.attempts) << c.text;
  }
}

}  // namespace
}  // namespace base::net
