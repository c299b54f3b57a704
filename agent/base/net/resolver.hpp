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
#include "base/net/resolver_file.hpp"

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
    // The name servers answered that they failed or refused the question.
    ServerFailed,
    // The look-up was given up before it ended.
    Cancelled,
    // Anything else: a malformed name or answer, a failing server, a
    // configuration the resolver cannot use.
    Failed,
  };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, NotFound, NoAddress, TimedOut, Unreachable, ServerFailed, Cancelled, Failed)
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
// themselves. While the networks are held (`HeldNetworks`), see there.
async::Awaitable<Result<Addresses, ResolveError>> resolve_host(std::string host);

// While a tunnel holds its networks, the name servers the system names may
// not be within the agent's reach: a stub resolver on this machine asks its
// own servers from sockets of its own, which the holds refuse. While at
// least one of these stands, the agent's look-ups (`resolve_host`)
//  - ask, in place of a name server on this machine, the servers the stub's
//    own file names (`set_stub_servers_file`), on the agent's own sockets;
//  - answer, where no name server answers (time-out, unreachable, a failing
//    server), with the addresses the name was found at last, as a resolver
//    that serves stale answers does; a look-up answered again takes the new
//    addresses at once.
class HeldNetworks {
 public:
  HeldNetworks();
  ~HeldNetworks();
  HeldNetworks(const HeldNetworks&) = delete;
  HeldNetworks& operator=(const HeldNetworks&) = delete;
};

// Whether one stands.
bool networks_held();

// The addresses the agent's look-ups found for `host` at last (what
// `resolve_host` answers with while held and no server answers); none
// before one answered. `remember_found` keeps them, as each look-up that
// answers does. The agent's own few names are kept, a bounded number.
std::optional<Addresses> found_last(const std::string& host);
void remember_found(const std::string& host, const Addresses& addresses);

// Where the stub resolver of this machine lists the servers it asks
// (systemd-resolved's file, by default); set once at start, or by a test.
void set_stub_servers_file(std::string path);

// The name servers the agent's look-ups ask now, as `resolve_host` would;
// blocking (it reads the files).
std::vector<NameServer> name_servers_asked();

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
