#include "base/net/resolver.hpp"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/net/socket_mark.hpp"

namespace base::net {

namespace {

using Outcome = Result<Addresses, ResolveError>;
using Reply = async::oneshot::Sender<Outcome>;

// With a server of the caller's, the caller bounds every question, so
// c-ares itself never gives up first.
constexpr int kAresTimeoutMs = 24 * 60 * 60 * 1000;

void init_library_once() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

void add_unique(Addresses& out, boost::asio::ip::address address) {
  if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
}

}  // namespace

namespace detail {

// One c-ares channel and the watches of its sockets. c-ares calls (from the
// asking coroutine and from socket readiness handlers on any runtime
// thread) are serialised by `mutex_`; the handlers keep the channel alive
// until they have run.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(const async::Executor& executor)
      : strand_(boost::asio::make_strand(async::plain_executor(executor))) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  int open(const Lookups::Config& config) {
    init_library_once();
    ares_options opts{};
    opts.sock_state_cb = &Channel::on_socket_state;
    opts.sock_state_cb_data = this;
    int mask = ARES_OPT_SOCK_STATE_CB;
    // Kept alive until ares_init_options has copied them.
    char no_configuration[] = "/dev/null";
    char dns_only[] = "b";  // no hosts file
    if (config.server) {
      // Nothing of the system's configuration: the one server is set below.
      opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
      opts.timeout = kAresTimeoutMs;
      opts.tries = 1;
      opts.ndots = 1;
      opts.resolvconf_path = no_configuration;
      opts.lookups = dns_only;
      mask |= ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
              ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
    }
    const std::lock_guard lock(mutex_);
    if (const int status = ares_init_options(&channel_, &opts, mask); status != ARES_SUCCESS) {
      channel_ = nullptr;
      return status;
    }
    // Every socket of the channel is the agent's own, marked before it
    // connects: a datagram socket takes its route at its connect, which the
    // holds refuse to any other.
    ares_set_socket_configure_callback(channel_, &Channel::on_socket, nullptr);
    if (!config.server) return ARES_SUCCESS;
    const auto& address = config.server->address();
    const std::string server = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                               std::to_string(config.server->port());
    return ares_set_servers_ports_csv(channel_, server.c_str());
  }

  // Starts one question; its outcome goes to `reply`, exactly once.
  void query(const std::string& name, Lookups::Family family, Reply reply) {
    auto owned = std::make_unique<Reply>(std::move(reply));
    const std::lock_guard lock(mutex_);
    if (channel_ == nullptr) {
      (void)std::move(*owned).send(std::unexpected(ResolveError{ARES_EDESTRUCTION}));
      return;
    }
    if (family == Lookups::Family::Ipv4) {
      ares_gethostbyname(channel_, name.c_str(), AF_INET, &Channel::on_host, owned.release());
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &Channel::on_addresses, owned.release());
  }

  void cancel() {
    const std::lock_guard lock(mutex_);
    if (channel_ != nullptr) ares_cancel(channel_);
  }

  // Destroys the channel: c-ares closes its sockets (their watches are
  // released) and ends what is in flight.
  void close() {
    const std::lock_guard lock(mutex_);
    if (channel_ != nullptr) ares_destroy(std::exchange(channel_, nullptr));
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
    (void)mark_own_socket(fd);
    return ARES_SUCCESS;
  }

  static void answer(void* arg, Outcome outcome) {
    const std::unique_ptr<Reply> reply(static_cast<Reply*>(arg));
    (void)std::move(*reply).send(std::move(outcome));
  }

  static void on_host(void* arg, int status, int /*timeouts*/, hostent* host) {
    if (status != ARES_SUCCESS) return answer(arg, std::unexpected(ResolveError{status}));
    Addresses addresses;
    if (host != nullptr && host->h_addrtype == AF_INET && host->h_length == 4) {
      for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), *a, 4);
        addresses.emplace_back(boost::asio::ip::address_v4(bytes));
      }
    }
    answer(arg, std::move(addresses));
  }

  static void on_addresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* found) {
    const std::unique_ptr<ares_addrinfo, decltype(&ares_freeaddrinfo)> owned(found, &ares_freeaddrinfo);
    if (status != ARES_SUCCESS) return answer(arg, std::unexpected(ResolveError{status}));
    Addresses addresses;
    for (const ares_addrinfo_node* node = found != nullptr ? found->nodes : nullptr; node != nullptr;
         node = node->ai_next) {
      if (node->ai_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, node->ai_addr, sizeof in);
        add_unique(addresses, boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
      } else if (node->ai_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, node->ai_addr, sizeof in6);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
        add_unique(addresses, boost::asio::ip::address_v6(bytes, in6.sin6_scope_id));
      }
    }
    if (addresses.empty()) return answer(arg, std::unexpected(ResolveError{ARES_ENODATA}));
    answer(arg, std::move(addresses));
  }

  // Called by c-ares with `mutex_` held.
  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Channel*>(data);
    if (readable == 0 && writable == 0) {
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
    const std::lock_guard lock(mutex_);
    auto it = watches_.find(fd);
    if (ec == boost::asio::error::operation_aborted || it == watches_.end() || channel_ == nullptr) return;
    (read ? it->second.reading : it->second.writing) = false;
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    // Processing may have closed the socket or changed what it waits for.
    if (auto again = watches_.find(fd); again != watches_.end()) arm(fd, again->second);
  }

  boost::asio::strand<async::Executor> strand_;
  std::mutex mutex_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Watch> watches_;
};

}  // namespace detail

std::string ResolveError::message() const { return ares_strerror(status); }

Result<Lookups, ResolveError> Lookups::open(const async::Executor& executor, const Config& config) {
  auto channel = std::make_shared<detail::Channel>(executor);
  if (const int status = channel->open(config); status != ARES_SUCCESS) return std::unexpected(ResolveError{status});
  return Lookups(std::move(channel));
}

Lookups::Lookups(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
Lookups::Lookups(Lookups&&) noexcept = default;
Lookups& Lookups::operator=(Lookups&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Lookups::~Lookups() {
  // Readiness handlers may hold the channel a moment longer: it is closed
  // now, whoever lets it go last.
  if (channel_) channel_->close();
}

async::Awaitable<Result<Addresses, ResolveError>> Lookups::ask(std::string name, Family family) {
  auto [reply, answer] = async::oneshot::channel<Outcome>();
  channel_->query(name, family, std::move(reply));
  auto outcome = co_await answer.recv();
  // c-ares calls back exactly once per question; none: the channel went.
  if (!outcome) co_return std::unexpected(ResolveError{ARES_ECANCELLED});
  co_return std::move(*outcome);
}

void Lookups::cancel() { channel_->cancel(); }

async::Awaitable<Result<Addresses, ResolveError>> resolve_host(std::string host) {
  boost::system::error_code literal_error;
  const auto literal = boost::asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return Addresses{literal};
  auto lookups = Lookups::open(co_await boost::asio::this_coro::executor, {});
  if (!lookups) co_return std::unexpected(lookups.error());
  co_return co_await lookups->ask(std::move(host), Lookups::Family::Any);
}

}  // namespace base::net
