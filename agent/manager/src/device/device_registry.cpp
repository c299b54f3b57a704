/*
 * Reads Windows registry values as text, either one at a time from backslash-separated paths or in
 * bulk for the programs under the uninstall key, and writes that program list as JSON. Both routes
 * end in render_registry_value, which picks a renderer by value type. They treat failure
 * differently: the requirement loop logs it and goes on, while the program list gives up when a
 * key cannot be opened or listed, yet takes an unreadable value as absent. No state is kept
 * between calls; the caller passes in the registry to read.
 */
#include "manager/src/device/device_registry.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "base/codec/diagnostic.hpp"
#include "base/codec/escape.hpp"
#include "base/codec/hex.hpp"
#include "base/codec/utf.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

namespace manager::device {

namespace {

constexpr std::string_view kLogTarget = "manager::platform_impl::platform::device";

// Relative to the hive, because open_key takes the hive separately. installed_software puts the
// hive name in front for its messages and key texts.
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The text ends at the first NUL and whatever follows is dropped. Empty data has no NUL, so it
// fails too.
base::Result<std::string> render_sz(const std::vector<std::uint8_t>& data) {
  const std::u16string units = registry_units(data);
  const auto nul = units.find(u'\0');
  if (nul == std::u16string::npos) return base::fail("text without a terminating NUL");
  return base::codec::utf16_to_utf8_lossy(std::u16string_view(units).substr(0, nul));
}

base::Result<std::string> render_multi_sz(const std::vector<std::uint8_t>& data) {
  const std::u16string units = registry_units(data);
  if (units.size() < 2 || units[units.size() - 1] != u'\0' || units[units.size() - 2] != u'\0') {
    return base::fail("list of texts without two terminating NULs");
  }
  // Both closing NULs go, so the NULs left in the body only separate texts: A, NUL, B, NUL, NUL
  // leaves A, NUL, B and gives two texts. A value of just two NULs leaves an empty body, which
  // still yields one empty text.
  const std::u16string_view body = std::u16string_view(units).substr(0, units.size() - 2);
  std::string out = "[";
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const auto nul = body.find(u'\0', start);
    if (!first) out += ", ";
    // For the last text nul is npos, and substr cuts the oversized count down to the end of the
    // body.
    base::codec::append_diagnostic(out, base::codec::utf16_to_utf8_lossy(body.substr(start, nul - start)));
    if (nul == std::u16string_view::npos) break;
    start = nul + 1;
  }
  out += "]";
  return out;
}

// Reads the first N bytes as an unsigned number. Shorter data fails, while extra bytes are
// ignored.
template <std::size_t N>
base::Result<std::uint64_t> number(const std::vector<std::uint8_t>& data, bool big_endian, std::string_view type) {
  if (data.size() < N) return base::fail(fmt::format("{} of {} bytes", type, data.size()));
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < N; ++i) {
    // The most significant byte must come first, so little-endian data is walked backwards: 2A 01
    // 00 00 is read as 00, 00, 01, 2A and gives 0x12A.
    const std::size_t at = big_endian ? i : N - 1 - i;
    n = (n << 8) | data[at];
  }
  return n;
}

// Bytes are separated by single spaces; empty data gives "<>".
std::string binary(const std::vector<std::uint8_t>& data) {
  std::string out = "<";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::codec::hex_encode(std::span(data).subspan(i, 1));
  }
  out += ">";
  return out;
}

// The hive name in upper case as full Unicode case mapping gives it, far
// enough to compare with the hive table: ASCII letters, and the few other
// characters whose upper case is ASCII (ı, ſ, ß and the Latin ligatures).
// Every other character stays as it is, and then matches no hive.
std::string upper_for_hive(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const base::codec::Utf8Step step = base::codec::decode_utf8_at(name, i);
    // Malformed bytes are copied unchanged, so the name fails the hive comparison instead of
    // raising an error here.
    if (!step.valid) {
      out.append(name.substr(i, step.length));
      i += step.length;
      continue;
    }
    const char32_t c = step.code_point;
    switch (c) {
      case U'\u0131': out += "I"; break;
      case U'\u017F': out += "S"; break;
      case U'\u00DF': out += "SS"; break;
      case U'\uFB00': out += "FF"; break;
      case U'\uFB01': out += "FI"; break;
      case U'\uFB02': out += "FL"; break;
      case U'\uFB03': out += "FFI"; break;
      case U'\uFB04': out += "FFL"; break;
      case U'\uFB05':
      case U'\uFB06': out += "ST"; break;
      default:
        if (c >= U'a' && c <= U'z') {
          out += static_cast<char>(c - U'a' + U'A');
        } else {
          out.append(name.substr(i, step.length));
        }
    }
    i += step.length;
  }
  return out;
}

