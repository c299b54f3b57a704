#include "base/net/resolver.hpp"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/net/resolver_file.hpp"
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

ResolveError::Kind kind_of(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return ResolveError::Kind::NotFound;
    case ARES_ENODATA:
      return ResolveError::Kind::NoAddress;
    case ARES_ETIMEOUT:
      return ResolveError::Kind::TimedOut;
    case ARES_ECONNREFUSED:
      return ResolveError::Kind::Unreachable;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return ResolveError::Kind::ServerFailed;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return ResolveError::Kind::Cancelled;
    default:
      return ResolveError::Kind::Failed;
  }
}

ResolveError error_of(int status) { return ResolveError{.kind = kind_of(status), .text = ares_strerror(status)}; }

// The system's resolver file, and its text as this look-up reads it.
constexpr const char* kSystemResolverFile = "/etc/resolv.conf";

std::string text_of_file(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string_view> env_options() {
  const char* options = std::getenv("RES_OPTIONS");
  if (options == nullptr) return std::nullopt;
  return std::string_view(options);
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
      : strand_(boost::asio::make_strand(async::plain_executor(executor))), timer_(strand_) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Only the caller's server: nothing of the system's configuration, and
  // c-ares never gives up a question itself.
  int open(const boost::asio::ip::udp::endpoint& server) {
    ares_options opts{};
    // Kept alive until ares_init_options has copied them.
    char no_configuration[] = "/dev/null";
    char dns_only[] = "b";  // no hosts file
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    opts.timeout = kAresTimeoutMs;
    opts.tries = 1;
    opts.ndots = 1;
    opts.resolvconf_path = no_configuration;
    opts.lookups = dns_only;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
                     ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
    return open_with(opts, mask, {NameServer{.address = server.address(), .zone = {}}}, server.port());
  }

  // The system's configuration, from `path`: c-ares reads its search
  // domains, options and the hosts file's place; the servers and their
  // time-out are `file`'s, each asked once in turn (the caller asks again
  // as often as the file says: c-ares would double the time-out at each
  // round).
  int open(const ResolverFile& file, const char* path) {
    ares_options opts{};
    std::string resolver_file = path;
    opts.timeout = static_cast<int>(std::chrono::milliseconds(file.timeout).count());
    opts.tries = 1;
    opts.resolvconf_path = resolver_file.data();
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_RESOLVCONF;
    return open_with(opts, mask, file.servers, 53);
  }

  // Starts one question; its outcome goes to `reply`, exactly once.
  void query(const std::string& name, Lookups::Family family, Reply reply) {
    auto owned = std::make_unique<Reply>(std::move(reply));
    const std::lock_guard lock(mutex_);
    if (channel_ == nullptr) {
      (void)std::move(*owned).send(std::unexpected(error_of(ARES_EDESTRUCTION)));
      return;
    }
    if (family == Lookups::Family::Ipv4) {
      ares_gethostbyname(channel_, name.c_str(), AF_INET, &Channel::on_host, owned.release());
    } else {
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &Channel::on_addresses, owned.release());
    }
    arm_timer();
  }

  // The servers asked, as the resolver file names them.
  std::string servers() const {
    std::string out;
    for (const auto& server : servers_) out += (out.empty() ? "" : ", ") + server.text();
    return out;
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
    timer_.cancel();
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

  int open_with(ares_options& opts, int mask, std::vector<NameServer> servers, std::uint16_t port) {
    init_library_once();
    opts.sock_state_cb = &Channel::on_socket_state;
    opts.sock_state_cb_data = this;
    const std::lock_guard lock(mutex_);
    if (const int status = ares_init_options(&channel_, &opts, mask | ARES_OPT_SOCK_STATE_CB); status != ARES_SUCCESS) {
      channel_ = nullptr;
      return status;
    }
    ares_set_socket_functions(channel_, &kSocketFunctions, this);
    servers_ = std::move(servers);
    std::string csv;
    for (const auto& server : servers_) {
      // c-ares keeps no zone: the connect below adds it back.
      auto address = server.address;
      if (address.is_v6()) {
        auto bare = address.to_v6();
        bare.scope_id(0);
        address = bare;
      }
      csv += (csv.empty() ? "" : ",") +
             (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + std::to_string(port);
    }
    return ares_set_servers_ports_csv(channel_, csv.c_str());
  }

  // The channel's own sockets. Every one is the agent's own, marked before it
  // connects (a datagram socket takes its route at its connect, which the
  // holds refuse to any other); a link-local server is reached by the
  // interface its zone names.
  static ares_socket_t open_socket(int family, int type, int protocol, void* /*data*/) {
    const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    // A socket the mark cannot be given still asks, as any program's would.
    if (fd >= 0) (void)mark_own_socket(fd);
    return fd;
  }

  static int close_socket(ares_socket_t fd, void* /*data*/) { return ::close(fd); }

  static int connect_socket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* data) {
    const auto* self = static_cast<const Channel*>(data);
    if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) return ::connect(fd, address, length);
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    for (const auto& server : self->servers_) {
      if (!server.address.is_v6() || server.address.to_v6().to_bytes() != bytes) continue;
      in6.sin6_scope_id = server.address.to_v6().scope_id();
      break;
    }
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }

  static ares_ssize_t receive_from(ares_socket_t fd, void* buffer, std::size_t size, int flags, sockaddr* from,
                                   ares_socklen_t* from_length, void* /*data*/) {
    return ::recvfrom(fd, buffer, size, flags, from, from_length);
  }

  static ares_ssize_t send_vector(ares_socket_t fd, const iovec* vector, int count, void* /*data*/) {
    return ::writev(fd, vector, count);
  }

  static constexpr ares_socket_functions kSocketFunctions = {
      &Channel::open_socket, &Channel::close_socket, &Channel::connect_socket, &Channel::receive_from,
      &Channel::send_vector};

  static void answer(void* arg, Outcome outcome) {
    const std::unique_ptr<Reply> reply(static_cast<Reply*>(arg));
    (void)std::move(*reply).send(std::move(outcome));
  }

  static void on_host(void* arg, int status, int /*timeouts*/, hostent* host) {
    if (status != ARES_SUCCESS) return answer(arg, std::unexpected(error_of(status)));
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
    if (status != ARES_SUCCESS) return answer(arg, std::unexpected(error_of(status)));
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
    if (addresses.empty()) return answer(arg, std::unexpected(error_of(ARES_ENODATA)));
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
    arm_timer();
  }

  // With `mutex_` held: wakes c-ares when its next question is due to be
  // given up or asked of the next server, even where no socket is ready
  // (a silent server); c-ares keeps the time itself.
  void arm_timer() {
    timeval due{};
    if (ares_timeout(channel_, nullptr, &due) == nullptr) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::seconds(due.tv_sec) + std::chrono::microseconds(due.tv_usec));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_due(ec); });
  }

  void on_due(boost::system::error_code ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    const std::lock_guard lock(mutex_);
    if (channel_ == nullptr) return;
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    arm_timer();
  }

  boost::asio::strand<async::Executor> strand_;
  std::mutex mutex_;
  ares_channel channel_ = nullptr;
  // The servers asked, with their zones; set before the first question.
  std::vector<NameServer> servers_;
  std::map<ares_socket_t, Watch> watches_;
  boost::asio::steady_timer timer_;
};

}  // namespace detail

