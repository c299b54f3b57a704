#pragma once
// Name look-ups made by the agent itself (c-ares on the runtime), never by
// the system's resolver, on sockets that carry the agent's mark
// (socket_mark.hpp), so that the agent's own names are found past a
// tunnel's holds without opening the name servers to every program. Each
// `resolve_host` has a resolver of its own, made for it and discarded
// afterwards; `Lookups` is one held across the questions of a caller that
// asks on a clock of its own.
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
#include <boost/describe/enum.hpp>

#include "base/async/awaitable.hpp"
#include "base/error/error.hpp"

namespace base::net {

// The resolver's own error: what went wrong and its text.
struct ResolveError {
  enum class Kind {
    // The name does not exist.
    NotFound,
    // The name exists without an address of the family asked.
    NoAddress,
    // No name server answered in time.
    TimedOut,
    // No name server could be asked (none reachable, each refused).
    Unreachable,
    // The look-up was given up before it ended.
    Cancelled,
    // Anything else: a malformed name or answer, a failing server, a
    // configuration the resolver cannot use.
    Failed,
  };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, NotFound, NoAddress, TimedOut, Unreachable, Cancelled, Failed)
  Kind kind = Kind::Failed;
  // The resolver's text ("Domain name not found"); where the system's name
  // servers could not be asked, followed by those it tried.
  std::string text;

  static ResolveError timed_out();
  const std::string& message() const { return text; }
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

using Addresses = std::vector<boost::asio::ip::address>;

// Every address of `host` as the system's configuration finds it, both
// families: the hosts file and the name servers of the resolver file in the
// order the system names (search domains and options included), both files
// read afresh for each look-up, so that a changed configuration counts at
// the next one. A literal address is its own answer. The servers are asked
// as the system's resolver asks them (resolver_file.hpp): each in turn for
// the file's time-out, a link-local one by its zone's interface, the whole
// round as often as the file's attempts; then the look-up ends, its error
// naming the servers no answer came from. Callers that need less bound it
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
