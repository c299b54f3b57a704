/*
 * Turns service manager codes and states into text, and gives a service handle its single-owner
 * life. Moving a handle passes on the owner pointer and the id together and leaves the source
 * invalid, so close_handle runs once per opened handle. The destructor, move assignment and
 * explicit closing all go through the same close().
 */
#include "manager/src/platform/service_manager.hpp"

#include <utility>

namespace manager::platform {

OsError service_error(std::uint32_t code) {
  switch (code) {
    case kErrorSuccess: return {code, "The operation completed successfully."};
    case kErrorInvalidHandle: return {code, "The handle is invalid."};
    case kErrorBrokenPipe: return {code, "The pipe has been ended."};
    case kErrorCallNotImplemented: return {code, "This function is not supported on this system."};
    case kErrorInvalidName:
      return {code, "The filename, directory name, or volume label syntax is incorrect."};
    case kErrorInvalidServiceControl:
      return {code, "The requested control is not valid for this service."};
    case kErrorServiceRequestTimeout:
      return {code,
              "The service did not respond to the start or control request in a timely fashion."};
    case kErrorServiceAlreadyRunning: return {code, "An instance of the service is already running."};
    case kErrorServiceDisabled:
      return {code,
              "The service cannot be started, either because it is disabled or because it has no "
              "enabled devices associated with it."};
    case kErrorServiceDoesNotExist:
      return {code, "The specified service does not exist as an installed service."};
    case kErrorServiceCannotAcceptCtrl:
      return {code, "The service cannot accept control messages at this time."};
    case kErrorServiceNotActive: return {code, "The service has not been started."};
    case kErrorFailedServiceControllerConnect:
      return {code, "The service process could not connect to the service controller."};
    case kErrorProcessAborted: return {code, "The process terminated unexpectedly."};
    case kErrorServiceMarkedForDelete:
      return {code, "The specified service has been marked for deletion."};
    case kErrorServiceExists: return {code, "The specified service already exists."};
    case kErrorServiceNotInExe:
      return {code,
              "The executable program that this service is configured to run in does not "
              "implement the service."};
    case kErrorShutdownInProgress: return {code, "A system shutdown is in progress."};
    case kErrorTimeout: return {code, "This operation returned because the timeout period expired."};
    case kRpcServerUnavailable: return {code, "The RPC server is unavailable."};
    case kRpcCallFailed: return {code, "The remote procedure call failed."};
    // Codes without a case above land here, even ones the header names: 5 (access denied) is an
    // example.
    default: return OsError::of(code);
  }
}

std::string service_state_name(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "STOPPED";
    case kServiceStartPending: return "START_PENDING";
    case kServiceStopPending: return "STOP_PENDING";
    case kServiceRunning: return "RUNNING";
    case kServiceContinuePending: return "CONTINUE_PENDING";
    case kServicePausePending: return "PAUSE_PENDING";
    case kServicePaused: return "PAUSED";
    // States outside 1 to 7 keep their number as text, so 0 gives "0" and 8 gives "8".
    default: return std::to_string(state);
  }
}

// The source ends up with a null owner, so its destructor closes nothing and the id stays open for
// the new handle.
ScHandle::ScHandle(ScHandle&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

// The handle held so far is closed before the new one is taken over, or it would leak. Without the
// self check, assigning a handle to itself would close it and leave it invalid.
ScHandle& ScHandle::operator=(ScHandle&& other) noexcept {
  if (this != &other) {
    close();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ScHandle::close() {
  // Both members are reset before close_handle runs, so a repeated or nested close() finds a null
  // owner and stops.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->close_handle(std::exchange(id_, 0));
}

}  // namespace manager::platform
