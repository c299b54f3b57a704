#pragma once
// Name look-ups made by the agent itself (c-ares on the runtime), never by
// the system's resolver: each look-up has a resolver of its own, made for it
// and discarded afterwards, whose sockets carry the agent's mark
// (socket_mark.hpp), so that the agent's own names are found past a
// tunnel's holds without opening the name servers to every program.
//
//   auto found = co_await base::net::resolve_host("api.example");
//
// A look-up given up by its caller (a task's abort, a timeout around it)
// ends at once: its resolver and sockets are closed before the wait unwinds,
// whatever the name servers do.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"

namespace base::net {

// The resolver's own error: its status code and text.
struct ResolveError {
  int status = 0;
  std::string message() const;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

using Addresses = std::vector<boost::asio::ip::address>;

// Every address of `host` as the system's configuration finds it, both
// families: the hosts file and the name servers of the resolver file in the
// order the system names (search domains and options included), both files
// read afresh for each look-up, so that a changed configuration counts at
// the next one. A literal address is its own answer. Bounded by the
// resolver file's timeouts and attempts; callers that need less bound it
// themselves.
async::Awaitable<Result<Addresses, ResolveError>> resolve_host(std::string host);

namespace detail {
class Channel;
}

// A resolver held across several questions (a caller that retries on a
// clock of its own). Move-only; destroying it ends every question in flight
// and closes its sockets.
class Lookups {
 public:
  enum class Family {
    // A records only, as the name servers give them.
    Ipv4,
    // Every address, both families.
    Any,
  };
  struct Config {
    // None: the system's configuration, as `resolve_host` takes it. A
    // server: only it, over UDP, DNS only (no hosts file, no search
    // domains); c-ares never gives up a question itself, its caller does.
    std::optional<boost::asio::ip::udp::endpoint> server;
  };

  static Result<Lookups, ResolveError> open(const async::Executor& executor, const Config& config);
  Lookups(Lookups&&) noexcept;
  Lookups& operator=(Lookups&&) noexcept;
  ~Lookups();

  // One question and its answer; cancelling the wait leaves the question
  // in flight until `cancel` or the end of the resolver.
  async::Awaitable<Result<Addresses, ResolveError>> ask(std::string name, Family family);
  // Ends every question in flight (each answers "cancelled").
  void cancel();

 private:
  explicit Lookups(std::shared_ptr<detail::Channel> channel);
  std::shared_ptr<detail::Channel> channel_;
};

}  // namespace base::net
