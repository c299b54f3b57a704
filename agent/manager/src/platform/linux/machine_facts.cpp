/*
 * Reads facts about the machine from text files below a given root folder, so the same code works
 * on "/" and on a copied tree. Most readers build a path with `under`, read the file whole and
 * trim it, and give an empty result when it cannot be read. The package list is parsed line by
 * line instead. The encryption check finds the device mounted at "/" and then follows its lower
 * devices through sysfs.
 */
#include "manager/src/platform/linux/machine_facts.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace manager::platform {

namespace {

// `path` below `root`, whatever the path's own root.
std::filesystem::path under(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Joining an absolute path with / would discard `root`, so the leading slash is removed first:
  // "/srv/x" and "/etc/os-release" give "/srv/x/etc/os-release".
  return root / path.relative_path();
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::string> read_line(const std::filesystem::path& file) {
  auto text = read_file_text(file);
  if (!text) return std::nullopt;
  std::string_view value = trim(*text);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// A shell-style value: "double quoted" with \ escapes, 'single quoted', or bare.
std::string unquote(std::string_view value) {
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // quote.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash at
      // the very end has nothing to escape and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

// The device-mapper chain below block device `name` (sysfs "class/block"
// name) holds a dm-crypt target.
bool block_on_dm_crypt(const std::filesystem::path& device_dir, const std::filesystem::path& root, int depth) {
  // Bounds the recursion in case the device links form a loop; the starting device and eight
  // levels below it are examined.
  if (depth > 8) return false;
  if (auto uuid = read_line(device_dir / "dm" / "uuid"); uuid && uuid->starts_with("CRYPT-")) return true;
  std::error_code ec;
  // A device without a "slaves" folder sets the error code, which ends the loop before its first
  // pass.
  for (std::filesystem::directory_iterator it(device_dir / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    // Only the entry's name is used, and the device is looked up again below `root`, so the walk
    // does not depend on where the link points.
    const auto slave = under(root, "/sys/class/block") / it->path().filename();
    if (block_on_dm_crypt(slave, root, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> read_file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file is not an error here and yields an empty string; `read_line` is what turns that
  // into nothing.
  if (in.bad()) return std::nullopt;
  return content.str();
}

std::map<std::string, std::string> read_os_release(const std::filesystem::path& root) {
  std::map<std::string, std::string> values;
  auto text = read_file_text(under(root, "/etc/os-release"));
  // The second path is tried only when the first cannot be read; the two are not merged.
  if (!text) text = read_file_text(under(root, "/usr/lib/os-release"));
  if (!text) return values;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view entry = trim(line);
    if (entry.empty() || entry.front() == '#') continue;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // A key that appears twice keeps its last value, as in a shell.
    values[std::string(entry.substr(0, equals))] = unquote(entry.substr(equals + 1));
  }
  return values;
}

std::optional<std::string> read_kernel_release(const std::filesystem::path& root) {
  return read_line(under(root, "/proc/sys/kernel/osrelease"));
}

std::filesystem::path package_database(const std::filesystem::path& root) {
  return under(root, "/var/lib/dpkg/status");
}

std::vector<InstalledPackage> read_installed_packages(const std::filesystem::path& root) {
  std::vector<InstalledPackage> packages;
  std::ifstream in(package_database(root));
  if (!in) return packages;
  InstalledPackage current;
  bool installed = false;
  // Closes one paragraph of the database: keeps the package if it is installed and named, then
  // resets the state so nothing carries over. Several blank lines in a row are harmless.
  const auto finish = [&] {
    if (installed && !current.name.empty()) packages.push_back(std::move(current));
    current = {};
    installed = false;
  };
  for (std::string line; std::getline(in, line);) {
    if (trim(line).empty()) {
      finish();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') continue;  // a field's continuation
    // Splits at the first colon only, so "Version: 1:2.3" keeps the value "1:2.3".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view field = std::string_view(line).substr(0, colon);
    const std::string value(trim(std::string_view(line).substr(colon + 1)));
    // The leading space in " installed" matters: "install ok installed" matches, while "install ok
    // half-installed" and "deinstall ok config-files" do not.
    if (field == "Package") current.name = value;
    else if (field == "Architecture") current.architecture = value;
    else if (field == "Version") current.version = value;
    else if (field == "Maintainer") current.maintainer = value;
    else if (field == "Status") installed = value.ends_with(" installed");
  }
  // The last paragraph may end with the file and not with a blank line.
  finish();
  return packages;
}

std::optional<std::string> read_dmi(const std::filesystem::path& root, const std::string& name) {
  return read_line(under(root, "/sys/class/dmi/id") / name);
}

std::optional<std::string> read_hostname(const std::filesystem::path& root) {
  return read_line(under(root, "/proc/sys/kernel/hostname"));
}

bool root_on_dm_crypt(const std::filesystem::path& root) {
  auto mountinfo = read_file_text(under(root, "/proc/self/mountinfo"));
  if (!mountinfo) return false;
  // Fields: id, parent, major:minor, root, mount point, options, optional
  // fields, "-", type, source, ... The last mount on "/" is the one in use.
  std::string device;
  std::string source;
  std::istringstream lines(*mountinfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, mount_root, mount_point;
    if (!(fields >> id >> parent >> numbers >> mount_root >> mount_point) || mount_point != "/") continue;
    device = numbers;
    std::string field;
    // The number of optional fields varies and can be zero, so they are skipped up to the "-" that
    // precedes the type.
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type >> source;
  }
  if (device.empty()) return false;
  // A file system without a block device of its own (btrfs subvolumes show
  // major 0) names its device as the mount source.
  if (device.starts_with("0:") && root == "/" && source.starts_with("/dev/")) {
    // The device node is asked for its real numbers: a node with major 253 and minor 0 turns
    // "0:25" into "253:0". If this fails, the original number stays. Only the real root does this,
    // as a test folder's source would name a device of the host.
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      device = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }
  }
  // Sysfs lists block devices by "major:minor" here, which is the form that `device` has.
  return block_on_dm_crypt(under(root, "/sys/dev/block") / device, root, 0);
}

}  // namespace manager::platform
