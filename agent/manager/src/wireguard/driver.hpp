#pragma once
// The WireGuard driver library as the agent uses it: loading it with all
// twelve entry points, opening or creating the adapter, and the calls the
// tunnel makes on an adapter handle (LUID, logging, state, configuration
// in and out). Calls block on the library: run them on the blocking pool.
//
// The library is loaded by absolute path only (the agent passes the file
// beside its executable), never through a search path, so that no other
// library of that name can be planted in its place. A library missing any
// of the twelve names is refused, also the names the agent never calls.
//
// The driver's log messages reach the agent's log (target
// manager::platform_impl::platform::wireguard) through a logger callback
// registered once per loaded library, before its first open or create.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/wireguard/config.hpp"
#include "manager/src/wireguard/driver_abi.hpp"
#include "manager/src/wireguard/driver_config.hpp"

namespace manager::wireguard {

// The twelve entry points, in the order they are resolved.
struct DriverEntryPoints {
  abi::CreateAdapterFn create_adapter = nullptr;
  abi::OpenAdapterFn open_adapter = nullptr;
  abi::CloseAdapterFn close_adapter = nullptr;
  abi::GetAdapterLuidFn get_adapter_luid = nullptr;
  abi::GetRunningDriverVersionFn get_running_driver_version = nullptr;
  abi::DeleteDriverFn delete_driver = nullptr;
  abi::SetLoggerFn set_logger = nullptr;
  abi::SetAdapterLoggingFn set_adapter_logging = nullptr;
  abi::GetAdapterStateFn get_adapter_state = nullptr;
  abi::SetAdapterStateFn set_adapter_state = nullptr;
  abi::GetConfigurationFn get_configuration = nullptr;
  abi::SetConfigurationFn set_configuration = nullptr;

  // Each entry point's slot, in the order of `abi::kEntryPointNames`.
  std::array<void**, 12> slots();
};

class DriverLibrary {
 public:
  // Loads the library at `path`, which must be absolute; every entry point
  // must resolve. The error carries the system's reason.
  static base::Result<std::shared_ptr<DriverLibrary>> load(const std::filesystem::path& path);
  // A library given as its table (tests): the same all-twelve rule.
  static base::Result<std::shared_ptr<DriverLibrary>> from_entry_points(const DriverEntryPoints& entry_points);

  ~DriverLibrary();
  DriverLibrary(const DriverLibrary&) = delete;
  DriverLibrary& operator=(const DriverLibrary&) = delete;

  const DriverEntryPoints& api() const { return api_; }
  // Registers the agent's logger unless this library already has it.
  void register_logger_once();

 private:
  friend class AdapterNameHold;
  DriverLibrary(void* module, const DriverEntryPoints& api) : module_(module), api_(api) {}

  void* module_;
  DriverEntryPoints api_;
  std::once_flag logger_registered_;
  // The adapter names the agent's tunnels hold (AdapterNameHold).
  std::mutex held_names_mutex_;
  std::set<std::string, std::less<>> held_names_;
};

// One tunnel's hold on an adapter name of a library: the library opens, in
// the agent's process, any adapter the process started, so a tunnel that
// opened the name another tunnel's bring-up created would reconfigure that
// tunnel's adapter under it. While the hold lives no other hold on the name
// is given. Dropping it lets the name go.
class AdapterNameHold {
 public:
  // None while another hold on `name` lives.
  static std::optional<AdapterNameHold> take(std::shared_ptr<DriverLibrary> library, std::string_view name);

  AdapterNameHold(AdapterNameHold&& other) noexcept = default;
  AdapterNameHold& operator=(AdapterNameHold&& other) noexcept;
  AdapterNameHold(const AdapterNameHold&) = delete;
  AdapterNameHold& operator=(const AdapterNameHold&) = delete;
  ~AdapterNameHold() { let_go(); }

 private:
  AdapterNameHold(std::shared_ptr<DriverLibrary> library, std::string name)
      : library_(std::move(library)), name_(std::move(name)) {}
  void let_go();

  std::shared_ptr<DriverLibrary> library_;
  std::string name_;
};

// Calls `on_end` whenever a driver library reports that one of its adapters
// ended without being closed (`abi::kAdapterEndedNotice`), until the watch
// it returns is dropped. It runs on the library's own thread, as the notice
// comes: it must not block.
using AdapterEndWatch = std::shared_ptr<void>;
[[nodiscard]] AdapterEndWatch watch_adapter_ends(std::function<void()> on_end);

// The driver library's file, beside the agent's executable.
inline constexpr std::string_view kDriverLibraryFile = "libtun.so";

// Loads the library from `directory` (the executable's own folder).
// Error: "Failed to load tunnel dll", with the reason as its cause.
base::Result<std::shared_ptr<DriverLibrary>> load_driver_library(const std::filesystem::path& directory);

enum class AdapterLogging : std::uint32_t { Off = 0, On = 1, OnWithPrefix = 2 };

// An open adapter: dropping it closes the handle, which removes an adapter
// this handle created and leaves one it only opened.
class AdapterHandle {
 public:
  AdapterHandle(std::shared_ptr<DriverLibrary> library, abi::AdapterHandle handle)
      : library_(std::move(library)), handle_(handle) {}
  AdapterHandle(AdapterHandle&& other) noexcept;
  AdapterHandle& operator=(AdapterHandle&& other) noexcept;
  AdapterHandle(const AdapterHandle&) = delete;
  AdapterHandle& operator=(const AdapterHandle&) = delete;
  ~AdapterHandle();

  platform::Luid luid() const;
  // The result is not reported: logging is best effort.
  void set_logging(AdapterLogging mode) const;
  // False when the driver refuses.
  bool set_state(bool up) const;
  // Whether the adapter is up; none when the driver cannot tell (the
  // adapter is gone).
  std::optional<bool> is_up() const;
  // Error: "WireGuardSetConfiguration failed".
  base::Result<void> set_configuration(const InterfaceConfig& config) const;
  // Errors: "WireGuardGetConfiguration failed", "didn't request more data",
  // "didn't update size", "GetConfig gave size 0", or the decoding error.
  base::Result<InterfaceConfig> get_configuration() const;

 private:
  void close();

  std::shared_ptr<DriverLibrary> library_;
  abi::AdapterHandle handle_ = nullptr;
};

// Error: "WireGuardOpenAdapter failed" (no adapter of that name).
base::Result<AdapterHandle> open_adapter(const std::shared_ptr<DriverLibrary>& library, std::string_view name);

// "Failed to create adapter", with the thread's last error code.
struct CreateAdapterError {
  std::uint32_t last_error = 0;
  std::string message() const { return "Failed to create adapter"; }
};
base::Result<AdapterHandle, CreateAdapterError> create_adapter(const std::shared_ptr<DriverLibrary>& library,
                                                               std::string_view name, std::string_view tunnel_type,
                                                               const platform::Guid& requested_guid);

// The line a driver message becomes (a null text none): the level and text
// of the log event, as the logger callback writes it.
struct DriverLogLine {
  bool error = false;  // ERROR, else DEBUG
  std::string text;
  friend bool operator==(const DriverLogLine&, const DriverLogLine&) = default;
};
std::optional<DriverLogLine> driver_log_line(std::uint32_t level, const char16_t* message);

}  // namespace manager::wireguard
