/*
 * Moves the calling thread into namespaces of its own, runs commands there and probes what gets
 * through. PrivateNetwork::enter() keeps descriptors of the thread's old namespaces, which the
 * destructor needs to go back. Commands pass through try_sh(), and sh() adds a test failure when
 * one exits non-zero. The pings, the making of TCP sockets and the search for wireguard-go act in
 * the network namespace the calling thread is in at that moment, so it matters which thread calls
 * them and whether inside in_named_network().
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "manager/src/platform/linux/test_support.hpp"

namespace tests::support {

namespace {

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Searches a fixed list of folders, not the caller's PATH: ip is /usr/sbin/ip if that can be run,
// otherwise /usr/bin/ip is tried. A name with a slash, or one found nowhere, comes back unchanged.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const auto path = std::filesystem::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return name;
}

}  // namespace

std::variant<std::unique_ptr<PrivateNetwork>, std::string> PrivateNetwork::enter() {
  if (::geteuid() != 0) return std::string("not running as root");
  // The thread's own entry, not /proc/self, which shows the main thread's namespaces: unshare and
  // setns move only the calling thread.
  const int net = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int mnt = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (net < 0 || mnt < 0) {
    std::string reason = why("open /proc/thread-self/ns");
    if (net >= 0) ::close(net);
    if (mnt >= 0) ::close(mnt);
    return reason;
  }
  // Owns both descriptors from here on, so each early return below goes through the destructor,
  // which enters the saved namespaces again.
  std::unique_ptr<PrivateNetwork> network(new PrivateNetwork(net, mnt));
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return why("unshare");
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("make mounts private");
  // Comes after the change to private mounts, or this tmpfs could also appear over the machine's
  // own /run.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return why("mount /run");
  const Outcome lo = try_sh({"ip", "link", "set", "lo", "up"});
  if (lo.exit_code != 0) return "ip link set lo up: " + lo.err;
  return network;
}

PrivateNetwork::~PrivateNetwork() {
  // The mount namespace first: entering it needs the thread's own view of /.
  if (::setns(saved_mnt_, CLONE_NEWNS) != 0) ADD_FAILURE() << why("return to the mount namespace");
  if (::setns(saved_net_, CLONE_NEWNET) != 0) ADD_FAILURE() << why("return to the network namespace");
  ::close(saved_mnt_);
  ::close(saved_net_);
}

Outcome try_sh(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  return run(find_program(argv.front()), args, Environment::inherited());
}

// Changes the network namespace alone, so work still sees the private network's mounts. When a
// namespace cannot be opened or entered, the test fails and work is not run.
void in_named_network(const std::string& name, const std::function<void()>& work) {
  const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (here < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << why(("enter network namespace " + name).c_str());
  } else {
    work();
    if (::setns(here, CLONE_NEWNET) != 0) ADD_FAILURE() << why("return from network namespace");
  }
  if (here >= 0) ::close(here);
  if (there >= 0) ::close(there);
}

std::string sh(const std::vector<std::string>& argv) {
  Outcome outcome = try_sh(argv);
  if (outcome.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << line << "exited with " << outcome.exit_code << "\nout: " << outcome.out
                  << "\nerr: " << outcome.err;
  }
  return outcome.out;
}

}  // namespace tests::support

namespace tests::support {

namespace {

// The Internet checksum: the ones' complement of the sum of big-endian 16-bit words, with carries
// folded back in. An echo request with id 0x1234 and sequence 1 adds 0x0800, 0x1234 and 0x0001 to
// 0x1a35, which gives 0xe5ca.
std::uint16_t checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

bool ping(const std::string& ipv4_address, std::chrono::milliseconds patience) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    ADD_FAILURE() << why("raw ICMP socket");
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4_address.c_str(), &to.sin_addr) != 1) {
    ::close(fd);
    ADD_FAILURE() << "not an IPv4 address: " << ipv4_address;
    return false;
  }
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::uint16_t sequence = 0;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    // Type 8 (echo request), code 0, a checksum that must be zero while it is computed, then id
    // and sequence, high byte first; the other eight bytes stay zero.
    unsigned char request[16] = {8, 0, 0, 0, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
                                 static_cast<unsigned char>(sequence >> 8), static_cast<unsigned char>(sequence)};
    ++sequence;
    const std::uint16_t sum = checksum(request, sizeof request);
    request[2] = static_cast<unsigned char>(sum >> 8);
    request[3] = static_cast<unsigned char>(sum);
    (void)::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A round takes its 200 ms even when the send failed, so an address not reachable yet is tried
    // again until the deadline.
    const auto wait_until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    while (!answered) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      unsigned char reply[1500];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t got = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      // A raw socket is handed other ICMP traffic too. 28 bytes are the shortest IP header (20)
      // and the ICMP header (8).
      if (got < 28 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
      // The low four bits count 32-bit words: 0x45 gives 5 times 4, or 20 bytes, and IP options
      // make it longer.
      const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0f) * 4;  // the IP header
      if (static_cast<std::size_t>(got) < header + 8) continue;
      const unsigned char* icmp = reply + header;
      // Type 0 is an echo reply; for a local address the request itself (type 8) arrives here as
      // well and is passed over. The sequence is not compared, so a late reply to an earlier round
      // counts.
      answered = icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id;
    }
  }
  ::close(fd);
  return answered;
}

bool ping6(const std::string& ipv6_address, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Tries at least once, whatever the patience; the last try may run about a second past the
  // deadline.
  do {
    if (try_sh({"ping", "-6", "-n", "-q", "-c", "1", "-W", "1", ipv6_address}).exit_code == 0) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace tests::support

namespace tests::support {

namespace {

// An IPv4 or IPv6 address (by its text) and port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress socket_address(const std::string& address, std::uint16_t port) {
  SocketAddress at;
  if (address.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(at.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) ADD_FAILURE() << "not an address: " << address;
    at.size = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(at.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) ADD_FAILURE() << "not an address: " << address;
    at.size = sizeof v6;
  }
  return at;
}

// Never negative, because poll takes a negative timeout as no limit.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

TcpSocket TcpSocket::listen_on(const std::string& address, std::uint16_t port) {
  const SocketAddress at = socket_address(address, port);
  TcpSocket socket(::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(socket.fd(), at.get(), at.size) != 0 || ::listen(socket.fd(), 8) != 0) {
    ADD_FAILURE() << why(("listen on " + address).c_str());
    return {};
  }
  return socket;
}

TcpSocket TcpSocket::connect_to(const std::string& address, std::uint16_t port, std::chrono::milliseconds patience) {
  const SocketAddress to = socket_address(address, port);
  // Non-blocking, so that the poll below, not the kernel's SYN retries, sets how long to wait. The
  // socket stays non-blocking for the caller.
  TcpSocket socket(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (::connect(socket.fd(), to.get(), to.size) != 0 && errno != EINPROGRESS) {
    return {};
  }
  pollfd ready{socket.fd(), POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  // The socket becomes writable on failure too; SO_ERROR tells the cases apart, for example with
  // ECONNREFUSED.
  if (::poll(&ready, 1, static_cast<int>(patience.count())) != 1 ||
      ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return {};
  }
  return socket;
}

bool reply_arrives(const TcpSocket& listener, const TcpSocket& outbound, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  pollfd pending{listener.fd(), POLLIN, 0};
  if (::poll(&pending, 1, remaining_ms(deadline)) != 1) return false;
  const TcpSocket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted || ::send(accepted.fd(), "ok", 2, MSG_NOSIGNAL) != 2) return false;
  pollfd readable{outbound.fd(), POLLIN, 0};
  char buffer[2] = {};
  return ::poll(&readable, 1, remaining_ms(deadline)) == 1 && ::recv(outbound.fd(), buffer, sizeof buffer, 0) == 2;
}

std::optional<int> wireguard_go_serving(const std::string& iface) {
  namespace fs = std::filesystem;
  // A process that ends under the read fails it with ESRCH, which an
  // iterator over the stream's buffer would throw; the stream operator
  // leaves the text short instead.
  const auto read = [](const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::error_code ec;
  // The link's text names the namespace by its inode number, so processes in the same one show
  // equal texts.
  const auto own_net = fs::read_symlink("/proc/thread-self/ns/net", ec);
  if (ec) return std::nullopt;
  // The command line's arguments are NUL-separated.
  const std::string wanted = std::string("-f") + '\0' + iface + '\0';
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    // A process that has gone leaves an empty text or path, so it is skipped.
    if (read(entry.path() / "comm") != "wireguard-go\n" || fs::read_symlink(entry.path() / "ns" / "net", gone) != own_net) {
      continue;
    }
    if (read(entry.path() / "cmdline").find(wanted) != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

bool unix_socket_listening(const std::string& path) {
  return manager::platform::testing::connect_unix_socket(path).valid();
}

void refuse_unmarked_name_lookups(std::uint32_t mark) {
  // The local table's rule moves behind the refusal, which would never be
  // met before it for a loopback address.
  const std::string marked = std::to_string(mark);
  // Rules are tried by ascending pref. A marked query to a loopback address finds its route at 5;
  // an unmarked one goes on to 10 and is refused there.
  sh({"ip", "rule", "add", "pref", "5", "fwmark", marked, "lookup", "local"});
  sh({"ip", "rule", "add", "pref", "10", "ipproto", "udp", "dport", "53", "unreachable"});
  sh({"ip", "rule", "add", "pref", "100", "lookup", "local"});
  // Removed last, so that the local table is never without a rule; until then the rule at 0 still
  // catches loopback queries before the refusal.
  sh({"ip", "rule", "del", "pref", "0"});
}

}  // namespace tests::support
