#pragma once
// An echo client for tests: each sequence number is answered after a given
// round-trip time or not at all, without any network.
//
//   auto echoes = std::make_shared<FakeEchoLog>();
//   echoes->replies = {{0, 10900us}, {2, 11000us}};   // others: no reply
//   PingOptions options{.clock = clock, .open_client = fake_echo_opener(echoes), .random = random};

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pinginator/src/icmp.hpp"

namespace pinginator::testing {

struct FakeEchoLog {
  struct Request {
    boost::asio::ip::address target;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::size_t payload_size = 0;
    base::async::Clock::Duration wait{};
  };

  // Sequence number -> round-trip time; absent ones go unanswered.
  std::map<std::uint16_t, std::chrono::nanoseconds> replies;
  // When set, opening fails with this error.
  std::optional<base::Error> open_error;
  // An unanswered request waits out its time on the clock (the probes'
  // timing on a manual clock); otherwise it fails at once.
  bool wait_out_timeouts = false;

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex);
    return requests_;
  }
  int opened() const {
    std::lock_guard lock(mutex);
    return opened_;
  }
  int closed() const {
    std::lock_guard lock(mutex);
    return closed_;
  }

  mutable std::mutex mutex;
  std::vector<Request> requests_;
  int opened_ = 0;
  int closed_ = 0;
};

EchoClientOpener fake_echo_opener(std::shared_ptr<FakeEchoLog> log);

}  // namespace pinginator::testing
