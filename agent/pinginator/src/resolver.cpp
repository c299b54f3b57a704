#include "pinginator/src/resolver.hpp"

#include <ares.h>
#include <netdb.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/timer.hpp"
#include "base/net/socket_mark.hpp"

namespace pinginator {
namespace {

using Addresses = std::vector<boost::asio::ip::address_v4>;
using Outcome = base::Result<Addresses, ResolveError>;

// Our own clock bounds every try, so c-ares itself never gives up first.
constexpr int kAresTimeoutMs = 24 * 60 * 60 * 1000;

void init_library_once() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// One resolver: the c-ares channel and the watches of its sockets. c-ares
// calls (from the look-up's coroutine and from socket readiness handlers on
// any runtime thread) are serialised by `mutex`; the handlers keep the
// session alive until they have run.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(const base::async::Executor& executor) : strand_(boost::asio::make_strand(executor)) {}

  ~Session() { close(); }

  int open(const ResolverOptions& options) {
    ares_options opts{};
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    opts.timeout = kAresTimeoutMs;
    opts.tries = 1;
    opts.ndots = 1;
    // Nothing of the system's resolver configuration: the one server is set
    // below.
    char no_configuration[] = "/dev/null";
    opts.resolvconf_path = no_configuration;
    opts.servers = nullptr;
    opts.nservers = 0;
    opts.domains = nullptr;
    opts.ndomains = 0;
    char lookups[] = "b";  // DNS only: no hosts file
    opts.lookups = lookups;
    opts.sock_state_cb = &Session::on_socket_state;
    opts.sock_state_cb_data = this;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_RESOLVCONF;
    std::lock_guard lock(mutex_);
    if (const int status = ares_init_options(&channel_, &opts, mask); status != ARES_SUCCESS) {
      channel_ = nullptr;
      return status;
    }
    // The agent's own look-ups pass a tunnel's holds where the agent's may.
    ares_set_socket_callback(channel_, &Session::on_socket, nullptr);
    const auto& address = options.server.address();
    const std::string server = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                               std::to_string(options.server.port());
    return ares_set_servers_ports_csv(channel_, server.c_str());
  }

  // Starts one query; its outcome goes to `reply`.
  void query(const std::string& name, base::async::oneshot::Sender<Outcome> reply) {
    auto* owned = new base::async::oneshot::Sender<Outcome>(std::move(reply));
    std::lock_guard lock(mutex_);
    ares_gethostbyname(channel_, name.c_str(), AF_INET, &Session::on_answer, owned);
  }

  // Ends every query in flight (each answers "cancelled").
  void cancel() {
    std::lock_guard lock(mutex_);
    if (channel_) ares_cancel(channel_);
  }

  // Destroys the channel: c-ares closes its sockets (their watches are
  // released) and ends what is in flight.
  void close() {
    std::lock_guard lock(mutex_);
    if (channel_) ares_destroy(std::exchange(channel_, nullptr));
    // Sockets c-ares did not report closed are still its own to close.
    for (auto& [fd, watch] : watches_) (void)watch.descriptor->release();
    watches_.clear();
  }

 private:
  struct Watch {
    std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
    bool read = false;
    bool write = false;
    bool reading = false;
    bool writing = false;
  };

  static int on_socket(ares_socket_t fd, int /*type*/, void* /*data*/) {
    // A socket the mark cannot be given still asks, as any program's would.
    (void)base::net::mark_own_socket(fd);
    return ARES_SUCCESS;
  }

  static void on_answer(void* arg, int status, int /*timeouts*/, hostent* host) {
    std::unique_ptr<base::async::oneshot::Sender<Outcome>> reply(static_cast<base::async::oneshot::Sender<Outcome>*>(arg));
    Outcome outcome = std::unexpected(ResolveError{status});
    if (status == ARES_SUCCESS) {
      Addresses addresses;
      if (host != nullptr && host->h_addrtype == AF_INET && host->h_length == 4) {
        for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
          boost::asio::ip::address_v4::bytes_type bytes;
          std::memcpy(bytes.data(), *a, 4);
          addresses.emplace_back(bytes);
        }
      }
      outcome = std::move(addresses);
    }
    (void)std::move(*reply).send(std::move(outcome));
  }

