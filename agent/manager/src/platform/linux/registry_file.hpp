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
//
// The uninstall entries of a machine's packages take most of a megabyte and
// are read rarely (a diagnostics export), so they live in a second tree that
// only keys under "Uninstall" are opened from, held only while such a key
// is open. The first tree, without them, serves every other key and is
// kept. A caller that opens many uninstall keys holds one open to read them
// all from one tree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/memory_registry.hpp"

namespace manager::platform {

// Adds the keys and values of a "registry.json" text to `registry`; on an
// error, what came before it in the text has been added.
base::Result<void> load_registry_json(MemoryRegistry& registry, std::string_view json);

// The seed: CurrentVersion (EditionID: the OS name, DisplayVersion: its
// version, CurrentBuildNumber: the kernel's release) and, with `packages`,
// the uninstall entries of the installed packages.
void seed_registry(MemoryRegistry& registry, const std::filesystem::path& root, bool packages = true);

namespace detail {
// A file's identity and version as its status gives them; all zero with a
// size of -1 for a file that is not there.
struct FileStamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::int64_t size = -1;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
}  // namespace detail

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
  std::shared_ptr<const Snapshot> current(bool with_packages) const;
  std::shared_ptr<const Snapshot> read(const detail::FileStamp& file,
                                       std::optional<detail::FileStamp> packages) const;

  std::filesystem::path file_;
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Snapshot> facts_;
  mutable std::weak_ptr<const Snapshot> with_packages_;
  // The version of the file last refused, warned about once.
  mutable std::optional<detail::FileStamp> refused_;
};

// "registry.json" of the platform folder over this machine's facts.
std::unique_ptr<Registry> platform_registry();

}  // namespace manager::platform
