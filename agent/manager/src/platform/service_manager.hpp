#pragma once
// The service control manager as the agent uses it: the service process's
// side (dispatcher, control handler, status reports) and the manager
// operations that open, create, start, control and delete services.
//
// Failures carry the Win32 error code Windows would give (1056 already
// running, 1060 no such service, 1062 not started, 1063 not started by the
// manager, 1072 marked for deletion, ...), because callers depend on them.

#include <boost/describe.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

// Service types.
inline constexpr std::uint32_t kServiceKernelDriver = 0x1;
inline constexpr std::uint32_t kServiceFileSystemDriver = 0x2;
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

// Start types and error control.
inline constexpr std::uint32_t kServiceSystemStart = 1;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// Current states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Control codes (128 to 255 are the service's own).
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlParamChange = 6;
inline constexpr std::uint32_t kServiceControlNetBindAdd = 7;
inline constexpr std::uint32_t kServiceControlNetBindDisable = 10;
inline constexpr std::uint32_t kServiceControlUserFirst = 128;
inline constexpr std::uint32_t kServiceControlUserLast = 255;

// Controls accepted, as reported in a status.
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kServiceAcceptParamChange = 0x8;
inline constexpr std::uint32_t kServiceAcceptNetBindChange = 0x10;

// Access rights on the manager and on a service.
inline constexpr std::uint32_t kScManagerConnect = 0x1;
inline constexpr std::uint32_t kScManagerCreateService = 0x2;
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceQueryStatus = 0x4;
inline constexpr std::uint32_t kServiceStart = 0x10;
inline constexpr std::uint32_t kServiceStop = 0x20;
inline constexpr std::uint32_t kServicePauseContinue = 0x40;
inline constexpr std::uint32_t kServiceInterrogate = 0x80;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

// Win32 error codes of the service manager.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceNotInExe = 1083;
inline constexpr std::uint32_t kErrorShutdownInProgress = 1115;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;
inline constexpr std::uint32_t kRpcCallFailed = 1726;

// The error for `code` with its system text; codes the service manager does
// not use fall back to `OsError::of`.
OsError service_error(std::uint32_t code);

// "STOPPED", "START_PENDING", ... for states 1 to 7; the number otherwise.
std::string service_state_name(std::uint32_t state);

// SERVICE_STATUS.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceStatus, (),
                      (service_type, current_state, controls_accepted, win32_exit_code,
                       service_specific_exit_code, check_point, wait_hint))

// What CreateServiceW registers. `binary_path` is the program (or the driver
// file); `arguments` follow it on the process's command line.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string binary_path;
  std::vector<std::string> arguments;
};
BOOST_DESCRIBE_STRUCT(ServiceConfig, (),
                      (name, display_name, service_type, start_type, error_control, binary_path,
                       arguments))

class ServiceManager;

// A manager or service handle (SC_HANDLE). Closing it, explicitly or by
// destruction, is CloseServiceHandle; a closed or moved-from handle is
// invalid and closing it again does nothing. A handle must not outlive the
// ServiceManager it was opened through.
class ScHandle {
 public:
  ScHandle() = default;
  ScHandle(ServiceManager& owner, std::uint64_t id) : owner_(&owner), id_(id) {}
  ScHandle(ScHandle&& other) noexcept;
  ScHandle& operator=(ScHandle&& other) noexcept;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { close(); }

  void close();
  bool valid() const { return owner_ != nullptr; }
  std::uint64_t id() const { return id_; }
  // The manager this handle was opened through; null when invalid.
  ServiceManager* owner() const { return owner_; }

 private:
  ServiceManager* owner_ = nullptr;
  std::uint64_t id_ = 0;
};

// SERVICE_STATUS_HANDLE, given by the handler registration.
struct ServiceStatusHandle {
  std::uint64_t value = 0;
  friend bool operator==(const ServiceStatusHandle&, const ServiceStatusHandle&) = default;
};

// Called with the start arguments: the service name first, then the
// arguments given to StartServiceW.
using ServiceMain = std::function<void(std::vector<std::string> arguments)>;

// Called on the dispatcher's thread with a control code and its event type;
// returns a Win32 error code (0 NO_ERROR, 120 ERROR_CALL_NOT_IMPLEMENTED).
using ControlHandler = std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type)>;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // --- The service process's side.

  // StartServiceCtrlDispatcherW for a process holding one service. Connects
  // to the manager, runs `service_main` on a thread of its own and delivers
  // controls to the registered handler on the calling thread; returns when
  // `service_main` has returned. A process that the manager did not start
  // fails at once with 1063.
  virtual base::Result<void, OsError> run_service_dispatcher(std::string_view service_name,
                                                             ServiceMain service_main) = 0;

  // RegisterServiceCtrlHandlerExW: from inside `service_main`.
  virtual base::Result<ServiceStatusHandle, OsError> register_service_ctrl_handler(
      std::string_view service_name, ControlHandler handler) = 0;

  // SetServiceStatus. A state outside 1 to 7 fails with 13.
  virtual base::Result<void, OsError> set_service_status(ServiceStatusHandle handle,
                                                         const ServiceStatus& status) = 0;

  // --- Manager operations.

  // OpenSCManagerW on the local machine's default database.
  virtual base::Result<ScHandle, OsError> open_sc_manager(std::uint32_t access) = 0;
  // OpenServiceW: 1060 when no such service exists, 1072 when it is marked
  // for deletion. Names compare without regard to letter case.
  virtual base::Result<ScHandle, OsError> open_service(const ScHandle& manager,
                                                       std::string_view name,
                                                       std::uint32_t access) = 0;
  // CreateServiceW: 1073 when the name is taken, 1072 while a service of that
  // name is marked for deletion.
  virtual base::Result<ScHandle, OsError> create_service(const ScHandle& manager,
                                                         const ServiceConfig& config,
                                                         std::uint32_t access) = 0;
  // StartServiceW: 1056 when already running. Does not wait for RUNNING.
  virtual base::Result<void, OsError> start_service(const ScHandle& service,
                                                    std::span<const std::string> arguments) = 0;
  // ControlService: the status after the handler answered; 1062 when the
  // service is not running, or the handler's own error code.
  virtual base::Result<ServiceStatus, OsError> control_service(const ScHandle& service,
                                                               std::uint32_t control) = 0;
  // DeleteService: marks it; it goes once stopped and its last handle closed.
  virtual base::Result<void, OsError> delete_service(const ScHandle& service) = 0;

 protected:
  friend class ScHandle;
  // CloseServiceHandle, called by ScHandle only.
  virtual void close_handle(std::uint64_t id) = 0;
};

// The service manager of this machine (on Linux, the client of the
// stand-in manager `mg-scm` named by the environment variable MG_SCM_SOCKET).
std::unique_ptr<ServiceManager> make_service_manager();

}  // namespace manager::platform
