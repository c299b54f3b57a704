#pragma once
// A registered service as the manager keeps it: what it was created with,
// its state and status reports, and the process that runs it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/service_manager.hpp"

namespace mg_scm {

using TimePoint = std::chrono::steady_clock::time_point;

struct Service {
  std::string name;
  std::string display_name;
  std::uint32_t type = manager::platform::kServiceWin32OwnProcess;
  std::uint32_t start_type = manager::platform::kServiceDemandStart;
  std::uint32_t error_control = manager::platform::kServiceErrorNormal;
  std::string path;
  std::vector<std::string> arguments;

  manager::platform::ServiceStatus status;  // its current_state is the service's state
  std::optional<int> exit_code;
  bool marked = false;
  int handles = 0;
  std::deque<manager::platform::ServiceStatus> reports;

  pid_t pid = 0;  // set while the process has not been reaped
  manager::platform::UniqueFd pidfd;
  std::uint64_t dispatcher = 0;  // its connection, once connected
  std::vector<std::string> start_arguments;
  std::optional<TimePoint> start_deadline;  // a start waits for the dispatcher
  std::uint64_t start_client = 0;
  bool stop_sent = false;  // by the shutdown
  // A driver's program that ended without being unloaded (killed): what it
  // put in place has nobody left to remove it.
  bool left_behind = false;
  // A driver's program asked to end by a stop, not yet reaped.
  bool unloading = false;

  bool is_driver() const {
    return type == manager::platform::kServiceKernelDriver || type == manager::platform::kServiceFileSystemDriver;
  }
  bool process_alive() const { return pid > 0; }
  std::uint32_t state() const { return status.current_state; }
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace mg_scm
