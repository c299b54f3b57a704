/*
 * Converts interface configurations to and from the line-based text of the configuration socket,
 * and carries that text over Unix stream sockets. A request built by set_request travels through
 * exchange, which connects, writes it and reads until a blank line; parse_get_answer and
 * answer_errno then read the reply. KeptConnection runs the same steps on a descriptor it holds on
 * to, and puts a queue of shared reads in front of it. The queue is guarded by a mutex, while the
 * descriptor is used without it by the one caller whose turn it is. Transport failures are passed
 * up as errno values.
 */
#include "uapi.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace tun {

namespace {

using manager::wireguard::IpNetwork;
using manager::wireguard::PeerConfig;
using manager::wireguard::SocketAddress;
using manager::wireguard::WireguardKey;

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kEpochDifference = 11644473600ULL;

std::string hex(const WireguardKey& key) { return base::codec::hex_encode(key); }

// The size check has to come before the copy: the key is a fixed array, and longer input would be
// written past its end.
std::optional<WireguardKey> key_from_hex(std::string_view text) {
  const auto bytes = base::codec::hex_decode(text);
  WireguardKey key{};
  if (!bytes || bytes->size() != key.size()) return std::nullopt;
  std::ranges::copy(*bytes, key.begin());
  return key;
}

// Accepts text only if all of it is one number that fits T. As a 16-bit value "70000" is out of
// range, "12x" leaves a character over and empty text has no digits, so each gives nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string endpoint_text(const SocketAddress& endpoint) { return endpoint.to_string(); }

std::optional<SocketAddress> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // An IPv6 host has colons of its own, so brackets mark where it ends. In "[2001:db8::2]:51820"
    // the "]:" is at 12, which makes the host the 11 characters from 1 and the port the text from
    // 14.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code error;
  // The overload with an error code reports a bad address there instead of throwing, so bad input
  // ends in nullopt.
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  const auto port_number = number<std::uint16_t>(port);
  if (error || !port_number) return std::nullopt;
  return SocketAddress{address, *port_number};
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text.substr(0, slash)), error);
  const auto prefix = number<unsigned short>(text.substr(slash + 1));
  if (error || !prefix) return std::nullopt;
  if (address.is_v4() && *prefix <= 32) return boost::asio::ip::network_v4(address.to_v4(), *prefix);
  if (address.is_v6() && *prefix <= 128) return boost::asio::ip::network_v6(address.to_v6(), *prefix);
  return std::nullopt;
}

std::string network_text(const IpNetwork& network) {
  return std::visit([](const auto& n) { return n.to_string(); }, network);
}

}  // namespace

std::filesystem::path socket_path(std::string_view interface_name) {
  return std::filesystem::path(kSocketFolder) / (std::string(interface_name) + ".sock");
}

// The order of lines carries meaning: interface settings come before the first public_key, and
// what follows a public_key belongs to that peer until the next one. Optional fields that are
// unset get no line at all. The text contains the keys in readable hex.
std::string set_request(const InterfaceConfig& config) {
  std::string out = "set=1\n";
  if (config.private_key) out += "private_key=" + hex(*config.private_key) + "\n";
  if (config.listen_port) out += fmt::format("listen_port={}\n", *config.listen_port);
  if (config.replace_peers) out += "replace_peers=true\n";
  for (const PeerConfig& peer : config.peers) {
    out += "public_key=" + hex(peer.public_key) + "\n";
    if (peer.preshared_key) out += "preshared_key=" + hex(*peer.preshared_key) + "\n";
    if (peer.endpoint) out += "endpoint=" + endpoint_text(*peer.endpoint) + "\n";
    if (peer.persistent_keepalive) out += fmt::format("persistent_keepalive_interval={}\n", *peer.persistent_keepalive);
    if (peer.replace_allowed_ips) out += "replace_allowed_ips=true\n";
    for (const auto& network : peer.allowed_ips) out += "allowed_ip=" + network_text(network) + "\n";
  }
  // The blank line marks the end of the request.
  out += "\n";
  return out;
}

