#pragma once
// The service manager on Linux: a client of the stand-in manager `mg-scm`,
// reached over the Unix socket that MG_SCM_SOCKET names. Each manager handle
// is a connection of its own; service handles opened through it share it and
// keep it open after the manager handle is closed, as on Windows.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/service_manager.hpp"

namespace manager::platform {

class ScmServiceManager final : public ServiceManager {
 public:
  // `socket_path` empty: the value of MG_SCM_SOCKET when connecting.
  explicit ScmServiceManager(std::string socket_path = {});
  ~ScmServiceManager() override;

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

  // --- Requests only `mg-scm` itself answers (its command line uses them).

  // The handler's answer as it came, with the status after it.
  struct ControlOutcome {
    std::uint32_t answer = 0;
    ServiceStatus status;
  };
  base::Result<ControlOutcome, OsError> send_control(const ScHandle& service, std::uint32_t control);
  // The lines of "mg-scm query NAME" and "mg-scm list".
  base::Result<std::vector<std::string>, OsError> query_lines(const ScHandle& manager,
                                                              std::string_view name);
  base::Result<std::vector<std::string>, OsError> list_lines(const ScHandle& manager);

 protected:
  void close_handle(std::uint64_t id) override;

 private:
  struct Connection;
  struct Entry {
    std::shared_ptr<Connection> connection;
    std::optional<std::uint64_t> remote;  // a service handle's id inside mg-scm
  };
  struct Dispatcher;

  std::string socket_path() const;
  base::Result<Entry, OsError> entry(const ScHandle& handle, bool service) const;
  base::Result<std::vector<std::string>, OsError> call(const Entry& entry,
                                                       std::vector<std::string> request);
  ScHandle add(Entry entry);

  std::string socket_path_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace manager::platform
