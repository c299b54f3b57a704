#pragma once
// The Windows registry as the device facts read it: keys opened for reading
// (RegOpenKeyExW with KEY_READ), their values (RegQueryValueExW) and their
// subkeys (RegQueryInfoKeyW, RegEnumKeyExW). Names and paths are UTF-8 here;
// the Windows layer converts them to UTF-16. Key and value names are compared
// without regard to case, as Windows does.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

enum class RegistryHive { ClassesRoot, CurrentConfig, CurrentUser, LocalMachine, Users };

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER",
// "HKEY_LOCAL_MACHINE", "HKEY_USERS".
std::string_view hive_name(RegistryHive hive);

// Value type codes.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegResourceList = 8;
inline constexpr std::uint32_t kRegFullResourceDescriptor = 9;
inline constexpr std::uint32_t kRegResourceRequirementsList = 10;
inline constexpr std::uint32_t kRegQword = 11;

// A value's type code and its data exactly as stored (text types as UTF-16LE,
// usually with their terminating NUL).
struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// An open key; closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // The value named `name` ("" is the key's default value); kFileNotFound
  // when there is none.
  virtual base::Result<RegistryValue, OsError> query_value(std::string_view name) const = 0;

  // The names of the direct subkeys, in enumeration order.
  virtual base::Result<std::vector<std::string>, OsError> subkey_names() const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens `path` (backslash-separated, "" for the hive's root) for reading.
  // kFileNotFound when the key does not exist, kAccessDenied when it may not
  // be read.
  virtual base::Result<std::unique_ptr<RegistryKey>, OsError> open_key(RegistryHive hive,
                                                                      std::string_view path) const = 0;
};

}  // namespace manager::platform