// Reads line by line, with `peer` as the state: null while interface settings are read, then the
// peer opened by the latest public_key. The first malformed line or value fails the whole parse.
// Keys it does not know, such as protocol_version or errno, are passed over.
base::Result<InterfaceConfig> parse_get_answer(std::string_view answer) {
  InterfaceConfig config;
  PeerConfig* peer = nullptr;
  std::uint64_t handshake_sec = 0;
  std::uint64_t handshake_nsec = 0;
  // Seconds and nanoseconds come on separate lines, so they are combined only once the peer's
  // lines are over. 1700000000 s and 500 ns become (1700000000 + 11644473600) * 10000000 + 5. Both
  // are then reset, or a peer without a handshake would inherit the previous one's.
  const auto finish_peer = [&] {
    if (peer != nullptr && handshake_sec != 0) {
      peer->last_handshake = (handshake_sec + kEpochDifference) * 10'000'000ULL + handshake_nsec / 100;
    }
    handshake_sec = handshake_nsec = 0;
  };
  while (!answer.empty()) {
    const std::size_t end = answer.find('\n');
    const std::string_view line = answer.substr(0, end);
    // A last line without a newline is still parsed; the rest is then empty and the loop ends.
    answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
    if (line.empty()) break;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return base::fail(fmt::format("malformed line: {}", line));
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    bool ok = true;
    if (key == "public_key") {
      finish_peer();
      config.peers.emplace_back();
      // Growing the vector may move its elements, so the pointer is taken anew after each
      // insertion and the old one is not used again.
      peer = &config.peers.back();
      const auto k = key_from_hex(value);
      ok = k.has_value();
      if (k) peer->public_key = *k;
    } else if (peer == nullptr) {
      if (key == "private_key") {
        config.private_key = key_from_hex(value);
        ok = config.private_key.has_value();
      } else if (key == "listen_port") {
        config.listen_port = number<std::uint16_t>(value);
        ok = config.listen_port.has_value();
      }
    } else if (key == "preshared_key") {
      const auto k = key_from_hex(value);
      ok = k.has_value();
      if (k && *k != WireguardKey{}) peer->preshared_key = *k;
    } else if (key == "endpoint") {
      peer->endpoint = parse_endpoint(value);
      ok = peer->endpoint.has_value();
    } else if (key == "persistent_keepalive_interval") {
      const auto seconds = number<std::uint16_t>(value);
      ok = seconds.has_value();
      // Zero is a valid value but leaves the interval unset.
      if (seconds && *seconds != 0) peer->persistent_keepalive = seconds;
    } else if (key == "allowed_ip") {
      const auto network = parse_network(value);
      ok = network.has_value();
      if (network) peer->allowed_ips.push_back(*network);
    } else if (key == "tx_bytes") {
      const auto n = number<std::uint64_t>(value);
      ok = n.has_value();
      peer->tx_bytes = n.value_or(0);
    } else if (key == "rx_bytes") {
      const auto n = number<std::uint64_t>(value);
      ok = n.has_value();
      peer->rx_bytes = n.value_or(0);
    } else if (key == "last_handshake_time_sec") {
      // An unreadable time counts as 0 and does not fail the parse, unlike the byte counters.
      handshake_sec = number<std::uint64_t>(value).value_or(0);
    } else if (key == "last_handshake_time_nsec") {
      handshake_nsec = number<std::uint64_t>(value).value_or(0);
    }
    if (!ok) return base::fail(fmt::format("malformed value: {}", line));
  }
  // No further public_key closes the last peer, so its handshake is stored here.
  finish_peer();
  return config;
}

int answer_errno(std::string_view answer) {
  // The last match is taken and must start a line: "noerrno=1" gives -1. The value starts 6
  // characters on, after "errno=".
  const std::size_t at = answer.rfind("errno=");
  if (at == std::string_view::npos || (at != 0 && answer[at - 1] != '\n')) return -1;
  std::string_view value = answer.substr(at + 6);
  value = value.substr(0, value.find('\n'));
  return number<int>(value).value_or(-1);
}

