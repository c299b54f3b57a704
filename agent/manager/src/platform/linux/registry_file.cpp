/*
 * Serves registry keys from memory, built from facts of the machine with the keys of a JSON file
 * laid over them. FileRegistry::open_key picks one of two trees through current, which compares
 * file stamps and calls read when they differ; read seeds a MemoryRegistry and then loads the file
 * into it. A finished snapshot is not changed but replaced, so open keys go on reading the tree
 * they came from. The mutex guards the cached trees and the stamp of the last refused file.
 */
#include "manager/src/platform/linux/registry_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/codec/hex.hpp"
#include "base/codec/utf.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/linux/machine_facts.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace manager::platform {

namespace {

constexpr std::string_view kLogTarget = "manager::platform::linux::registry_file";

constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 12> kTypeNames{{
    {"REG_NONE", kRegNone},
    {"REG_SZ", kRegSz},
    {"REG_EXPAND_SZ", kRegExpandSz},
    {"REG_BINARY", kRegBinary},
    {"REG_DWORD", kRegDword},
    {"REG_DWORD_BIG_ENDIAN", kRegDwordBigEndian},
    {"REG_LINK", kRegLink},
    {"REG_MULTI_SZ", kRegMultiSz},
    {"REG_RESOURCE_LIST", kRegResourceList},
    {"REG_FULL_RESOURCE_DESCRIPTOR", kRegFullResourceDescriptor},
    {"REG_RESOURCE_REQUIREMENTS_LIST", kRegResourceRequirementsList},
    {"REG_QWORD", kRegQword},
}};

// Compares with ASCII case folded on both sides, so hkey_local_machine in the file names the same
// hive.
std::optional<RegistryHive> hive_of(std::string_view name) {
  const std::string wanted = fold_ascii_case(name);
  for (auto hive : {RegistryHive::ClassesRoot, RegistryHive::CurrentConfig, RegistryHive::CurrentUser,
                    RegistryHive::LocalMachine, RegistryHive::Users}) {
    if (fold_ascii_case(hive_name(hive)) == wanted) return hive;
  }
  return std::nullopt;
}

// UTF-16LE units of `text` followed by one NUL unit.
std::vector<std::uint8_t> sz_bytes(std::string_view text) {
  auto units = base::codec::utf8_to_utf16le(text);  // the JSON reader passes only UTF-8
  // Text that does not convert leaves just the terminator. The text "a" becomes 61 00 00 00.
  std::vector<std::uint8_t> bytes = units ? std::move(*units) : std::vector<std::uint8_t>{};
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

RegistryValue sz(std::string_view text) { return {kRegSz, sz_bytes(text)}; }

// A number is taken as it is, known type or not, as long as it fits 32 bits; a name must match the
// table exactly, case included.
base::Result<std::uint32_t> value_type(base::json::Value type) {
  if (type.kind() == base::json::Kind::Unsigned && type.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(type.as_unsigned());
  }
  if (type.is_string()) {
    for (const auto& [name, code] : kTypeNames) {
      if (name == type.as_string()) return code;
    }
  }
  return base::fail(fmt::format("unknown value type {}", type.raw()));
}

base::Result<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  auto bytes = base::codec::hex_decode(hex);
  if (!bytes) return base::fail(fmt::format("\"hex\": {}", bytes.error().message()));
  return std::move(*bytes);
}

base::Result<std::vector<std::uint8_t>> number_bytes(std::uint32_t type, base::json::Value number) {
  if (number.kind() != base::json::Kind::Unsigned) return base::fail("\"number\" must be an unsigned integer");
  const std::uint64_t n = number.as_unsigned();
  const bool four = type == kRegDword || type == kRegDwordBigEndian;
  if (!four && type != kRegQword) return base::fail("\"number\" fits only REG_DWORD, REG_DWORD_BIG_ENDIAN and REG_QWORD");
  if (four && n > std::numeric_limits<std::uint32_t>::max()) return base::fail("\"number\" does not fit 32 bits");
  std::vector<std::uint8_t> bytes;
  const int width = four ? 4 : 8;
  // Lowest byte first: 258 as REG_DWORD gives 02 01 00 00, and the reversal below makes it 00 00
  // 01 02 for REG_DWORD_BIG_ENDIAN.
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  if (type == kRegDwordBigEndian) std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

// Members may come in any order, so the data is only noted in the loop and turned into bytes once
// the type is known. Of the four data forms just "number" is checked against the type; "text" with
// REG_BINARY passes.
base::Result<RegistryValue> read_value(base::json::Value spec) {
  if (!spec.is_object()) return base::fail("a value must be an object");
  RegistryValue value;
  std::optional<base::json::Value> data;
  std::string_view data_key;
  bool has_type = false;
  for (const base::json::Member member : spec.members()) {
    const std::string_view key = member.key().as_string();
    if (key == "type") {
      auto type = value_type(member.value());
      if (!type) return std::unexpected(type.error());
      value.type = *type;
      has_type = true;
    } else if (key == "text" || key == "texts" || key == "number" || key == "hex") {
      if (data) return base::fail(fmt::format("both \"{}\" and \"{}\" given", data_key, key));
      data = member.value();
      data_key = key;
    } else {
      return base::fail(fmt::format("unknown member \"{}\"", key));
    }
  }
  if (!has_type) return base::fail("missing \"type\"");
  if (!data) return value;
  if (data_key == "text") {
    if (!data->is_string()) return base::fail("\"text\" must be a string");
    value.data = sz_bytes(data->as_string());
  } else if (data_key == "texts") {
    if (!data->is_array()) return base::fail("\"texts\" must be an array of strings");
    for (const base::json::Value text : data->elements()) {
      if (!text.is_string()) return base::fail("\"texts\" must be an array of strings");
      const auto bytes = sz_bytes(text.as_string());
      value.data.insert(value.data.end(), bytes.begin(), bytes.end());
    }
    // The list ends with an empty string: "a" and "b" give 61 00 00 00 62 00 00 00 00 00, and an
    // empty array just these two bytes.
    value.data.push_back(0);
    value.data.push_back(0);
  } else if (data_key == "number") {
    auto bytes = number_bytes(value.type, *data);
    if (!bytes) return std::unexpected(bytes.error());
    value.data = std::move(*bytes);
  } else {
    if (!data->is_string()) return base::fail("\"hex\" must be a string");
    auto bytes = hex_bytes(data->as_string());
    if (!bytes) return std::unexpected(bytes.error());
    value.data = std::move(*bytes);
  }
  return value;
}

// Change stamp of a file: missing files stamp as zeros.
using Stamp = detail::FileStamp;

// The inode is part of the stamp so that a file renamed over the old one counts as changed even
// with equal size and time. A failed stat gives the default size of -1, which read takes as no
// file.
Stamp stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
}

}  // namespace

