#pragma once
// The WMI stand-in: answers keyed by namespace and query text. This
// machine's facts answer three queries:
//   ROOT\CIMV2 "SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem":
//     the DMI vendor and product name, and the host name;
//   ROOT\CIMV2 "Select SerialNumber From win32_bios": the DMI serial number;
//   ROOT\CIMV2\Security\MicrosoftVolumeEncryption "SELECT ProtectionStatus
//     FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'": 1 (Protected)
//     when the root file system lies on dm-crypt, else 0;
// a fact the machine does not tell is null. "wmi.json" in the platform
// folder adds answers or replaces these:
//
//   {"ROOT\\CIMV2": {"Select SerialNumber From win32_bios": [{"SerialNumber": "X1"}]}}
//
// Namespaces and queries match without regard to ASCII case; a query of a
// known namespace without an answer has no rows. And COM: nothing to set up
// on Linux, but the answers follow COM's rules per thread and process.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/wmi.hpp"

namespace manager::platform {

// Folded namespace -> folded query -> rows (JSON object texts).
using WmiAnswers = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Adds (or replaces) the answers of a "wmi.json" text.
base::Result<void> load_wmi_json(WmiAnswers& answers, std::string_view json);
// The answers this machine's facts give; `root` is its root folder.
WmiAnswers seed_wmi(const std::filesystem::path& root);

class FileWmi final : public Wmi {
 public:
  explicit FileWmi(std::filesystem::path file, std::filesystem::path root = "/");

  // Reads the facts and the file afresh for each connection.
  base::Result<std::unique_ptr<WmiConnection>> connect(std::string_view name_space) override;

 private:
  std::filesystem::path file_;
  std::filesystem::path root_;
};

class LinuxCom final : public Com {
 public:
  std::int32_t initialize_apartment() override;
  std::int32_t initialize_security() override;
  void uninitialize() override;
  std::string describe(std::int32_t hresult) const override;
};

// "wmi.json" of the platform folder over this machine's facts.
std::shared_ptr<Wmi> platform_wmi();
std::shared_ptr<Com> platform_com();

}  // namespace manager::platform
