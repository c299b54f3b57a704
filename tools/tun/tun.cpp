// The WireGuard driver library of the Linux build: the twelve entry points
// of driver_abi.hpp over wireguard-go and rtnetlink.
//
// - An adapter is a wireguard-go process serving a TUN interface. Linux
//   names interfaces with at most 15 bytes, so an adapter name that is no
//   valid interface name ("Marrowgate Secure Connection") is mapped to
//   "mg" and 8 hexadecimal digits of its FNV-1a hash; the log names both.
// - Creating starts `wireguard-go -f <interface>` and waits until its
//   configuration socket answers; a name whose socket someone listens at
//   already is refused, with nothing sent there. Opening finds only an
//   adapter this library started and whose wireguard-go still serves it (on
//   Linux an adapter ends with the process that made it, so anything else at
//   the name is another program's, and the keys never go to it). Closing a
//   created adapter ends its wireguard-go (the interface goes with it);
//   closing an opened one leaves it.
// - The LUID holds the interface index (manager/src/platform/linux/luid.hpp).
// - wireguard-go's sockets carry the agent's mark (base/net/socket_mark.hpp),
//   given before anything else.
// - Configuration goes through the socket's "set=1" and "get=1"; the state
//   (up, down) through rtnetlink. An adapter that is down sends nothing: the
//   keepalives of a configuration set then are written when it comes up.
// - wireguard-go's lines reach the logger while the adapter's logging is on:
//   "DEBUG:" lines as information, "ERROR:" lines as errors, anything else
//   as warnings. The library's own messages always do.
// - A failing call leaves a Win32 code in errno.
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/codec/utf.hpp"
#include "base/net/socket_mark.hpp"
#include "manager/src/platform/linux/luid.hpp"
#include "manager/src/platform/linux/netlink.hpp"
#include "manager/src/wireguard/driver_abi.hpp"
#include "manager/src/wireguard/driver_config.hpp"
#include "uapi.hpp"
#include "wireguard_go.hpp"

#define MG_TUN_EXPORT extern "C" __attribute__((visibility("default")))

namespace abi = manager::wireguard::abi;

// Win32 codes this library answers with.
namespace {
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorGenFailure = 31;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorAlreadyExists = 183;
constexpr int kErrorNotFound = 1168;
constexpr int kErrorTimeout = 1460;

constexpr auto kStartPatience = std::chrono::seconds(10);
// How long the configuration a size query read may serve the call that
// follows it (the caller only allocates in between).
constexpr auto kPendingFreshness = std::chrono::seconds(1);
}  // namespace

struct manager::wireguard::abi::WgAdapter {
  std::string name;            // the adapter's name as given
  std::string interface_name;  // the kernel's
  bool created = false;
  // The wireguard-go an opened adapter's requests go to (the one the
  // adapter it found started).
  std::optional<pid_t> server;
  std::shared_ptr<std::atomic<std::uint32_t>> logging = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unique_ptr<tun::WireguardGo> process;
  // The configuration a size query read, per calling thread, for that
  // thread's next call with a buffer (if it comes at once): reading the
  // configuration (size, then bytes) then costs one exchange with
  // wireguard-go instead of two, and the bytes are the ones the size was
  // reported for.
  struct Pending {
    std::thread::id thread;
    std::chrono::steady_clock::time_point read_at;
    std::vector<std::byte> buffer;
  };
  std::mutex pending_mutex;
  std::vector<Pending> pending;
  // Reads of the configuration (the counters every second among them) keep
  // their connection to wireguard-go.
  std::unique_ptr<tun::KeptConnection> reads;
  // The keepalives of a configuration set while the interface was down,
  // written when it comes up. wireguard-go sends a peer's first keepalive as
  // soon as it has one, whatever the interface's state; the driver this
  // library stands in for sends nothing from an adapter that is down, so a
  // bring-up routes the peer's endpoint before its first handshake leaves.
  std::mutex held_mutex;
  std::vector<manager::wireguard::PeerConfig> held_keepalives;
};

namespace {

std::atomic<abi::LoggerCallback> g_logger{nullptr};

std::uint64_t now_filetime() {
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100) +
         116444736000000000ULL;
}

void emit(abi::LoggerLevel level, std::string_view text) {
  const abi::LoggerCallback logger = g_logger.load();
  if (logger == nullptr) return;
  const auto wide = base::codec::utf8_to_utf16(base::codec::utf8_lossy(text));
  if (!wide) return;
  logger(level, now_filetime(), wide->c_str());
}