base::Result<void> load_registry_json(MemoryRegistry& registry, std::string_view json) {
  auto document = base::json::parse(json);
  if (!document) return base::fail(document.error().message());
  const base::json::Value root = document->root();
  if (!root.is_object()) return base::fail("the file must hold an object of keys");
  for (const base::json::Member member : root.members()) {
    const std::string_view full = member.key().as_string();
    const auto backslash = full.find('\\');
    // Without a backslash substr takes the whole name as the hive, and the path is empty: the
    // hive's own root.
    const auto hive = hive_of(full.substr(0, backslash));
    if (!hive) return base::fail(fmt::format("key \"{}\": unknown hive", full));
    const std::string_view path = backslash == std::string_view::npos ? "" : full.substr(backslash + 1);
    const base::json::Value values = member.value();
    if (!values.is_object()) return base::fail(fmt::format("key \"{}\": must be an object of values", full));
    // Added before its values so that a key with an empty object exists too.
    registry.add_key(*hive, path);
    for (const base::json::Member value : values.members()) {
      auto read = read_value(value.value());
      if (!read) {
        return base::fail(fmt::format("key \"{}\", value \"{}\": {}", full, value.key().as_string(),
                                      read.error().message()));
      }
      registry.set_value(*hive, path, value.key().as_string(), std::move(*read));
    }
  }
  return {};
}

// A fact missing from the machine's files leaves its value out, while both keys are added
// regardless.
void seed_registry(MemoryRegistry& registry, const std::filesystem::path& root, bool packages) {
  const auto hklm = RegistryHive::LocalMachine;
  registry.add_key(hklm, kCurrentVersion);
  const auto os_release = read_os_release(root);
  if (auto name = os_release.find("NAME"); name != os_release.end()) {
    registry.set_value(hklm, kCurrentVersion, "EditionID", sz(name->second));
  }
  if (auto version = os_release.find("VERSION_ID"); version != os_release.end()) {
    registry.set_value(hklm, kCurrentVersion, "DisplayVersion", sz(version->second));
  }
  if (auto release = read_kernel_release(root)) {
    registry.set_value(hklm, kCurrentVersion, "CurrentBuildNumber", sz(*release));
  }

  // Added even without packages, so that the smaller tree still has the key itself.
  registry.add_key(hklm, kUninstall);
  if (!packages) return;
  for (const InstalledPackage& package : read_installed_packages(root)) {
    // Packages of several architectures share a name; their entries must not.
    std::string entry = package.name;
    // The first package of a name keeps it and a later one gets its architecture: libc6, then
    // libc6:i386. This relies on DisplayName, set below, making the entry's key exist.
    if (registry.open_key(hklm, std::string(kUninstall) + "\\" + entry)) entry += ":" + package.architecture;
    const std::string key = std::string(kUninstall) + "\\" + entry;
    registry.set_value(hklm, key, "DisplayName", sz(package.name));
    if (!package.version.empty()) registry.set_value(hklm, key, "DisplayVersion", sz(package.version));
    if (!package.maintainer.empty()) registry.set_value(hklm, key, "Publisher", sz(package.maintainer));
  }
}

