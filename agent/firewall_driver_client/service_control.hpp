#pragma once
// The firewall driver's kernel-driver service "MarrowgateFirewall": opening,
// creating, starting, stopping and deleting it through the service manager.
// Every failure of a system call comes back as DeviceInterfaceError::Win32
// with the call's name ("OpenSCManagerW", "OpenServiceW", "CreateServiceW",
// "StartServiceW", "ControlService", "DeleteService") and its error code.

#include <boost/describe.hpp>

#include <cstdint>
#include <string_view>

#include "base/error/error.hpp"
#include "firewall_driver_client/device_interface_error.hpp"
#include "manager/src/platform/service_manager.hpp"

namespace firewall_driver_client {

inline constexpr std::string_view kServiceName = "MarrowgateFirewall";
inline constexpr std::string_view kServiceDisplayName = "Marrowgate Firewall Service";
// The driver file beside the agent's executable.
inline constexpr std::string_view kDriverFileName = "ostra_wfp.sys";
// SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE.
inline constexpr std::uint32_t kManagerAccess = 0x3;
// DELETE | SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS.
inline constexpr std::uint32_t kServiceAccess = 0x10034;
// SERVICE_QUERY_STATUS | SERVICE_INTERROGATE: a look that changes nothing.
inline constexpr std::uint32_t kQueryAccess = 0x84;

// The state the service manager reports after a stop request; a value
// outside the named ones is carried unchanged.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};
BOOST_DESCRIBE_ENUM(ServiceState, Stopped, StartPending, StopPending, Running, ContinuePending, PausePending,
                    Paused)

// The manager handle and one service handle opened through it. Closing
// (`close_service_handle`, or destruction) closes the service, then the
// manager.
struct ServiceHandle {
  manager::platform::ScHandle manager;
  manager::platform::ScHandle service;
};
using ServiceHandlePair = ServiceHandle;

// DeviceInterfaceError::Win32 with `name` and the call's error code.
DeviceInterfaceError last_error_with_context(std::string_view name, const manager::platform::OsError& error);

// The local manager, default database, with kManagerAccess.
base::Result<manager::platform::ScHandle, DeviceInterfaceError> open_sc_manager(
    manager::platform::ServiceManager& scm);

// The manager, then the service `name` with kServiceAccess. When the
// service cannot be opened the manager is closed before returning.
base::Result<ServiceHandle, DeviceInterfaceError> open_service(manager::platform::ServiceManager& scm,
                                                               std::string_view name);

// open_service of "MarrowgateFirewall".
base::Result<ServiceHandle, DeviceInterfaceError> open_firewall_service(manager::platform::ServiceManager& scm);

// Registers "MarrowgateFirewall" as a kernel driver (system start, normal
// error control) for the driver file `driver_path`. A path holding a NUL
// fails with ContainsNul before anything is asked of the manager.
base::Result<ServiceHandle, DeviceInterfaceError> create_firewall_service(manager::platform::ServiceManager& scm,
                                                                          std::string_view driver_path);

// StartServiceW without arguments; does not wait for the service to run.
base::Result<void, DeviceInterfaceError> start_service(const ServiceHandle& handle);

// SERVICE_CONTROL_STOP; does not wait for the stopped state.
base::Result<ServiceState, DeviceInterfaceError> stop_service(const ServiceHandle& handle);

// Marks the service for deletion; the manager removes it once it is stopped
// and its last handle is closed.
base::Result<void, DeviceInterfaceError> delete_service(const ServiceHandle& handle);

// Whether "MarrowgateFirewall" runs, as the manager reports it to an
// INTERROGATE: Stopped for a service that is registered and not running
// (1062); a service that is not registered fails with OpenServiceW 1060.
base::Result<ServiceState, DeviceInterfaceError> query_firewall_service(manager::platform::ServiceManager& scm);

void close_service_handle(ServiceHandle handle);

}  // namespace firewall_driver_client