std::string narrow(const char16_t* text) {
  return text == nullptr ? std::string() : base::codec::utf16_to_utf8_lossy(text);
}

bool valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") return false;
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
         std::string_view::npos;
}

std::string interface_name_for(std::string_view name) {
  if (valid_interface_name(name)) return std::string(name);
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return fmt::format("mg{:08x}", hash);
}

// Only when that process answers: nothing goes to another listener.
bool socket_answers(const std::string& interface_name, pid_t server) {
  const auto answer = tun::exchange(tun::socket_path(interface_name), "get=1\n\n", server);
  return answer && tun::answer_errno(*answer) == 0;
}

// Whom the adapter's requests may go to: the wireguard-go it started, for an
// adapter it created; the one the adapter it found started, for one it
// opened.
std::optional<pid_t> server_of(const abi::WgAdapter* adapter) {
  if (!adapter->process) return adapter->server;
  return adapter->process->pid();
}

int win32_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ESRCH: return kErrorNotFound;
    case EPERM:
    case EACCES: return kErrorAccessDenied;
    case EINVAL: return kErrorInvalidParameter;
    default: return kErrorGenFailure;
  }
}

// "DEBUG: (wg0) 2024/01/02 03:04:05 Message" -> level and "Message".
std::pair<abi::LoggerLevel, std::string_view> parse_line(std::string_view line, std::string_view interface_name) {
  abi::LoggerLevel level = abi::kLogWarn;
  if (line.starts_with("DEBUG: ")) {
    level = abi::kLogInfo;
    line.remove_prefix(7);
  } else if (line.starts_with("ERROR: ")) {
    level = abi::kLogError;
    line.remove_prefix(7);
  } else {
    return {level, line};
  }
  const std::string prefix = fmt::format("({}) ", interface_name);
  if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  // The date and time: "YYYY/MM/DD HH:MM:SS ".
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[19] == ' ') line.remove_prefix(20);
  return {level, line};
}

struct StartLog {
  std::mutex mutex;
  std::deque<std::string> last;  // the last lines, for a failed start
};

