#pragma once
// The binary interface of the WireGuard driver library: the twelve entry
// points (C linkage), the configuration buffer and the logger callback. The
// agent's loader and the library (tools/tun) both build on this header, so
// the two always agree on the layout.
//
// Configuration buffer: one `WgInterface`, then for each of its peers one
// `WgPeer` directly followed by that peer's `WgAllowedIp` records. Every
// record is 8-byte aligned; sizes are in bytes. Address families are those
// of the Windows layout: 2 for IPv4, 23 for IPv6. Ports are in network
// byte order. Strings are NUL-terminated UTF-16.
//
// A failing call leaves a Win32 error code in `errno` (the calling thread's
// last error): 234 (more data) when a configuration buffer is too small,
// with the size needed written back.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace manager::wireguard::abi {

struct WgAdapter;  // opaque
using AdapterHandle = WgAdapter*;
using Bool = std::int32_t;

inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;
inline constexpr std::uint32_t kErrorMoreData = 234;

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

enum LoggerLevel : std::uint32_t { kLogInfo = 0, kLogWarn = 1, kLogError = 2 };
// Timestamp: 100-nanosecond intervals since 1601-01-01 (UTC).
using LoggerCallback = void (*)(LoggerLevel level, std::uint64_t timestamp, const char16_t* message);

// An error message that begins with this text is the library's notice that
// one of its adapters ended without being closed (its driver process died),
// sent at once; the rest of the message says which and how.
inline constexpr std::u16string_view kAdapterEndedNotice = u"Adapter ended unexpectedly: ";

enum AdapterLogState : std::uint32_t { kAdapterLogOff = 0, kAdapterLogOn = 1, kAdapterLogOnWithPrefix = 2 };
enum AdapterState : std::uint32_t { kAdapterStateDown = 0, kAdapterStateUp = 1 };

enum InterfaceFlags : std::uint32_t {
  kInterfaceHasPublicKey = 1 << 0,
  kInterfaceHasPrivateKey = 1 << 1,
  kInterfaceHasListenPort = 1 << 2,
  kInterfaceReplacePeers = 1 << 3,
};

enum PeerFlags : std::uint32_t {
  kPeerHasPublicKey = 1 << 0,
  kPeerHasPresharedKey = 1 << 1,
  kPeerHasPersistentKeepalive = 1 << 2,
  kPeerHasEndpoint = 1 << 3,
  kPeerReplaceAllowedIps = 1 << 5,
  kPeerRemove = 1 << 6,
  kPeerUpdateOnly = 1 << 7,
};

struct alignas(8) WgInterface {
  std::uint32_t flags;
  std::uint16_t listen_port;
  std::uint8_t private_key[32];
  std::uint8_t public_key[32];
  std::uint32_t peers_count;
};

struct SockaddrIn {
  std::uint16_t family;
  std::uint16_t port;  // network byte order
  std::uint8_t address[4];
  std::uint8_t zero[8];
};

struct SockaddrIn6 {
  std::uint16_t family;
  std::uint16_t port;  // network byte order
  std::uint32_t flow_info;
  std::uint8_t address[16];
  std::uint32_t scope_id;
};

union SockaddrInet {
  SockaddrIn ipv4;
  SockaddrIn6 ipv6;
  std::uint16_t family;
};

struct alignas(8) WgPeer {
  std::uint32_t flags;
  std::uint32_t reserved;
  std::uint8_t public_key[32];
  std::uint8_t preshared_key[32];
  std::uint16_t persistent_keepalive;  // seconds
  SockaddrInet endpoint;
  std::uint64_t tx_bytes;
  std::uint64_t rx_bytes;
  std::uint64_t last_handshake;  // 100-ns intervals since 1601, 0 for none
  std::uint32_t allowed_ips_count;
};

struct alignas(8) WgAllowedIp {
  union {
    std::uint8_t v4[4];
    std::uint8_t v6[16];
  } address;
  std::uint16_t address_family;
  std::uint8_t cidr;
};

static_assert(sizeof(WgInterface) == 80);
static_assert(sizeof(SockaddrInet) == 28);
static_assert(offsetof(WgPeer, endpoint) == 76);
static_assert(offsetof(WgPeer, tx_bytes) == 104);
static_assert(sizeof(WgPeer) == 136);
static_assert(sizeof(WgAllowedIp) == 24);

extern "C" {
using CreateAdapterFn = AdapterHandle (*)(const char16_t* name, const char16_t* tunnel_type, const Guid* requested);
using OpenAdapterFn = AdapterHandle (*)(const char16_t* name);
using CloseAdapterFn = void (*)(AdapterHandle adapter);
using GetAdapterLuidFn = void (*)(AdapterHandle adapter, std::uint64_t* luid);
using GetRunningDriverVersionFn = std::uint32_t (*)();
using DeleteDriverFn = Bool (*)();
using SetLoggerFn = void (*)(LoggerCallback logger);
using SetAdapterLoggingFn = Bool (*)(AdapterHandle adapter, AdapterLogState state);
using GetAdapterStateFn = Bool (*)(AdapterHandle adapter, AdapterState* state);
using SetAdapterStateFn = Bool (*)(AdapterHandle adapter, AdapterState state);
using GetConfigurationFn = Bool (*)(AdapterHandle adapter, WgInterface* config, std::uint32_t* bytes);
using SetConfigurationFn = Bool (*)(AdapterHandle adapter, const WgInterface* config, std::uint32_t bytes);
}

// The entry points' names, in the order they are resolved.
inline constexpr const char* kEntryPointNames[12] = {
    "WireGuardCreateAdapter",     "WireGuardOpenAdapter",          "WireGuardCloseAdapter",
    "WireGuardGetAdapterLUID",    "WireGuardGetRunningDriverVersion", "WireGuardDeleteDriver",
    "WireGuardSetLogger",         "WireGuardSetAdapterLogging",    "WireGuardGetAdapterState",
    "WireGuardSetAdapterState",   "WireGuardGetConfiguration",     "WireGuardSetConfiguration",
};

}  // namespace manager::wireguard::abi