namespace {

// One question on `channel` and its answer.
async::Awaitable<Outcome> ask_on(std::shared_ptr<detail::Channel> channel, std::string name, Lookups::Family family) {
  auto [reply, answer] = async::oneshot::channel<Outcome>();
  channel->query(name, family, std::move(reply));
  auto outcome = co_await answer.recv();
  // c-ares calls back exactly once per question; none: the channel went.
  if (!outcome) co_return std::unexpected(error_of(ARES_ECANCELLED));
  co_return std::move(*outcome);
}

bool no_server_answered(const Outcome& outcome) {
  return !outcome && (outcome.error().kind == ResolveError::Kind::TimedOut ||
                      outcome.error().kind == ResolveError::Kind::Unreachable);
}

// What the look-ups share across the process: whether networks are held,
// where the stub lists its servers, and what each name was found at last.
struct Shared {
  // Names looked up by the agent are its own few hosts; a bound all the same.
  static constexpr std::size_t kMaxNames = 64;

  std::mutex mutex;
  int held = 0;
  std::string stub_servers_file = "/run/systemd/resolve/resolv.conf";
  std::map<std::string, Addresses> last_found;
};

Shared& shared() {
  static Shared state;
  return state;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool on_this_machine(const NameServer& server) {
  return server.address.is_loopback() || server.address.is_unspecified();
}

// The resolver file as the look-ups take it now: while networks are held, a
// server on this machine (a stub, whose own sockets the holds refuse) stands
// for the servers its own file names.
ResolverFile file_asked(bool held) {
  auto file = read_resolver_file(text_of_file(kSystemResolverFile), env_options());
  // None named: this machine, as the system's resolver takes it.
  if (file.servers.empty()) file.servers.push_back({.address = boost::asio::ip::address_v4::loopback(), .zone = {}});
  if (!held || std::none_of(file.servers.begin(), file.servers.end(), on_this_machine)) return file;
  std::string stub_file;
  {
    const std::lock_guard lock(shared().mutex);
    stub_file = shared().stub_servers_file;
  }
  const auto stub = read_resolver_file(text_of_file(stub_file.c_str()));
  std::vector<NameServer> servers;
  const auto add = [&servers](const NameServer& server) {
    if (!on_this_machine(server) && std::find(servers.begin(), servers.end(), server) == servers.end()) {
      servers.push_back(server);
    }
  };
  for (const auto& server : file.servers) {
    if (!on_this_machine(server)) {
      add(server);
    } else {
      std::for_each(stub.servers.begin(), stub.servers.end(), add);
    }
  }
  if (!servers.empty()) file.servers = std::move(servers);
  return file;
}

}  // namespace

HeldNetworks::HeldNetworks() {
  const std::lock_guard lock(shared().mutex);
  ++shared().held;
}

HeldNetworks::~HeldNetworks() {
  const std::lock_guard lock(shared().mutex);
  --shared().held;
}

void remember_found(const std::string& host, const Addresses& addresses) {
  auto& state = shared();
  const std::lock_guard lock(state.mutex);
  if (state.last_found.size() >= Shared::kMaxNames && !state.last_found.contains(lower(host))) {
    state.last_found.erase(state.last_found.begin());
  }
  state.last_found[lower(host)] = addresses;
}

std::optional<Addresses> found_last(const std::string& host) {
  auto& state = shared();
  const std::lock_guard lock(state.mutex);
  const auto found = state.last_found.find(lower(host));
  if (found == state.last_found.end()) return std::nullopt;
  return found->second;
}

bool networks_held() {
  const std::lock_guard lock(shared().mutex);
  return shared().held > 0;
}

void set_stub_servers_file(std::string path) {
  const std::lock_guard lock(shared().mutex);
  shared().stub_servers_file = std::move(path);
}

std::vector<NameServer> name_servers_asked() { return file_asked(networks_held()).servers; }

ResolveError ResolveError::timed_out() { return error_of(ARES_ETIMEOUT); }

Result<Lookups, ResolveError> Lookups::open(const async::Executor& executor, const Config& config) {
  auto channel = std::make_shared<detail::Channel>(executor);
  const int status =
      config.server ? channel->open(*config.server) : channel->open(file_asked(networks_held()), kSystemResolverFile);
  if (status != ARES_SUCCESS) return std::unexpected(error_of(status));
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
  co_return co_await ask_on(channel_, std::move(name), family);
}

void Lookups::cancel() { channel_->cancel(); }

async::Awaitable<Result<Addresses, ResolveError>> resolve_host(std::string host) {
  boost::system::error_code literal_error;
  const auto literal = boost::asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return Addresses{literal};
  const auto file = file_asked(networks_held());
  auto channel = std::make_shared<detail::Channel>(co_await boost::asio::this_coro::executor);
  if (const int status = channel->open(file, kSystemResolverFile); status != ARES_SUCCESS) {
    co_return std::unexpected(error_of(status));
  }
  // Closed however the look-up ends, an abort included.
  const struct Closing {
    detail::Channel& channel;
    ~Closing() { channel.close(); }
  } closing{*channel};
  // Each round asks every server once, with the file's time-out each.
  Outcome outcome = std::unexpected(error_of(ARES_ETIMEOUT));
  for (int round = 0; round < file.attempts && no_server_answered(outcome); ++round) {
    outcome = co_await ask_on(channel, host, Lookups::Family::Any);
  }
  if (outcome) {
    remember_found(host, *outcome);
    co_return outcome;
  }
  if (no_server_answered(outcome) || outcome.error().kind == ResolveError::Kind::ServerFailed) {
    if (networks_held()) {
      if (auto stale = found_last(host)) co_return std::move(*stale);
    }
    // Which servers gave no answer, for whoever reads the failure.
    outcome.error().text += " (" + channel->servers() + ")";
  }
  co_return outcome;
}

}  // namespace base::net
