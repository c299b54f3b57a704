/*
 * Answers an IPv4 literal directly and otherwise asks the given server in a loop of timed tries
 * over one `Lookups` object. Addresses or a final error leave the loop at once; a timeout or an
 * unreachable server is remembered in `last` and leads to the next try. When the tries run out,
 * `last` is what the caller gets.
 */
#include "pinginator/src/resolver.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/timer.hpp"

namespace pinginator {
namespace {

using Addresses = std::vector<boost::asio::ip::address_v4>;

}  // namespace

base::async::Awaitable<base::Result<std::vector<boost::asio::ip::address_v4>, ResolveError>> resolve_ipv4(
    base::async::ClockRef clock, ResolverOptions options, std::string name) {
  boost::system::error_code literal_error;
  const auto literal = boost::asio::ip::make_address_v4(name, literal_error);
  if (!literal_error) co_return Addresses{literal};

  // Closed however the look-up ends, an abort included.
  auto lookups = base::net::Lookups::open(co_await boost::asio::this_coro::executor, {.server = options.server});
  if (!lookups) co_return std::unexpected(lookups.error());

  ResolveError last = ResolveError::timed_out();
  // At least one try is made, even when `tries` is zero or negative. With the defaults the waits
  // add up to at most 2 x 5 s.
  for (int attempt = 0; attempt < std::max(options.tries, 1); ++attempt) {
    // The outer layer of `outcome` is empty when `per_try` ran out; the inner one holds the
    // server's addresses or the resolver's error.
    auto outcome =
        co_await base::async::timeout(clock, options.per_try, lookups->ask(name, base::net::Lookups::Family::Ipv4));
    if (!outcome) {
      // Ends the overdue question before `lookups` is asked again.
      lookups->cancel();
      last = ResolveError::timed_out();
      continue;
    }
    if (*outcome) {
      Addresses addresses;
      for (const auto& address : **outcome) {
        // `to_v4` throws for an address of another family, so the check has to come first.
        if (address.is_v4()) addresses.push_back(address.to_v4());
      }
      co_return addresses;
    }
    last = std::move(outcome->error());
    // A datagram refused by the server's host counts as an unanswered try.
    if (last.kind != ResolveError::Kind::TimedOut && last.kind != ResolveError::Kind::Unreachable) break;
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace pinginator
