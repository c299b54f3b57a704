#pragma once
// Registry values as the device facts report them: a posture requirement's
// path ("HKEY_LOCAL_MACHINE\SOFTWARE\Acme\Enabled": hive, key path, value
// name) read and rendered as text in one fixed form per value type, which the
// management service compares with its rules; and the list of installed
// software from the uninstall entries, for the diagnostics package.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error/error.hpp"
#include "manager/src/platform/registry.hpp"

namespace manager::device {

// A value's data as UTF-16 units; an odd last byte fills a unit of its own,
// as the zeroed buffer of the system's second query leaves it.
std::u16string registry_units(const std::vector<std::uint8_t>& data);

// The text of a value, by type code:
//   REG_NONE "<None>"; REG_SZ, REG_EXPAND_SZ the text before the first NUL
//   (none without a NUL; unpaired surrogates as U+FFFD; references not
//   expanded); REG_BINARY "<01 ab>"; REG_DWORD, REG_DWORD_BIG_ENDIAN "0x"
//   and 16 hex digits; REG_QWORD "0x" and 32 hex digits; REG_MULTI_SZ
//   ["a", "b"] (none unless the data ends with two NULs); REG_LINK
//   "<Link>"; the resource types "<Resource List>", "<Full Resource
//   Descriptor>", "<Resource Requirements List>". Nothing for a type code of
//   12 or more or data that does not decode (also a DWORD shorter than 4
//   bytes, a QWORD shorter than 8).
base::Result<std::string> render_registry_value(const platform::RegistryValue& value);

struct RegistryPath {
  platform::RegistryHive hive = platform::RegistryHive::LocalMachine;
  std::string key_path;    // may be empty: the hive's root
  std::string value_name;  // may be empty: the key's default value

  friend bool operator==(const RegistryPath&, const RegistryPath&) = default;
};

// Splits at every backslash (empty pieces kept): the first piece names the
// hive (upper-cased, full names only), the last the value, the others the
// key. "Only hive was included" without a backslash, "Invalid hive" for any
// other first piece.
base::Result<RegistryPath> parse_registry_path(std::string_view requirement);

// The rendered value the requirement names. Fails with the parse errors, the
// registry's error for a key that cannot be opened, or "Unable to read value"
// (with the reason as its cause).
base::Result<std::string> read_registry_path(const platform::Registry& registry, std::string_view requirement);

// For each requirement in order: its rendered value into `out` (an equal key
// is overwritten); one that cannot be read is left out with the INFO line
// "failed to read registry key" and the fields `key` and `error`.
void read_registry_requirements(const platform::Registry& registry, const std::vector<std::string>& requirements,
                                std::map<std::string, std::string>& out);

// One uninstall entry.
struct InstalledApp {
  std::string key;  // "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<subkey>"
  std::optional<std::string> name;              // "DisplayName"
  std::optional<std::string> version;           // "DisplayVersion"
  std::optional<std::string> install_date;      // "InstallDate"
  std::optional<std::string> install_location;  // "InstallLocation"
  std::optional<std::string> install_source;    // "InstallSource"
  std::optional<std::string> publisher;         // "Publisher"

  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};
BOOST_DESCRIBE_STRUCT(InstalledApp, (),
                      (key, name, version, install_date, install_location, install_source, publisher))

// The error of the Windows platform calls of the device facts.
struct PlatformError {
  enum class Kind {
    OsError,         // the system's description
    RegistryKey,     // "Registry key error: "
    RegistryIter,    // "Registry iter error: "
    FromUtf16Error,  // "invalid utf-16: lone surrogate found"
    Other,           // the message
  };
  Kind kind = Kind::Other;
  std::string detail;

  std::string message() const;
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// Every subkey of the Uninstall key of HKEY_LOCAL_MACHINE, in enumeration
// order, with the six values rendered as `render_registry_value` does (a
// value that is missing, unreadable or undecodable stays absent). A key that
// cannot be opened (the Uninstall key or any entry) or listed fails the
// whole list. Blocks; logs nothing.
base::Result<std::vector<InstalledApp>, PlatformError> installed_software(const platform::Registry& registry);

// The list as pretty JSON: two blanks per level, every key of each entry
// present (null when absent), "[]" when empty, no final line feed.
std::string installed_software_json(const std::vector<InstalledApp>& apps);

}  // namespace manager::device