abi::WgAdapter* start_adapter(const std::string& name, const std::string& interface_name, const std::string& type,
                              const abi::Guid& guid) {
  auto adapter = std::make_unique<abi::WgAdapter>();
  adapter->name = name;
  adapter->interface_name = interface_name;
  adapter->created = true;
  auto start_log = std::make_shared<StartLog>();
  tun::WireguardGo::LineHandler on_line = [logging = adapter->logging, interface_name,
                                           start_log](std::string_view line) {
    {
      std::lock_guard lock(start_log->mutex);
      start_log->last.emplace_back(line);
      if (start_log->last.size() > 5) start_log->last.pop_front();
    }
    const std::uint32_t mode = logging->load();
    if (mode == abi::kAdapterLogOff) return;
    const auto [level, text] = parse_line(line, interface_name);
    if (mode == abi::kAdapterLogOnWithPrefix) {
      emit(level, fmt::format("({}) {}", interface_name, text));
    } else {
      emit(level, text);
    }
  };
  // The notice (which makes the agent look at its adapters at once) goes
  // out at the first sign of the end, the removal of the interface: the
  // socket file is cleared by then, so that whoever acts on it finds the
  // adapter gone. How the process ended follows once it is reaped.
  tun::WireguardGo::ExitHandler on_exit = [interface_name](const std::string& how, bool first) {
    if (!first) {
      emit(abi::kLogInfo, fmt::format("wireguard-go for {} {}", interface_name, how));
      return;
    }
    emit(abi::kLogError, fmt::format("{}{} (wireguard-go {})",
                                     base::codec::utf16_to_utf8_lossy(abi::kAdapterEndedNotice), interface_name,
                                     how));
  };
  int error = 0;
  adapter->process = tun::WireguardGo::start(interface_name, std::move(on_line), std::move(on_exit), error);
  if (!adapter->process) {
    emit(abi::kLogError, fmt::format("Failed to start {}: {}", tun::kWireguardGo, std::strerror(error)));
    errno = win32_from_errno(error);
    return nullptr;
  }
  adapter->reads = std::make_unique<tun::KeptConnection>(tun::socket_path(interface_name), tun::kAnswerWait,
                                                         adapter->process->pid());
  const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
  while (!socket_answers(interface_name, adapter->process->pid())) {
    const bool gone = !adapter->process->running();
    if (gone || std::chrono::steady_clock::now() >= deadline) {
      adapter->process->stop();
      std::string last;
      {
        std::lock_guard lock(start_log->mutex);
        for (const auto& line : start_log->last) last += (last.empty() ? "" : "; ") + line;
      }
      emit(abi::kLogError, fmt::format("wireguard-go for {} {}: {}", interface_name,
                                      gone ? adapter->process->end_text() : "did not answer in time", last));
      errno = gone ? kErrorGenFailure : kErrorTimeout;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (const unsigned index = ::if_nametoindex(interface_name.c_str()); index != 0) {
    adapter->process->serve(static_cast<int>(index));
  }
  // Before any configuration, so before its first datagram: the agent's
  // rule for the mark sends them to the peer's endpoint by the LAN, never
  // into the tunnel they carry, and leaves every other program's traffic to
  // the endpoint to the tunnel's routes.
  const auto marked = tun::exchange(tun::socket_path(interface_name),
                                    fmt::format("set=1\nfwmark={}\n\n", base::net::kAgentSocketMark),
                                    adapter->process->pid());
  if (!marked || tun::answer_errno(*marked) != 0) {
    adapter->process->stop();
    emit(abi::kLogError, fmt::format("wireguard-go for {} did not take the agent's mark: {}", interface_name,
                                    marked ? fmt::format("errno={}", tun::answer_errno(*marked))
                                           : std::string(std::strerror(marked.error()))));
    errno = marked ? kErrorGenFailure : win32_from_errno(marked.error());
    return nullptr;
  }
  emit(abi::kLogInfo, fmt::format("Created adapter \"{}\" of type \"{}\" as {} (GUID {:08X}-{:04X}-{:04X}-...)", name,
                                 type, interface_name, guid.data1, guid.data2, guid.data3));
  return adapter.release();
}

// A created adapter whose wireguard-go has ended or lost its interface is
// gone, even where an interface of its name exists again.
bool ended(abi::WgAdapter* adapter) { return adapter->created && adapter->process && adapter->process->ended(); }

std::vector<std::byte> take_pending(abi::WgAdapter* adapter) {
  const std::lock_guard lock(adapter->pending_mutex);
  auto& pending = adapter->pending;
  const auto it = std::find_if(pending.begin(), pending.end(),
                               [](const auto& entry) { return entry.thread == std::this_thread::get_id(); });
  if (it == pending.end()) return {};
  std::vector<std::byte> buffer = std::move(it->buffer);
  const bool fresh = std::chrono::steady_clock::now() - it->read_at < kPendingFreshness;
  pending.erase(it);
  return fresh ? buffer : std::vector<std::byte>{};
}

void keep_pending(abi::WgAdapter* adapter, std::vector<std::byte> buffer) {
  const std::lock_guard lock(adapter->pending_mutex);
  adapter->pending.push_back({.thread = std::this_thread::get_id(),
                              .read_at = std::chrono::steady_clock::now(),
                              .buffer = std::move(buffer)});
}

int interface_index(abi::WgAdapter* adapter) {
  if (ended(adapter)) return 0;
  return static_cast<int>(::if_nametoindex(adapter->interface_name.c_str()));
}

}  // namespace

MG_TUN_EXPORT abi::AdapterHandle WireGuardCreateAdapter(const char16_t* name, const char16_t* tunnel_type,
                                                        const abi::Guid* requested_guid) {
  if (name == nullptr || tunnel_type == nullptr || requested_guid == nullptr) {
    errno = kErrorInvalidParameter;
    return nullptr;
  }
  const std::string adapter_name = narrow(name);
  const std::string interface_name = interface_name_for(adapter_name);
  tun::WireguardGo::settle(interface_name);
  // Only connected to: whoever listens there is sent nothing.
  if (tun::listening(tun::socket_path(interface_name))) {
    emit(abi::kLogError, fmt::format("Adapter \"{}\" ({}) exists already", adapter_name, interface_name));
    errno = kErrorAlreadyExists;
    return nullptr;
  }
  return start_adapter(adapter_name, interface_name, narrow(tunnel_type), *requested_guid);
}

MG_TUN_EXPORT abi::AdapterHandle WireGuardOpenAdapter(const char16_t* name) {
  if (name == nullptr) {
    errno = kErrorInvalidParameter;
    return nullptr;
  }
  const std::string adapter_name = narrow(name);
  const std::string interface_name = interface_name_for(adapter_name);
  std::optional<pid_t> server = tun::WireguardGo::serving_pid(interface_name);
#ifdef MG_TUN_OPENS_OWN_LISTENERS
  // Test build: a socket this very process serves stands for an adapter.
  if (!server) server = ::getpid();
#endif
  if (!server || !socket_answers(interface_name, *server)) {
    emit(abi::kLogError, fmt::format("Failed to find matching adapter name \"{}\" ({})", adapter_name, interface_name));
    errno = kErrorFileNotFound;
    return nullptr;
  }
  auto* adapter = new abi::WgAdapter();
  adapter->name = adapter_name;
  adapter->interface_name = interface_name;
  adapter->server = server;
  adapter->reads = std::make_unique<tun::KeptConnection>(tun::socket_path(interface_name), tun::kAnswerWait, server);
  return adapter;
}

MG_TUN_EXPORT void WireGuardCloseAdapter(abi::AdapterHandle adapter) {
  if (adapter == nullptr) return;
  const std::unique_ptr<abi::WgAdapter> owned(adapter);
  if (!owned->created || !owned->process) return;
  if (!owned->process->serving()) {
    // It took its interface along (or lost it); an interface of that name
    // now is another adapter's. What is left of the process is not waited
    // for: the kernel may take tens of milliseconds more to end it, and a
    // new adapter of the same name need not wait for that.
    tun::WireguardGo::release(std::move(owned->process));
  } else {
    owned->process->stop();
    // wireguard-go takes its interface along; a leftover one goes here.
    if (const int index = static_cast<int>(::if_nametoindex(owned->interface_name.c_str())); index != 0) {
      (void)manager::platform::netlink::delete_link(index);
    }
  }
  emit(abi::kLogInfo, fmt::format("Removed adapter \"{}\" ({})", owned->name, owned->interface_name));
}

MG_TUN_EXPORT void WireGuardGetAdapterLUID(abi::AdapterHandle adapter, std::uint64_t* luid) {
  if (luid == nullptr) return;
  const int index = adapter == nullptr ? 0 : interface_index(adapter);
  *luid = index == 0 ? 0 : manager::platform::luid_from_ifindex(static_cast<std::uint32_t>(index));
}

MG_TUN_EXPORT std::uint32_t WireGuardGetRunningDriverVersion() { return 0x00010000; }

#ifndef MG_TUN_WITHOUT_DELETE_DRIVER
MG_TUN_EXPORT abi::Bool WireGuardDeleteDriver() {
  // wireguard-go is a program, not an installed driver: nothing to remove.
  return 1;
}
#endif

MG_TUN_EXPORT void WireGuardSetLogger(abi::LoggerCallback logger) { g_logger.store(logger); }

MG_TUN_EXPORT abi::Bool WireGuardSetAdapterLogging(abi::AdapterHandle adapter, abi::AdapterLogState state) {
  if (adapter == nullptr || state > abi::kAdapterLogOnWithPrefix) {
    errno = kErrorInvalidParameter;
    return 0;
  }
  adapter->logging->store(state);
  return 1;
}

MG_TUN_EXPORT abi::Bool WireGuardGetAdapterState(abi::AdapterHandle adapter, abi::AdapterState* state) {
  if (adapter == nullptr || state == nullptr) {
    errno = kErrorInvalidParameter;
    return 0;
  }
  const int index = interface_index(adapter);
  if (index == 0) {
    errno = kErrorNotFound;
    return 0;
  }
  const auto flags = manager::platform::netlink::link_flags(index);
  if (!flags) {
    errno = win32_from_errno(flags.error());
    return 0;
  }
  *state = (*flags & IFF_UP) != 0 ? abi::kAdapterStateUp : abi::kAdapterStateDown;
  return 1;
}

namespace {

bool interface_up(abi::WgAdapter* adapter) {
  const int index = interface_index(adapter);
  if (index == 0) return false;
  const auto flags = manager::platform::netlink::link_flags(index);
  return flags && (*flags & IFF_UP) != 0;
}

// Writes the keepalives held back while the interface was down; 0 or the
// Win32 code of the failure.
int release_keepalives(abi::WgAdapter* adapter) {
  manager::wireguard::InterfaceConfig held;
  {
    const std::lock_guard lock(adapter->held_mutex);
    held.peers = std::move(adapter->held_keepalives);
    adapter->held_keepalives.clear();
  }
  if (held.peers.empty()) return 0;
  const auto answer = tun::exchange(tun::socket_path(adapter->interface_name), tun::set_request(held), server_of(adapter));
  if (!answer) return win32_from_errno(answer.error());
  return tun::answer_errno(*answer) == 0 ? 0 : kErrorGenFailure;
}

// What a configuration read shows: the keepalives held back count as set.
void show_held_keepalives(abi::WgAdapter* adapter, manager::wireguard::InterfaceConfig& config) {
  const std::lock_guard lock(adapter->held_mutex);
  for (const auto& held : adapter->held_keepalives) {
    for (auto& peer : config.peers) {
      if (peer.public_key == held.public_key && !peer.persistent_keepalive) {
        peer.persistent_keepalive = held.persistent_keepalive;
      }
    }
  }
}

}  // namespace

MG_TUN_EXPORT abi::Bool WireGuardSetAdapterState(abi::AdapterHandle adapter, abi::AdapterState state) {
  if (adapter == nullptr) {
    errno = kErrorInvalidParameter;
    return 0;
  }
  const int index = interface_index(adapter);
  if (index == 0) {
    errno = kErrorNotFound;
    return 0;
  }
  if (const int error = manager::platform::netlink::set_link_up(index, state == abi::kAdapterStateUp)) {
    errno = win32_from_errno(error);
    return 0;
  }
  if (state == abi::kAdapterStateUp) {
    if (const int error = release_keepalives(adapter)) {
      errno = error;
      return 0;
    }
  }
  return 1;
}

MG_TUN_EXPORT abi::Bool WireGuardGetConfiguration(abi::AdapterHandle adapter, abi::WgInterface* config,
                                                  std::uint32_t* bytes) {
  if (adapter == nullptr || bytes == nullptr) {
    errno = kErrorInvalidParameter;
    return 0;
  }
  if (ended(adapter)) {
    errno = kErrorNotFound;
    return 0;
  }
  // A size query replaces what this thread's last one left.
  std::vector<std::byte> buffer = take_pending(adapter);
  if (config == nullptr || buffer.empty()) {
    const auto answer = adapter->reads->exchange("get=1\n\n");
    if (!answer) {
      errno = win32_from_errno(answer.error());
      return 0;
    }
    auto parsed = tun::parse_get_answer(*answer);
    if (!parsed || tun::answer_errno(*answer) != 0) {
      emit(abi::kLogError, fmt::format("Unexpected configuration from {}", adapter->interface_name));
      errno = kErrorGenFailure;
      return 0;
    }
    show_held_keepalives(adapter, *parsed);
    buffer = manager::wireguard::encode_configuration(*parsed);
  }
  if (config == nullptr || *bytes < buffer.size()) {
    *bytes = static_cast<std::uint32_t>(buffer.size());
    keep_pending(adapter, std::move(buffer));
    errno = static_cast<int>(abi::kErrorMoreData);
    return 0;
  }
  std::memcpy(config, buffer.data(), buffer.size());
  *bytes = static_cast<std::uint32_t>(buffer.size());
  return 1;
}

MG_TUN_EXPORT abi::Bool WireGuardSetConfiguration(abi::AdapterHandle adapter, const abi::WgInterface* config,
                                                  std::uint32_t bytes) {
  if (adapter == nullptr || config == nullptr) {
    errno = kErrorInvalidParameter;
    return 0;
  }
  const auto decoded =
      manager::wireguard::decode_configuration(std::span(reinterpret_cast<const std::byte*>(config), bytes));
  if (!decoded) {
    emit(abi::kLogError, fmt::format("Refused configuration: {}", decoded.error().message()));
    errno = kErrorInvalidParameter;
    return 0;
  }
  manager::wireguard::InterfaceConfig applied = *decoded;
  std::vector<manager::wireguard::PeerConfig> held;
  if (!interface_up(adapter)) {
    for (auto& peer : applied.peers) {
      if (!peer.persistent_keepalive || *peer.persistent_keepalive == 0) continue;
      manager::wireguard::PeerConfig keepalive;
      keepalive.public_key = peer.public_key;
      keepalive.persistent_keepalive = peer.persistent_keepalive;
      held.push_back(std::move(keepalive));
      peer.persistent_keepalive = 0;
    }
  }
  const auto answer = tun::exchange(tun::socket_path(adapter->interface_name), tun::set_request(applied),
                                    server_of(adapter));
  if (!answer) {
    errno = win32_from_errno(answer.error());
    return 0;
  }
  if (const int code = tun::answer_errno(*answer); code != 0) {
    emit(abi::kLogError, fmt::format("{} refused the configuration (errno {})", adapter->interface_name, code));
    errno = kErrorInvalidParameter;
    return 0;
  }
  const std::lock_guard lock(adapter->held_mutex);
  adapter->held_keepalives = std::move(held);
  return 1;
}
