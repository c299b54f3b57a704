/*
 * Runs the echoes of a series strictly one after another over a single client and folds the
 * answers into running sums. The client is opened first, and its failure is the one error
 * returned; after that a failed echo merely adds nothing to the sums. Means are taken once at the
 * end.
 */
#include "pinginator/src/ping.hpp"

#include <array>
#include <optional>

#include <boost/asio/this_coro.hpp>

namespace pinginator {
namespace {

using Nanos = std::chrono::nanoseconds;

// Divides in nanoseconds and cuts to milliseconds last: 31.5 ms over 3 gives 10.5 ms, then 10. `n`
// must not be zero.
std::uint64_t whole_millis(Nanos sum, std::uint32_t n) {
  const auto mean = Nanos(sum.count() / n);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(mean).count());
}

}  // namespace

base::async::Awaitable<base::Result<PingResult, PingError>> icmp_ping_series(boost::asio::ip::address target,
                                                                              std::uint16_t count,
                                                                              PingOptions options) {
  base::async::Clock& clock = options.clock;
  auto client = options.open_client(co_await boost::asio::this_coro::executor, clock, target);
  if (!client) co_return std::unexpected(PingError::io(client.error()));

  const std::array<std::uint8_t, kEchoPayloadSize> payload{};
  base::codec::RandomSource& random = options.random;
  // Keeps the low 16 bits of one draw; every request of the series carries the same identifier.
  const auto identifier = static_cast<std::uint16_t>(random.next_u32());

  std::uint32_t successful = 0;
  Nanos rtt_sum{0};
  Nanos jitter_sum{0};
  std::optional<Nanos> previous;
  for (std::uint16_t sequence = 0; sequence < count; ++sequence) {
    auto reply = co_await (*client)->echo(identifier, sequence, payload, kEchoReplyTimeout);
    // An unanswered echo leaves `previous` as it was: jitter compares
    // consecutive answers.
    if (!reply) continue;
    const auto rtt = std::chrono::duration_cast<Nanos>(reply->rtt);
    ++successful;
    // Absolute difference: 10 ms then 16 ms adds 6 ms, as does 16 then 10. The first answer has no
    // predecessor and adds nothing.
    if (previous) jitter_sum += rtt > *previous ? rtt - *previous : *previous - rtt;
    previous = rtt;
    rtt_sum += rtt;
  }

  PingResult result{.target = target, .samples = count, .successful = successful};
  // Divided by the answers, not by the gaps between them.
  if (successful > 0) {
    // Skipped without answers, which leaves both means at their default 0 and avoids dividing by
    // zero.
    result.avg_rtt = whole_millis(rtt_sum, successful);
    result.jitter = whole_millis(jitter_sum, successful);
  }
  co_return result;
}

}  // namespace pinginator
