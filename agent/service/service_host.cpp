#include "service/service_host.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/clean_up.hpp"
#include "base/log/log_directory.hpp"
#include "base/log/log.hpp"
#include "base/log/logging.hpp"
#include "base/codec/utf.hpp"
#include "manager/src/log_directives/log_directives.hpp"
#include "manager/src/platform/known_folders.hpp"
#include "manager/src/platform/trusted_folders.hpp"

namespace service {
namespace {

constexpr std::string_view kLogTarget = "marrowgate_service::manager_service";

namespace platform = manager::platform;

manager::platform::ServiceStatus running_status() {
  return {
      .service_type = platform::kServiceWin32OwnProcess,
      .current_state = platform::kServiceRunning,
      .controls_accepted = platform::kServiceAcceptStop,
  };
}

manager::RuntimeConfig read_config() {
  auto exe = platform::executable_path();
  if (!exe) return manager::default_runtime_config();
  auto loaded = manager::load_runtime_config(exe->parent_path() / "agent.toml");
  return loaded ? std::move(*loaded) : manager::default_runtime_config();
}

base::log::Level initial_level(manager::data_model::LogLevel filter) {
  return filter == manager::data_model::LogLevel::Debug ? base::log::Level::Debug : base::log::Level::Info;
}

}  // namespace

std::uint32_t ServiceControlHandler::operator()(std::uint32_t control, std::uint32_t /*event_type*/) {
  switch (control) {
    case platform::kServiceControlStop: {
      auto sent = stop_.try_send(StopRequest{});
      if (!sent && sent.error().kind == base::async::mpsc::TrySendError<StopRequest>::Kind::Full) {
        MG_INFO("Stop already requested");
      }
      return platform::kErrorSuccess;
    }
    case platform::kServiceControlInterrogate:
      return platform::kErrorSuccess;
    default:
      return platform::kErrorCallNotImplemented;
  }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the service manager outlives the service's run
base::async::Awaitable<void> run_service(platform::ServiceManager& scm, base::async::ClockRef clock,
                                         ManagerEntry manager_entry) {
  auto [stop_sender, stop_receiver] = base::async::mpsc::channel<StopRequest>(1);

  auto status_handle =
      scm.register_service_ctrl_handler(kServiceName, ServiceControlHandler(std::move(stop_sender)));
  if (!status_handle) co_return;

  // The key, the database and the machine secret are read from these
  // folders, and trays send passwords to the pipe's: a folder that someone
  // else can write to, or swap through a folder on the way to it, is refused
  // before anything is written to or read from it. The base directory stays
  // locked while `folders` lives, to the process's end. Creating and
  // examining them touches the disk.
  auto folders = co_await base::async::spawn_blocking([] { return platform::trusted_agent_folders(); });
  if (!folders) {
    // One line, so that whoever reads the service manager's output sees the
    // refusal and its cause together.
    std::fprintf(stderr, "Refusing to start: %s\n", base::Error::from(folders.error()).one_line().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  const std::filesystem::path base_dir = folders->base;
  const std::filesystem::path log_dir = base_dir / "logs";

  // Opening the day's file (and creating the folder) touches the disk.
  auto reload = co_await base::async::spawn_blocking(
      [&log_dir, clock] {
        return base::log::init_logging(log_dir, [clock] { return clock->wall_now(); },
                                       manager::library_log_directives());
      });
  if (!reload) {
    std::fprintf(stderr, "Unable to set up logging in %s: %s\n", log_dir.c_str(),
                 base::Error::from(reload.error()).one_line().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // RUNNING is told once the agent will run: a start it refuses ends (exit
  // code 1) while the service manager still sees it starting.
  if (!scm.set_service_status(*status_handle, running_status())) co_return;

  // A long-lived task that ends with an escaped exception is a fault worth a
  // line in the log, not on a console nobody reads.
  base::async::set_task_failure_reporter([](std::string_view task, std::string_view what) {
    MG_LOG_TO("base::async", base::log::Level::Error, "Task {} failed: {}", task, what);
  });

  // Listing and deleting touch the disk: the whole pass runs on the blocking pool.
  auto cleaned = co_await base::async::spawn_blocking([&log_dir, clock] {
    const auto directory = base::log::system_log_directory();
    return base::log::clean_up_old_logs(
        log_dir, {.directory = *directory, .now = [clock] { return clock->wall_now(); }, .run_blocking = {}});
  });
  if (!cleaned) {
    MG_WARN("Error cleaning up logs: {}", cleaned.error().text());
  }

  // Reading agent.toml touches the disk.
  manager::RuntimeConfig config = co_await base::async::spawn_blocking([] { return read_config(); });
  config.storage_path = base::codec::utf8_lossy(base_dir.native());
  // The agent logs to its own folder whatever the file says, and the record
  // every part shares says where that is: diagnostics packages take the
  // agent's logs from it.
  config.log_dir = log_dir;
  config.log_reload_handle = *reload;

  if (auto set = config.set_log_level(initial_level(config.log_filter)); !set) {
    MG_WARN("Err setting log level: {}", set.error().message());
  }

  co_await manager_entry(std::move(config), stop_receiver, clock);
}

}  // namespace service