namespace {

base::Result<manager::platform::UniqueFd, int> connect_to(const std::filesystem::path& socket,
                                                          std::optional<pid_t> server) {
  manager::platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::unexpected(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path must leave room for its terminating zero, which the copy below includes.
  if (path.size() >= sizeof(address.sun_path)) return base::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::unexpected(errno);
  }
  if (server) {
    // The listener's credentials, as the kernel took them when it listened.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return base::unexpected(errno);
    // This runs before a byte of any request is written, so a mismatch discloses nothing to the
    // listener.
    if (peer.pid != *server) return base::unexpected(ESRCH);
  }
  return fd;
}

// An answer ends with a blank line, which is the last thing the peer sends
// for it.
bool complete(std::string_view answer) { return answer.find("\n\n") != std::string_view::npos || answer == "\n"; }

// One request and its answer on a connected socket; a peer silent for
// `give_up` is given up.
base::Result<std::string, int> exchange_on(int fd, std::string_view request, std::chrono::milliseconds give_up) {
  while (!request.empty()) {
    // A send may take only part of the request, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into EPIPE instead of a signal that would end the process.
    const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(errno);
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  char buffer[4096];
  // The whole text so far is tested, since the two newlines may arrive in separate reads.
  while (!complete(answer)) {
    pollfd ready{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole answer: every piece received starts it
    // again.
    const int polled = ::poll(&ready, 1, static_cast<int>(give_up.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return base::unexpected(polled == 0 ? ETIMEDOUT : errno);
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(errno);
    }
    // A peer that closes early leaves a partial answer, returned as a success; callers that care
    // test it with complete().
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

}  // namespace

bool listening(const std::filesystem::path& socket) { return connect_to(socket, std::nullopt).has_value(); }

base::Result<std::string, int> exchange(const std::filesystem::path& socket, std::string_view request,
                                        std::optional<pid_t> server) {
  auto fd = connect_to(socket, server);
  if (!fd) return base::unexpected(fd.error());
  return exchange_on(fd->get(), request, kAnswerWait);
}

// One request on the wire, shared by every caller that joined it. The answer stays empty until the
// turn ends, and the shared pointers keep the read alive after it leaves the queue.
struct KeptConnection::Read {
  std::string request;
  std::optional<base::Result<std::string, int>> answer;
};

// The turn of the caller that sends the oldest read: when it ends, however
// it ends, the read's callers get its answer and the next read may go out.
class KeptConnection::Turn {
 public:
  // Create it only after sending_ is set and the lock released: the destructor takes the mutex
  // itself and would deadlock under the caller's lock.
  Turn(KeptConnection& connection, std::shared_ptr<Read> read)
      : connection_(connection), read_(std::move(read)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    const std::lock_guard lock(connection_.mutex_);
    read_->answer = std::move(answer);
    // The front is still this read, because newcomers are only appended at the back.
    connection_.reads_.pop_front();
    connection_.sending_ = false;
    connection_.turn_ended_.notify_all();
  }

  // What the waiting callers get if the exchange ends by an exception before an answer is
  // assigned.
  base::Result<std::string, int> answer = base::unexpected(EIO);

 private:
  KeptConnection& connection_;
  std::shared_ptr<Read> read_;
};

// Needs the mutex held. A read already on the wire is skipped, since its answer may describe a
// state from before this call; an equal request queued behind it is joined.
std::shared_ptr<KeptConnection::Read> KeptConnection::read_for(std::string_view request) {
  const auto first_unsent = reads_.begin() + (sending_ ? 1 : 0);
  for (auto it = first_unsent; it != reads_.end(); ++it) {
    if ((*it)->request == request) return *it;
  }
  reads_.push_back(std::make_shared<Read>(Read{.request = std::string(request), .answer = std::nullopt}));
  return reads_.back();
}

base::Result<std::string, int> KeptConnection::exchange(std::string_view request) {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<Read> read = read_for(request);
  ++waiting_;
  // A caller wakes for good when its read is answered, or when that read is at the front and
  // nobody is sending. Of several callers sharing the read, the first to get the lock sends it;
  // the others then find sending_ set and wait on.
  turn_ended_.wait(lock, [&] { return read->answer.has_value() || (!sending_ && reads_.front() == read); });
  --waiting_;
  if (read->answer) return *read->answer;
  sending_ = true;
  lock.unlock();
  Turn turn(*this, read);
  turn.answer = send_and_receive(request);
  // The result is copied before the destructor moves the original into the shared read.
  return turn.answer;
}

std::size_t KeptConnection::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

base::Result<std::string, int> KeptConnection::send_and_receive(std::string_view request) {
  // `kept` tells whether the connection predates this call. It is false from the second round on,
  // so there are at most two attempts.
  for (bool kept = static_cast<bool>(fd_);; kept = false) {
    if (!fd_) {
      auto fresh = connect_to(socket_, server_);
      if (!fresh) return base::unexpected(fresh.error());
      fd_ = std::move(*fresh);
    }
    auto answer = exchange_on(fd_.get(), request, give_up_);
    // Only a complete answer leaves the connection open for the next exchange.
    if (answer && complete(*answer)) return answer;
    // Whatever came of this connection, the next exchange starts afresh: a
    // late answer must not be taken for the next request's.
    fd_ = manager::platform::UniqueFd();
    // A kept connection may have been closed by the peer since it last
    // answered: that says nothing about the peer now. A peer that took the
    // request and stayed silent would only keep a second one waiting.
    const bool silent = !answer && answer.error() == ETIMEDOUT;
    if (!kept || silent) return answer;
  }
}

}  // namespace tun
