/*
 * Builds echo clients whose replies come from a table shared with the test. The opener either
 * fails with the configured error or returns a client holding the same log, and each echo records
 * its request there before looking up the sequence number. The log's mutex guards the recorded
 * requests and the counts, so a test can read them while probes run.
 */
#include "pinginator/testing/fake_echo.hpp"

#include <string>

#include "base/async/timer.hpp"

namespace pinginator::testing {
namespace {

class FakeEchoClient final : public EchoClient {
 public:
  FakeEchoClient(std::shared_ptr<FakeEchoLog> log, base::async::Clock& clock, boost::asio::ip::address target)
      : log_(std::move(log)), clock_(clock), target_(target) {}
  ~FakeEchoClient() override {
    std::lock_guard lock(log_->mutex);
    ++log_->closed_;
  }

  base::async::Awaitable<base::Result<EchoReply>> echo(std::uint16_t identifier, std::uint16_t sequence,
                                                       std::span<const std::uint8_t> payload,
                                                       base::async::Clock::Duration wait) override {
    std::optional<std::chrono::nanoseconds> rtt;
    {
      std::lock_guard lock(log_->mutex);
      log_->requests_.push_back({target_, identifier, sequence, payload.size(), wait});
      // The time is copied out so that the lock is released before the coroutine can suspend
      // below.
      if (auto it = log_->replies.find(sequence); it != log_->replies.end()) rtt = it->second;
    }
    if (!rtt) {
      if (log_->wait_out_timeouts) co_await base::async::sleep(clock_, wait);
      co_return base::fail("Request timeout for icmp_seq " + std::to_string(sequence));
    }
    // The size adds the 8-byte ICMP header, so a 56-byte payload reports 64. The round-trip time
    // is only reported, not waited for.
    co_return EchoReply{.source = target_, .ttl = 64, .size = 8 + payload.size(), .identifier = identifier,
                        .sequence = sequence, .rtt = *rtt};
  }

 private:
  std::shared_ptr<FakeEchoLog> log_;
  base::async::Clock& clock_;
  boost::asio::ip::address target_;
};

}  // namespace

EchoClientOpener fake_echo_opener(std::shared_ptr<FakeEchoLog> log) {
  return [log](const base::async::Executor&, base::async::Clock& clock,
               const boost::asio::ip::address& target) -> base::Result<std::unique_ptr<EchoClient>> {
    std::lock_guard lock(log->mutex);
    if (log->open_error) return std::unexpected(*log->open_error);
    // A refused open is not counted, so opened and closed match once every client is gone.
    ++log->opened_;
    return std::make_unique<FakeEchoClient>(log, clock, target);
  };
}

}  // namespace pinginator::testing