// A tree with the stamps of the files it was made from, which current compares to tell whether it
// still holds.
struct FileRegistry::Snapshot {
  Stamp file;
  Stamp packages;
  MemoryRegistry registry;
};

FileRegistry::FileRegistry(std::filesystem::path file, std::filesystem::path root)
    : file_(std::move(file)), root_(std::move(root)) {}

FileRegistry::~FileRegistry() = default;

// Must be called with mutex_ held, since it reads and writes refused_. Without packages their
// stamp stays at its default, which current does not compare for facts_.
std::shared_ptr<const FileRegistry::Snapshot> FileRegistry::read(const Stamp& file,
                                                                 std::optional<Stamp> packages) const {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->file = file;
  snapshot->packages = packages.value_or(Stamp{});
  seed_registry(snapshot->registry, root_, packages.has_value());
  if (file.size >= 0) {
    const std::optional<std::string> text = read_file_text(file_);
    // All or nothing: a file that does not read through adds no key.
    MemoryRegistry scratch;
    base::Result<void> loaded = text ? load_registry_json(scratch, *text) : base::fail("the file cannot be read");
    if (loaded) {
      (void)load_registry_json(snapshot->registry, *text);
    } else if (refused_ != file) {
      // Warned once for each refused version: the stamp kept below silences later reads, for
      // either tree, until the file changes.
      MG_WARN("Ignoring the registry file {}: {}", file_.string(), loaded.error().message());
      refused_ = file;
    }
  }
  return snapshot;
}

std::shared_ptr<const FileRegistry::Snapshot> FileRegistry::current(bool with_packages) const {
  // Stamped before reading: a change during the read leaves the older stamp on the snapshot, so
  // the next call reads again.
  const Stamp file = stamp_of(file_);
  if (!with_packages) {
    std::lock_guard lock(mutex_);
    if (!facts_ || facts_->file != file) facts_ = read(file, std::nullopt);
    return facts_;
  }
  const Stamp packages = stamp_of(package_database(root_));
  std::lock_guard lock(mutex_);
  // Locking the weak pointer keeps the tree alive for the caller; it yields nothing once the last
  // key opened from it has closed, and the tree is then built anew.
  if (auto held = with_packages_.lock(); held && held->file == file && held->packages == packages) return held;
  auto snapshot = read(file, packages);
  with_packages_ = snapshot;
  return snapshot;
}

namespace {

// A key of a snapshot that keeps the whole snapshot: the tree stays while
// any of its keys is open.
class SnapshotKey final : public RegistryKey {
 public:
  SnapshotKey(std::shared_ptr<const void> snapshot, std::unique_ptr<RegistryKey> key)
      : snapshot_(std::move(snapshot)), key_(std::move(key)) {}

  base::Result<RegistryValue, OsError> query_value(std::string_view name) const override {
    return key_->query_value(name);
  }
  base::Result<std::vector<std::string>, OsError> subkey_names() const override { return key_->subkey_names(); }

 private:
  // Declared before key_ and so destroyed after it: the key goes while the tree it may refer to
  // still exists.
  std::shared_ptr<const void> snapshot_;
  std::unique_ptr<RegistryKey> key_;
};

}  // namespace

// Opens the key in the tree chosen, then hands the snapshot to the returned key, so the caller may
// keep that key after a newer tree has taken its place or the registry itself is gone.
base::Result<std::unique_ptr<RegistryKey>, OsError> FileRegistry::open_key(RegistryHive hive,
                                                                          std::string_view path) const {
  // Over-inclusive: any path that can name the uninstall key, however
  // spelt, holds the word.
  const bool with_packages =
      hive == RegistryHive::LocalMachine && fold_ascii_case(path).find("uninstall") != std::string::npos;
  // A newer snapshot may replace this one while the key is in use.
  std::shared_ptr<const Snapshot> snapshot = current(with_packages);
  auto key = snapshot->registry.open_key(hive, path);
  if (!key) return std::unexpected(key.error());
  return std::make_unique<SnapshotKey>(std::move(snapshot), std::move(*key));
}

// When no platform folder is found, platform_file gives a path under /nonexistent, and the
// registry then holds the machine's facts alone.
std::unique_ptr<Registry> platform_registry() {
  return std::make_unique<FileRegistry>(platform_file("registry.json"));
}

}  // namespace manager::platform
