#pragma once
// A name server for tests: UDP on 127.0.0.1 at a port of the system's
// choosing, answering A queries from a table, on a thread of its own.
//
//   base::net::testing::FakeDns dns;
//   dns.answer("probe.test", {127.0.0.1});
//   dns.nxdomain("gone.test");
//   dns.silent("slow.test");
//   ... resolver at dns.endpoint() ...
//   EXPECT_EQ(dns.queries("probe.test"), 1u);
//
// A name not in the table gets an answer without records (NOERROR, no A).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace base::net::testing {

class FakeDns {
 public:
  FakeDns();
  // Serving at `bind_to` (a namespace's own address and port 53, say).
  explicit FakeDns(const boost::asio::ip::udp::endpoint& bind_to);
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const;

  void answer(const std::string& name, std::vector<boost::asio::ip::address_v4> addresses);
  void nxdomain(const std::string& name);
  // Queries for the name are read and never answered.
  void silent(const std::string& name);

  // Queries received for `name` (any type), and in all.
  std::size_t queries(const std::string& name) const;
  std::size_t total_queries() const;
  // When the first query for `name` arrived; none before it has.
  std::optional<std::chrono::steady_clock::time_point> first_query_at(const std::string& name) const;
  // Blocks until `n` queries for `name` have arrived; false after `limit`.
  bool wait_for_queries(const std::string& name, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::net::testing
