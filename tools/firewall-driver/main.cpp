// The firewall driver's stand-in: the program that the service manager runs
// while the kernel-driver service "MarrowgateFirewall" is running. It serves
// the driver's device as a Unix socket in the platform folder, one packet
// per write, and applies each write's requests before it answers the write
// with its status (four bytes, little-endian: 0, or the system error code
// the write fails with), as a driver completes a write only once it has
// acted on it. BlockInbound set drops unsolicited inbound traffic with an
// nftables table of its own; clear (or the end of the service) removes that
// table, and so does the next start, or `--unload`, after a driver that was
// killed. While it blocks, the driver looks at its table before each write
// and every few seconds: one that another program removed or changed is put
// back, with a WARN line on standard error (the driver's log). Every
// write's bytes are appended, in hexadecimal, one line per write, to a log
// beside the socket that tests read, before it is answered.
//
// When MG_DRIVER_READY_FD names a descriptor, one byte is written to it once
// the device accepts connections, so that a start can wait for the driver as
// Windows waits for a driver's entry point.
//
// MG_FIREWALL_DRIVER_NFT names another nft program (tests make it fail).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/hex.hpp"
#include "firewall_driver_client/device.hpp"
#include "firewall_driver_client/firewall_request.hpp"
#include "manager/src/platform/firewall_device.hpp"
#include "manager/src/platform/linux/inbound_block.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace {

namespace fdc = firewall_driver_client;
namespace mp = manager::platform;

constexpr std::string_view kTable = "mg_firewall_driver";
// A write is a few bytes; a longer packet is cut here and refused.
constexpr std::size_t kMaxWriteBytes = 1 << 16;
// A client that neither writes nor closes is dropped after this long.
constexpr std::chrono::milliseconds kClientPatience{5000};
// How often the table is looked at while the driver blocks: nftables can
// be changed by any program of the machine's administrator.
constexpr std::chrono::milliseconds kCheckPeriod{5000};

constexpr std::uint32_t kErrorGenFailure = 31;        // ERROR_GEN_FAILURE
constexpr std::uint32_t kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(g_stop_pipe[1], &byte, 1);
}

void say(const std::string& line) { std::fprintf(stderr, "mg-firewall-driver: %s\n", line.c_str()); }

std::string nft_program() {
  const char* program = std::getenv("MG_FIREWALL_DRIVER_NFT");
  return program && *program ? program : std::string(mp::kNftProgram);
}

void log_bytes(const std::filesystem::path& log, std::span<const std::uint8_t> bytes) {
  std::ofstream out(log, std::ios::app);
  out << base::codec::hex_encode(bytes) << '\n';
}

// Whether this driver's table is in place; nothing is asked of nftables
// while there is nothing to add or remove.
bool g_blocking = false;
// The table as listed right after it was applied, and when it is next
// looked at.
std::string g_applied_listing;
std::chrono::steady_clock::time_point g_next_check = std::chrono::steady_clock::time_point::max();

// Applies (or removes) the table and notes what it then looks like.
base::Result<void> set_block(bool block) {
  if (auto applied = mp::set_inbound_block(kTable, block, nft_program()); !applied) return applied;
  g_blocking = block;
  g_applied_listing.clear();
  g_next_check = std::chrono::steady_clock::time_point::max();
  if (!block) return {};
  // A listing that fails now is taken as changed at the next look.
  if (auto listed = mp::list_inbound_block(kTable, nft_program())) g_applied_listing = std::move(*listed);
  g_next_check = std::chrono::steady_clock::now() + kCheckPeriod;
  return {};
}

// Puts the table back when another program removed or changed it while
// the driver blocks.
void keep_block_in_force() {
  if (!g_blocking) return;
  g_next_check = std::chrono::steady_clock::now() + kCheckPeriod;
  const auto listed = mp::list_inbound_block(kTable, nft_program());
  if (listed && !g_applied_listing.empty() && *listed == g_applied_listing) return;
  if (auto applied = set_block(true); !applied) {
    say("WARN: the inbound block is no longer in force (removed or changed by another program) and cannot be "
        "applied again: " + applied.error().message());
    return;
  }
  say("WARN: the inbound block was no longer in force (removed or changed by another program); applied it again");
}

// Milliseconds until the next look at the table (-1: none), at most `limit`
// when one is given.
int poll_timeout(std::optional<std::chrono::steady_clock::time_point> limit = std::nullopt) {
  auto until = g_next_check;
  if (limit) until = std::min(until, *limit);
  if (until == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

void check_when_due() {
  if (std::chrono::steady_clock::now() >= g_next_check) keep_block_in_force();
}

// Applies the requests of one write; the first failure is the write's.
std::uint32_t apply(std::span<const std::uint8_t> rest) {
  keep_block_in_force();
  std::vector<fdc::FirewallRequest> requests;
  while (!rest.empty()) {
    auto decoded = fdc::decode_request(rest);
    if (!decoded) {
      say("refusing malformed request: " + decoded.error());
      return kErrorInvalidParameter;
    }
    rest = rest.subspan(decoded->size);
    requests.push_back(std::move(decoded->request));
  }
  for (const auto& request : requests) {
    const auto* block = std::get_if<fdc::BlockInboundRequest>(&request);
    if (!block || (!block->block && !g_blocking)) continue;
    if (auto applied = set_block(block->block); !applied) {
      say("cannot apply the inbound block: " + applied.error().message());
      return kErrorGenFailure;
    }
  }
  return 0;
}

void answer(int fd, std::uint32_t status) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(status >> 8),
                                          static_cast<std::uint8_t>(status >> 16),
                                          static_cast<std::uint8_t>(status >> 24)};
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Serves one connection: each packet is one write, applied, logged and
// answered, until the client closes or goes quiet.
void serve(int fd, const std::filesystem::path& log) {
  std::vector<std::uint8_t> buffer(kMaxWriteBytes);
  auto give_up = std::chrono::steady_clock::now() + kClientPatience;
  for (;;) {
    std::array<pollfd, 2> p{pollfd{fd, POLLIN, 0}, pollfd{g_stop_pipe[0], POLLIN, 0}};
    const int ready = ::poll(p.data(), p.size(), poll_timeout(give_up));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || p[1].revents != 0) return;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= give_up) return;
      check_when_due();
      continue;
    }
    give_up = std::chrono::steady_clock::now() + kClientPatience;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (static_cast<std::size_t>(n) > buffer.size()) {
      answer(fd, kErrorInvalidParameter);
      continue;
    }
    const std::span<const std::uint8_t> write(buffer.data(), static_cast<std::size_t>(n));
    const std::uint32_t status = apply(write);
    log_bytes(log, write);
    answer(fd, status);
  }
}

// The table of a driver that was killed has no owner left to remove it.
bool remove_leftover_table() {
  if (auto removed = mp::set_inbound_block(kTable, false, nft_program()); !removed) {
    say("cannot remove the inbound block: " + removed.error().message());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--unload") return remove_leftover_table() ? 0 : 1;
  if (argc != 1) {
    say("usage: mg-firewall-driver [--unload]");
    return 2;
  }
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
  // Before the device opens: no request can find a table it did not make.
  remove_leftover_table();
  mp::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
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
    if (::poll(fds.data(), fds.size(), poll_timeout()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    check_when_due();
    if ((fds[0].revents & POLLIN) == 0) continue;
    mp::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) serve(client.get(), log_path);
  }
  // The driver unloading takes its filter with it.
  ::unlink(path.c_str());
  if (!g_blocking) return 0;
  remove_leftover_table();
  return 0;
}
