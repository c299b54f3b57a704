#pragma once
// An in-process service manager for tests: a table of services with the
// Windows error codes (1056, 1060, 1062, 1072, 1073), scriptable failures, a
// call log, and a dispatcher whose controls the test delivers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/service_manager.hpp"

namespace manager::platform::fake {

class FakeServiceManager final : public ServiceManager {
 public:
  enum class Operation {
    kRunServiceDispatcher,
    kRegisterServiceCtrlHandler,
    kSetServiceStatus,
    kOpenScManager,
    kOpenService,
    kCreateService,
    kStartService,
    kControlService,
    kDeleteService,
  };

  struct Service {
    ServiceConfig config;
    std::uint32_t state = kServiceStopped;
    bool marked_for_delete = false;
    int open_handles = 0;
    std::vector<std::string> start_arguments;
  };

  FakeServiceManager() = default;
  ~FakeServiceManager() override;

  // The next call of `operation` fails with `code` (one queued code per call;
  // 0 lets that call run normally).
  void fail_next(Operation operation, std::uint32_t code);
  // Every call of `operation` fails with `code`; 0 clears it.
  void fail_always(Operation operation, std::uint32_t code);

  void add_service(ServiceConfig config, std::uint32_t state = kServiceStopped);
  // Nothing once the service is gone (deleted, stopped and closed).
  std::optional<Service> service(std::string_view name) const;
  // Open handles of every kind.
  int open_handle_count() const;

  // One line per call, in order: "OpenSCManagerW 0x3",
  // "OpenServiceW MarrowgateFirewall 0x10034", "CreateServiceW <name>",
  // "StartServiceW <name>", "ControlService <name> 1", "DeleteService <name>",
  // "CloseServiceHandle <name>", "CloseServiceHandle manager",
  // "StartServiceCtrlDispatcherW <name>", "RegisterServiceCtrlHandlerExW <name>",
  // "SetServiceStatus <state>".
  std::vector<std::string> calls() const;

  // --- The dispatcher side.

  // The arguments after the service name that the dispatcher hands to the
  // service main.
  void set_start_arguments(std::vector<std::string> arguments);
  // Calls the registered handler as the dispatcher would; 1061 when none is
  // registered.
  std::uint32_t deliver_control(std::uint32_t control, std::uint32_t event_type = 0);
  std::vector<ServiceStatus> status_reports() const;
  // Waits until `count` reports have come, at most `timeout`.
  bool wait_for_status_reports(std::size_t count, std::chrono::milliseconds timeout) const;
  bool handler_registered() const;

  base::Result<void, OsError> run_service_dispatcher(std::string_view service_name,
                                                     ServiceMain service_main) override;
  base::Result<ServiceStatusHandle, OsError> register_service_ctrl_handler(
      std::string_view service_name, ControlHandler handler) override;
  base::Result<void, OsError> set_service_status(ServiceStatusHandle handle,
                                                 const ServiceStatus& status) override;

  base::Result<ScHandle, OsError> open_sc_manager(std::uint32_t access) override;
  base::Result<ScHandle, OsError> open_service(const ScHandle& manager, std::string_view name,
                                               std::uint32_t access) override;
  base::Result<ScHandle, OsError> create_service(const ScHandle& manager, const ServiceConfig& config,
                                                 std::uint32_t access) override;
  base::Result<void, OsError> start_service(const ScHandle& service,
                                            std::span<const std::string> arguments) override;
  base::Result<ServiceStatus, OsError> control_service(const ScHandle& service,
                                                       std::uint32_t control) override;
  base::Result<void, OsError> delete_service(const ScHandle& service) override;

 protected:
  void close_handle(std::uint64_t id) override;

 private:
  struct Handle {
    bool manager = false;
    std::string key;  // the service's lower-case name
  };

  std::optional<std::uint32_t> scripted_failure(Operation operation);
  Service* find_service(const ScHandle& handle, std::uint32_t& error);
  ScHandle add_handle(Handle handle);
  void remove_if_done(const std::string& key);
  static ServiceStatus status_of(const Service& service);

  mutable std::mutex mutex_;
  mutable std::condition_variable reports_changed_;
  std::map<Operation, std::deque<std::uint32_t>> next_failures_;
  std::map<Operation, std::uint32_t> failures_;
  std::map<std::string, Service> services_;
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t next_handle_ = 1;
  std::vector<std::string> calls_;
  std::vector<std::string> start_arguments_;
  std::shared_ptr<ControlHandler> handler_;
  std::vector<ServiceStatus> reports_;
};

}  // namespace manager::platform::fake
