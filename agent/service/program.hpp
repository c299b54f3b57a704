#pragma once
// The program entry: no argument runs the service through the dispatcher;
// "--start" and "--uninstall" are maintenance actions that always exit 0.

#include <span>
#include <string>

#include "manager/src/platform/service_manager.hpp"
#include "service/service_host.hpp"

namespace service {

// Returns the process exit code. Without arguments it blocks in the service
// dispatcher for the life of the service; when the dispatcher fails it writes
// "Error: " and the error's diagnostic text to standard error and returns 1.
int program_main(std::span<const std::string> args, manager::platform::ServiceManager& scm,
                 ManagerEntry manager_entry);

// Asks the service manager to start "Marrowgate Service"; every failure is
// swallowed.
void start_service_via_scm(manager::platform::ServiceManager& scm);

// Stops and deletes the firewall driver's service; every failure is swallowed.
void uninstall_firewall_driver(manager::platform::ServiceManager& scm);

}  // namespace service
