#include "service/interim_manager.hpp"

#include <cstdlib>

#include "base/log/log.hpp"

namespace service {
namespace {
constexpr std::string_view kLogTarget = "manager";
}

base::async::Awaitable<void> interim_manager(manager::RuntimeConfig /*config*/, ShutdownReceiver& stop) {
  // A closed channel counts as a stop, like a message.
  (void)co_await stop.recv();
  MG_INFO("Shutting down...");
  std::_Exit(0);
}

}  // namespace service
