/*
 * Manages the firewall driver's Windows service through a ServiceManager passed in by the caller.
 * Opening or creating the service yields a ServiceHandle that owns both the manager handle and the
 * service handle; start, stop and delete then work on that pair and find the manager through the
 * service handle's owner. Querying opens its own short-lived handles and needs no pair. Failed
 * system calls become Win32 errors that carry the call's name, and nothing here waits or retries.
 */
#include "firewall_driver_client/service_control.hpp"

#include <string>
#include <utility>

namespace firewall_driver_client {

namespace mp = manager::platform;

namespace {

// Returning base::unexpected instead of a full result lets one helper serve functions with
// different success types.
base::unexpected<DeviceInterfaceError> failed(std::string_view name, const mp::OsError& error) {
  return base::unexpected(last_error_with_context(name, error));
}

// The manager a handle was opened through; a closed handle fails the call
// as Windows fails it for an invalid handle.
mp::ServiceManager* owner_of(const ServiceHandle& handle) { return handle.service.owner(); }

}  // namespace

DeviceInterfaceError last_error_with_context(std::string_view name, const mp::OsError& error) {
  return DeviceInterfaceError(DeviceInterfaceError::Win32{std::string(name), error.code});
}

base::Result<mp::ScHandle, DeviceInterfaceError> open_sc_manager(mp::ServiceManager& scm) {
  auto manager = scm.open_sc_manager(kManagerAccess);
  if (!manager) return failed("OpenSCManagerW", manager.error());
  return std::move(*manager);
}

base::Result<ServiceHandle, DeviceInterfaceError> open_service(mp::ServiceManager& scm, std::string_view name) {
  auto manager = open_sc_manager(scm);
  if (!manager) return base::unexpected(manager.error());
  // On failure the local manager handle is destroyed on return, so nothing stays open; on success
  // both handles move into the pair.
  auto service = scm.open_service(*manager, name, kServiceAccess);
  if (!service) return failed("OpenServiceW", service.error());
  return ServiceHandle{std::move(*manager), std::move(*service)};
}

base::Result<ServiceHandle, DeviceInterfaceError> open_firewall_service(mp::ServiceManager& scm) {
  return open_service(scm, kServiceName);
}

base::Result<ServiceHandle, DeviceInterfaceError> create_firewall_service(mp::ServiceManager& scm,
                                                                          std::string_view driver_path) {
  // Windows reads the path as a NUL-terminated string and would register only the part before an
  // embedded NUL. The position is a zero-based byte offset: a NUL after two characters gives
  // ContainsNul with 2.
  if (const auto nul = driver_path.find('\0'); nul != std::string_view::npos) {
    return base::unexpected(DeviceInterfaceError(DeviceInterfaceError::ContainsNul{nul}));
  }
  auto manager = open_sc_manager(scm);
  if (!manager) return base::unexpected(manager.error());
  mp::ServiceConfig config;
  config.name = kServiceName;
  config.display_name = kServiceDisplayName;
  config.service_type = mp::kServiceKernelDriver;
  config.start_type = mp::kServiceSystemStart;
  config.error_control = mp::kServiceErrorNormal;
  config.binary_path = driver_path;
  // Asks for the same rights as open_service, so the new handle can start, stop or delete the
  // service without being reopened.
  auto service = scm.create_service(*manager, config, kServiceAccess);
  if (!service) return failed("CreateServiceW", service.error());
  return ServiceHandle{std::move(*manager), std::move(*service)};
}

base::Result<void, DeviceInterfaceError> start_service(const ServiceHandle& handle) {
  auto* scm = owner_of(handle);
  // A closed handle has no owner to call, so the error is made here under the name of the call
  // that would have failed. Callers need no separate case for it.
  if (!scm) return failed("StartServiceW", mp::service_error(mp::kErrorInvalidHandle));
  auto started = scm->start_service(handle.service, {});
  if (!started) return failed("StartServiceW", started.error());
  return {};
}

base::Result<ServiceState, DeviceInterfaceError> stop_service(const ServiceHandle& handle) {
  auto* scm = owner_of(handle);
  if (!scm) return failed("ControlService", mp::service_error(mp::kErrorInvalidHandle));
  auto status = scm->control_service(handle.service, mp::kServiceControlStop);
  if (!status) return failed("ControlService", status.error());
  // The state is the one in the reply to the stop request, so it may still be StopPending. The
  // enum has a fixed 32-bit type, so a number without a name survives the cast, and a switch over
  // it needs a default.
  return static_cast<ServiceState>(status->current_state);
}

base::Result<void, DeviceInterfaceError> delete_service(const ServiceHandle& handle) {
  auto* scm = owner_of(handle);
  if (!scm) return failed("DeleteService", mp::service_error(mp::kErrorInvalidHandle));
  auto deleted = scm->delete_service(handle.service);
  if (!deleted) return failed("DeleteService", deleted.error());
  return {};
}

base::Result<ServiceState, DeviceInterfaceError> query_firewall_service(mp::ServiceManager& scm) {
  auto manager = open_sc_manager(scm);
  if (!manager) return base::unexpected(manager.error());
  // These rights cover only status and interrogation, so this handle cannot start, stop or delete
  // the service. Both handles are closed on every return, the service first.
  auto service = scm.open_service(*manager, kServiceName, kQueryAccess);
  if (!service) return failed("OpenServiceW", service.error());
  auto status = scm.control_service(*service, mp::kServiceControlInterrogate);
  if (!status) {
    // An inactive service cannot answer an interrogation, so this one code is an answer and not a
    // failure. A service that is not registered has already failed at the open above.
    if (status.error().code == mp::kErrorServiceNotActive) return ServiceState::Stopped;
    return failed("ControlService", status.error());
  }
  return static_cast<ServiceState>(status->current_state);
}

// Closes the service before the manager it was opened through. Destruction gives the same order,
// because service is declared after manager in ServiceHandle; swapping the members would reverse
// it.
void close_service_handle(ServiceHandle handle) {
  handle.service.close();
  handle.manager.close();
}

}  // namespace firewall_driver_client
