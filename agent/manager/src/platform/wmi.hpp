#pragma once
// COM on the calling thread, and Windows Management Instrumentation queries
// through it. A WMI answer row is handed over as a JSON object of the result
// object's properties (a null property as null), which the caller reads into
// its record.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace manager::platform {

// HRESULTs that COM's set-up reports.
inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kSFalse = 1;
inline constexpr std::int32_t kRpcEChangedMode = static_cast<std::int32_t>(0x80010106u);
inline constexpr std::int32_t kRpcETooLate = static_cast<std::int32_t>(0x80010119u);

class Com {
 public:
  virtual ~Com() = default;

  // CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) on the calling thread:
  // kSOk the first time, kSFalse when the thread is already initialised,
  // kRpcEChangedMode when it was initialised in the other mode.
  virtual std::int32_t initialize_apartment() = 0;
  // CoInitializeSecurity with the agent's process-wide settings (default
  // authentication services, authentication level none, impersonation level
  // impersonate, no capabilities): kRpcETooLate once security is set.
  virtual std::int32_t initialize_security() = 0;
  // CoUninitialize on the calling thread.
  virtual void uninitialize() = 0;
  // The system's description of an HRESULT.
  virtual std::string describe(std::int32_t hresult) const = 0;
};

// One connection to a WMI namespace; used by one thread.
class WmiConnection {
 public:
  virtual ~WmiConnection() = default;

  // Runs a WQL query; one JSON object text per result object.
  virtual base::Result<std::vector<std::string>> query(std::string_view wql) = 0;
};

class Wmi {
 public:
  virtual ~Wmi() = default;

  // Connects to a namespace ("ROOT\\CIMV2") from the calling thread, which
  // has set COM up.
  virtual base::Result<std::unique_ptr<WmiConnection>> connect(std::string_view name_space) = 0;
};

}  // namespace manager::platform