// parse_registry_path accepts only the hives listed here; any other name is reported as an invalid
// hive.
constexpr std::array kHives{platform::RegistryHive::ClassesRoot, platform::RegistryHive::CurrentConfig,
                            platform::RegistryHive::CurrentUser, platform::RegistryHive::LocalMachine,
                            platform::RegistryHive::Users};

base::Error key_error(const platform::OsError& error) { return base::Error(error.message()); }

// The text of one optional value of an uninstall entry.
std::optional<std::string> entry_value(const platform::RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value) return std::nullopt;
  auto text = render_registry_value(*value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Joins the bytes into UTF-16 units, low byte first. The size is rounded up, so an odd last byte
// becomes a unit with a zero high byte: 41 00 42 gives "AB".
std::u16string registry_units(const std::vector<std::uint8_t>& data) {
  std::u16string units((data.size() + 1) / 2, u'\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    units[i / 2] = static_cast<char16_t>(units[i / 2] | (static_cast<char16_t>(data[i]) << (8 * (i % 2))));
  }
  return units;
}

// Fails for an unknown type or for data that does not fit its type. Types that give a fixed text
// in angle brackets never have their data looked at.
base::Result<std::string> render_registry_value(const platform::RegistryValue& value) {
  const auto& data = value.data;
  switch (value.type) {
    case platform::kRegNone: return std::string("<None>");
    case platform::kRegSz:
    case platform::kRegExpandSz: return render_sz(data);
    case platform::kRegBinary: return binary(data);
    case platform::kRegDword:
    case platform::kRegDwordBigEndian: {
      auto n = number<4>(data, value.type == platform::kRegDwordBigEndian, "REG_DWORD");
      if (!n) return std::unexpected(n.error());
      // Padded to sixteen digits, though four bytes fill at most eight: 1 becomes
      // 0x0000000000000001. The eight-byte case below is likewise padded to thirty-two.
      return fmt::format("0x{:016x}", *n);
    }
    case platform::kRegLink: return std::string("<Link>");
    case platform::kRegMultiSz: return render_multi_sz(data);
    case platform::kRegResourceList: return std::string("<Resource List>");
    case platform::kRegFullResourceDescriptor: return std::string("<Full Resource Descriptor>");
    case platform::kRegResourceRequirementsList: return std::string("<Resource Requirements List>");
    case platform::kRegQword: {
      auto n = number<8>(data, false, "REG_QWORD");
      if (!n) return std::unexpected(n.error());
      return fmt::format("0x{:032x}", *n);
    }
    default: return base::fail(fmt::format("unknown value type {}", value.type));
  }
}

// Splits at the first and last backslash: HKEY_LOCAL_MACHINE\SOFTWARE\Foo\Bar gives key path
// SOFTWARE\Foo and value name Bar. The last part is always taken as the value name, so a trailing
// backslash makes that name empty.
base::Result<RegistryPath> parse_registry_path(std::string_view requirement) {
  const auto first = requirement.find('\\');
  if (first == std::string_view::npos) return base::fail("Only hive was included");
  const auto last = requirement.rfind('\\');
  const std::string hive = upper_for_hive(requirement.substr(0, first));
  for (const platform::RegistryHive candidate : kHives) {
    if (platform::hive_name(candidate) == hive) {
      return RegistryPath{candidate,
                          last == first ? std::string() : std::string(requirement.substr(first + 1, last - first - 1)),
                          std::string(requirement.substr(last + 1))};
    }
  }
  return base::fail("Invalid hive");
}

// Failures up to opening the key carry their own message alone; later ones are wrapped in "Unable
// to read value" with the reason as cause.
base::Result<std::string> read_registry_path(const platform::Registry& registry, std::string_view requirement) {
  auto path = parse_registry_path(requirement);
  if (!path) return std::unexpected(path.error());
  // A NUL cannot travel in the system's NUL-terminated names.
  if (path->key_path.find('\0') != std::string::npos) {
    return std::unexpected(key_error(platform::OsError::of(platform::OsError::kInvalidParameter)));
  }
  auto key = registry.open_key(path->hive, path->key_path);
  if (!key) return std::unexpected(key_error(key.error()));
  // Tested only after the key is open, so a key that cannot be opened is reported ahead of a bad
  // value name.
  if (path->value_name.find('\0') != std::string::npos) {
    return base::fail("Unable to read value", base::Error(platform::OsError::of(platform::OsError::kInvalidParameter).message()));
  }
  auto value = (*key)->query_value(path->value_name);
  if (!value) return base::fail("Unable to read value", base::Error(value.error().message()));
  auto text = render_registry_value(*value);
  if (!text) return base::fail("Unable to read value", text.error());
  return std::move(*text);
}

// Results are stored under the requirement exactly as written, so two spellings of one path make
// two entries. A failed requirement adds nothing and leaves any entry already in the map
// untouched.
void read_registry_requirements(const platform::Registry& registry, const std::vector<std::string>& requirements,
                                std::map<std::string, std::string>& out) {
  for (const std::string& requirement : requirements) {
    auto value = read_registry_path(registry, requirement);
    if (value) {
      out.insert_or_assign(requirement, std::move(*value));
      continue;
    }
    std::string error = value.error().message();
    // The causes are joined on because the outer message may say only "Unable to read value".
    for (const std::string& cause : value.error().causes()) error += ": " + cause;
    MG_INFO("failed to read registry key", field("key", requirement), field("error", error));
  }
}

std::string PlatformError::message() const {
  switch (kind) {
    case Kind::RegistryKey: return "Registry key error: " + detail;
    case Kind::RegistryIter: return "Registry iter error: " + detail;
    case Kind::FromUtf16Error: return "invalid utf-16: lone surrogate found";
    case Kind::OsError:
    case Kind::Other: return detail;
  }
  // Reached only if kind holds a value outside the cases above.
  return detail;
}

// One entry that cannot be opened fails the whole call, including an entry removed after the names
// were listed.
base::Result<std::vector<InstalledApp>, PlatformError> installed_software(const platform::Registry& registry) {
  const auto hive = platform::RegistryHive::LocalMachine;
  const std::string root = std::string(platform::hive_name(hive)) + "\\" + std::string(kUninstall);
  auto uninstall = registry.open_key(hive, kUninstall);
  if (!uninstall) {
    return std::unexpected(PlatformError{PlatformError::Kind::RegistryKey, root + ": " + uninstall.error().message()});
  }
  auto names = (*uninstall)->subkey_names();
  if (!names) {
    return std::unexpected(PlatformError{PlatformError::Kind::RegistryIter, root + ": " + names.error().message()});
  }
  std::vector<InstalledApp> apps;
  apps.reserve(names->size());
  for (const std::string& name : *names) {
    const std::string key_text = root + "\\" + name;
    auto entry = registry.open_key(hive, std::string(kUninstall) + "\\" + name);
    if (!entry) {
      return std::unexpected(PlatformError{PlatformError::Kind::RegistryKey, key_text + ": " + entry.error().message()});
    }
    const platform::RegistryKey& key = **entry;
    // The initialisers are matched to the fields by position. The six looked-up values share one
    // type, so swapping two of them would still compile and put values under the wrong names.
    apps.push_back(InstalledApp{key_text, entry_value(key, "DisplayName"), entry_value(key, "DisplayVersion"),
                                entry_value(key, "InstallDate"), entry_value(key, "InstallLocation"),
                                entry_value(key, "InstallSource"), entry_value(key, "Publisher")});
  }
  return apps;
}

std::string installed_software_json(const std::vector<InstalledApp>& apps) {
  if (apps.empty()) return "[]";
  std::string out = "[";
  bool first_app = true;
  for (const InstalledApp& app : apps) {
    out += first_app ? "\n  {" : ",\n  {";
    first_app = false;
    bool first_member = true;
    // The members come from the type's Boost.Describe description, in its order, and their C++
    // names become the JSON keys. Renaming a described field therefore changes the output.
    boost::mp11::mp_for_each<boost::describe::describe_members<InstalledApp, boost::describe::mod_public>>(
        [&](auto member) {
          out += first_member ? "\n    " : ",\n    ";
          first_member = false;
          base::codec::append_quoted(out, member.name, base::codec::Quoting::Json);
          out += ": ";
          const auto& value = app.*member.pointer;
          // The branch has to be chosen at compile time, since a plain string can be neither
          // tested as a condition nor dereferenced like the optional fields. An absent value is
          // written as null, an empty one as an empty string.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
            base::codec::append_quoted(out, value, base::codec::Quoting::Json);
          } else if (value) {
            base::codec::append_quoted(out, *value, base::codec::Quoting::Json);
          } else {
            out += "null";
          }
        });
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

}  // namespace manager::device
