// The firewall driver's stand-in: the program that the service manager runs
// while the kernel-driver service "MarrowgateFirewall" is running. It serves
// the driver's device as a Unix socket in the platform folder, reads the
// requests written to it and applies them: BlockInbound set drops
// unsolicited inbound traffic with an nftables table of its own, clear (or
// the end of the service) removes that table. Every connection's bytes are
// appended, in hexadecimal, one line per connection, to a log beside the
// socket that tests read.
//
// When MG_DRIVER_READY_FD names a descriptor, one byte is written to it once
// the device accepts connections, so that a start can wait for the driver as
// Windows waits for a driver's entry point.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firewall_driver_client/device.hpp"
#include "firewall_driver_client/firewall_request.hpp"
#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/linux/inbound_block.hpp"
#include "manager/src/platform/linux/unique_fd.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace {

namespace fdc = firewall_driver_client;
namespace mp = manager::platform;

constexpr std::string_view kTable = "mg_firewall_driver";
// A request is a few bytes; anything beyond this is not read.
constexpr std::size_t kMaxConnectionBytes = 1 << 20;
// A client that neither writes nor closes is dropped after this long.
constexpr int kClientPatienceMs = 5000;

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(g_stop_pipe[1], &byte, 1);
}

void say(const std::string& line) { std::fprintf(stderr, "mg-firewall-driver: %s\n", line.c_str()); }

std::vector<std::uint8_t> read_connection(int fd) {
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kClientPatienceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    if (bytes.size() >= kMaxConnectionBytes) break;
  }
  return bytes;
}

void log_bytes(const std::filesystem::path& log, const std::vector<std::uint8_t>& bytes) {
  std::string line;
  for (const auto byte : bytes) line += fmt::format("{:02x}", byte);
  std::ofstream out(log, std::ios::app);
  out << line << '\n';
}

// Whether this driver's table is in place; nothing is asked of nftables
// while there is nothing to add or remove.
bool g_blocking = false;

void apply(const std::vector<std::uint8_t>& bytes) {
  std::span<const std::uint8_t> rest(bytes);
  while (!rest.empty()) {
    auto decoded = fdc::decode_request(rest);
    if (!decoded) {
      say("ignoring malformed request: " + decoded.error());
      return;
    }
    rest = rest.subspan(decoded->size);
    const auto* block = std::get_if<fdc::BlockInboundRequest>(&decoded->request);
    if (block && (block->block || g_blocking)) {
      if (auto applied = mp::set_inbound_block(kTable, block->block); !applied) {
        say("cannot apply the inbound block: " + applied.error().message());
      } else {
        g_blocking = block->block;
      }
    }
  }
}

}  // namespace

int main() {
  auto folder = mp::platform_directory();
  if (!folder) {
    say(folder.error().message());
    return 1;
  }
  const auto name = mp::device_socket_name(fdc::kDevicePath);
  const std::filesystem::path socket_path = *folder / std::string(name);
  const std::filesystem::path log_path = *folder / (std::string(name) + ".log");

  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof(address.sun_path)) {
    say("device path too long: " + path);
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  mp::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::unlink(path.c_str());
  // Only the owner (the service manager's user) may open the device.
  const mode_t old_mask = ::umask(0077);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(old_mask);
  if (!listener || bound != 0 || ::listen(listener.get(), 16) != 0) {
    say(fmt::format("cannot serve {}: {}", path, std::strerror(errno)));
    return 1;
  }
  if (const char* ready = std::getenv("MG_DRIVER_READY_FD")) {
    const int fd = std::atoi(ready);
    const char byte = 1;
    if (fd > 2 && ::write(fd, &byte, 1) == 1) ::close(fd);
  }

  for (;;) {
    std::array<pollfd, 2> fds{pollfd{listener.get(), POLLIN, 0}, pollfd{g_stop_pipe[0], POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    mp::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    const auto bytes = read_connection(client.get());
    client.reset();
    // Logged once applied, so that a reader of the log sees its effect.
    apply(bytes);
    log_bytes(log_path, bytes);
  }
  // The driver unloading takes its filter with it.
  ::unlink(path.c_str());
  if (!g_blocking) return 0;
  if (auto removed = mp::set_inbound_block(kTable, false); !removed) {
    say("cannot remove the inbound block: " + removed.error().message());
  }
  return 0;
}
