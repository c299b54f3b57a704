#pragma once
// The Network List Manager: the networks the system files its connected
// interfaces under, their names and their internet connectivity. The calls
// mirror its COM interfaces (each call may fail with an HRESULT carried as
// an OsError), so that the tunnel's labelling of its adapter's network walks
// the connections in batches as it does on Windows.
//
// On Linux the manager is a stand-in (file_nlm.hpp): networks from a JSON
// file in the platform folder plus one per live interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// NLM_CONNECTIVITY bits the agent names.
inline constexpr std::uint32_t kNlmConnectivityIpv4Internet = 0x40;
inline constexpr std::uint32_t kNlmConnectivityIpv6Internet = 0x400;

template <class T>
using NlmResult = base::Result<T, OsError>;

class Network {
 public:
  virtual ~Network() = default;
  virtual NlmResult<Guid> network_id() = 0;
  virtual NlmResult<std::string> name() = 0;
  virtual NlmResult<void> set_name(const std::string& name) = 0;
  virtual NlmResult<std::string> description() = 0;
  virtual NlmResult<std::uint32_t> domain_type() = 0;
  virtual NlmResult<std::uint32_t> connectivity() = 0;
};

class NetworkConnection {
 public:
  virtual ~NetworkConnection() = default;
  virtual NlmResult<Guid> adapter_id() = 0;
  virtual NlmResult<std::unique_ptr<Network>> network() = 0;
};

// An enumeration of the network connections.
class NetworkConnections {
 public:
  virtual ~NetworkConnections() = default;
  // Up to `count` further connections; none once the enumeration is done.
  virtual NlmResult<std::vector<std::unique_ptr<NetworkConnection>>> next(std::size_t count) = 0;
};

class NetworkListManager {
 public:
  virtual ~NetworkListManager() = default;
  virtual NlmResult<std::unique_ptr<NetworkConnections>> network_connections() = 0;
  virtual NlmResult<std::unique_ptr<Network>> get_network(const Guid& id) = 0;
};

// Creates a manager object (`nlm_create_instance`); each caller takes a
// fresh one and releases it when done.
using NlmFactory = std::function<NlmResult<std::unique_ptr<NetworkListManager>>()>;

// Whether the network with that id has IPv4 internet connectivity (0x40 set;
// every other bit is ignored). Fails with the error of fetching the network
// or reading its connectivity.
NlmResult<bool> nlm_has_ipv4_internet(NetworkListManager& nlm, const Guid& network_id);

}  // namespace manager::platform
