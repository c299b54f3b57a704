#pragma once
// The registry stand-in: a tree of keys and values in memory, made of facts
// of this machine (the OS name and version under "SOFTWARE\Microsoft\Windows
// NT\CurrentVersion", the installed packages as uninstall entries under
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall") and, over them, the
// keys of "registry.json" in the platform folder:
//
//   {
//     "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Acme": {
//       "Enabled": {"type": "REG_DWORD", "number": 1},
//       "Name": {"type": "REG_SZ", "text": "acme"},
//       "Hosts": {"type": "REG_MULTI_SZ", "texts": ["a", "b"]},
//       "Blob": {"type": "REG_BINARY", "hex": "01ab"},
//       "Odd": {"type": 12, "hex": ""}
//     },
//     "HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty": {}
//   }
//
// A value's "type" is a REG_ name or a number; its data is at most one of
// "text" (UTF-16LE with its terminating NUL), "texts" (a REG_MULTI_SZ list),
// "number" (4 or 8 bytes as the type says) and "hex" (the bytes as given);
// none means no data. The tree is read again when the file or the package
// database changes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/memory_registry.hpp"

namespace manager::platform {

// Adds the keys and values of a "registry.json" text to `registry`; on an
// error, what came before it in the text has been added.
base::Result<void> load_registry_json(MemoryRegistry& registry, std::string_view json);

// The seed: CurrentVersion (EditionID: the OS name, DisplayVersion: its
// version, CurrentBuildNumber: the kernel's release) and the uninstall
// entries of the installed packages.
void seed_registry(MemoryRegistry& registry, const std::filesystem::path& root);

class FileRegistry final : public Registry {
 public:
  // `file`: the JSON file (a missing one adds nothing); `root`: the machine's
  // root folder for the seed.
  explicit FileRegistry(std::filesystem::path file, std::filesystem::path root = "/");
  ~FileRegistry() override;

  base::Result<std::unique_ptr<RegistryKey>, OsError> open_key(RegistryHive hive,
                                                              std::string_view path) const override;

 private:
  struct Snapshot;
  std::shared_ptr<const Snapshot> current() const;

  std::filesystem::path file_;
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Snapshot> snapshot_;
};

// "registry.json" of the platform folder over this machine's facts.
std::unique_ptr<Registry> platform_registry();

}  // namespace manager::platform
