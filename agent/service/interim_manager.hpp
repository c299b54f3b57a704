#pragma once
// Stands in for the manager until storage exists: waits for the stop signal,
// logs "Shutting down..." and ends the process with exit code 0.

#include "service/service_host.hpp"

namespace service {

base::async::Awaitable<void> interim_manager(manager::RuntimeConfig config, ShutdownReceiver& stop);

}  // namespace service
