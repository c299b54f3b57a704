#pragma once
// Facts about this Linux machine that the registry and WMI stand-ins are
// seeded with. `root` is the machine's root folder ("/"; tests pass a folder
// laid out like one).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace manager::platform {

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> read_file_text(const std::filesystem::path& file);

// The assignments of "etc/os-release" (quotes and escapes removed); empty
// when the file cannot be read.
std::map<std::string, std::string> read_os_release(const std::filesystem::path& root);

// "proc/sys/kernel/osrelease" without its line feed.
std::optional<std::string> read_kernel_release(const std::filesystem::path& root);

// One installed package of the package database ("var/lib/dpkg/status").
struct InstalledPackage {
  std::string name;
  std::string architecture;
  std::string version;
  std::string maintainer;
};
std::vector<InstalledPackage> read_installed_packages(const std::filesystem::path& root);
// The package database's file, whose changes make a new seed.
std::filesystem::path package_database(const std::filesystem::path& root);

// A file of "sys/class/dmi/id" without surrounding blanks; nothing when it
// is missing, unreadable (the serial number is root's only) or empty.
std::optional<std::string> read_dmi(const std::filesystem::path& root, const std::string& name);

// "proc/sys/kernel/hostname" without its line feed.
std::optional<std::string> read_hostname(const std::filesystem::path& root);

// Whether the file system mounted at "/" (as "proc/self/mountinfo" tells)
// lies on a dm-crypt device, directly or below other device-mapper layers
// (LVM on LUKS).
bool root_on_dm_crypt(const std::filesystem::path& root);

}  // namespace manager::platform