  // Called by c-ares with `mutex_` held.
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Session*>(data);
    if (!readable && !writable) {
      if (auto it = self->watches_.find(fd); it != self->watches_.end()) {
        // c-ares closes the socket: give it back, ending our waits on it.
        (void)it->second.descriptor->release();
        self->watches_.erase(it);
      }
      return;
    }
    Watch& watch = self->watches_[fd];
    if (!watch.descriptor) watch.descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(self->strand_, fd);
    watch.read = readable != 0;
    watch.write = writable != 0;
    self->arm(fd, watch);
  }

  // With `mutex_` held.
  void arm(ares_socket_t fd, Watch& watch) {
    using Wait = boost::asio::posix::stream_descriptor::wait_type;
    if (watch.read && !watch.reading) {
      watch.reading = true;
      watch.descriptor->async_wait(Wait::wait_read, [self = shared_from_this(), fd](boost::system::error_code ec) {
        self->on_ready(fd, ec, true);
      });
    }
    if (watch.write && !watch.writing) {
      watch.writing = true;
      watch.descriptor->async_wait(Wait::wait_write, [self = shared_from_this(), fd](boost::system::error_code ec) {
        self->on_ready(fd, ec, false);
      });
    }
  }

  void on_ready(ares_socket_t fd, boost::system::error_code ec, bool read) {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(fd);
    if (ec == boost::asio::error::operation_aborted || it == watches_.end() || channel_ == nullptr) return;
    (read ? it->second.reading : it->second.writing) = false;
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    // Processing may have closed the socket or changed what it waits for.
    if (auto again = watches_.find(fd); again != watches_.end()) arm(fd, again->second);
  }

  boost::asio::strand<base::async::Executor> strand_;
  std::mutex mutex_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Watch> watches_;
};

// Closes the channel however the look-up ends, an abort included.
struct CloseOnExit {
  std::shared_ptr<Session> session;
  ~CloseOnExit() { session->close(); }
};

}  // namespace

std::string ResolveError::message() const { return ares_strerror(status); }

base::async::Awaitable<base::Result<std::vector<boost::asio::ip::address_v4>, ResolveError>> resolve_ipv4(
    base::async::ClockRef clock, ResolverOptions options, std::string name) {
  boost::system::error_code literal_error;
  const auto literal = boost::asio::ip::make_address_v4(name, literal_error);
  if (!literal_error) co_return Addresses{literal};

  init_library_once();
  auto session = std::make_shared<Session>(co_await boost::asio::this_coro::executor);
  const CloseOnExit closer{session};
  if (const int status = session->open(options); status != ARES_SUCCESS) co_return std::unexpected(ResolveError{status});

  int last = ARES_ETIMEOUT;
  for (int attempt = 0; attempt < std::max(options.tries, 1); ++attempt) {
    auto [reply, answer] = base::async::oneshot::channel<Outcome>();
    session->query(name, std::move(reply));
    auto outcome = co_await base::async::timeout(clock, options.per_try, answer.recv());
    if (!outcome) {
      session->cancel();
      last = ARES_ETIMEOUT;
      continue;
    }
    // A reply is always sent: c-ares calls back exactly once per query.
    Outcome result = outcome->has_value() ? std::move(**outcome) : Outcome(std::unexpected(ResolveError{ARES_ECANCELLED}));
    if (result) co_return std::move(*result);
    last = result.error().status;
    // A datagram refused by the server's host counts as an unanswered try.
    if (last != ARES_ETIMEOUT && last != ARES_ECONNREFUSED) break;
  }
  co_return std::unexpected(ResolveError{last});
}

}  // namespace pinginator
