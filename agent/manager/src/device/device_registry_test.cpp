// Registry values as text, requirement paths, and the installed software.
#include "manager/src/device/device_registry.hpp"

#include <gtest/gtest.h>

#include "base/codec/utf.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/memory_registry.hpp"

namespace manager::device {
namespace {

using namespace std::string_literals;
using platform::MemoryRegistry;
using platform::OsError;
using platform::RegistryHive;
using platform::RegistryValue;

constexpr auto kHklm = RegistryHive::LocalMachine;
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Puts the low byte of each unit first, so u"ab" becomes 61 00 62 00. No terminator is added: a
// case that needs a NUL must hold it in its units.
std::vector<std::uint8_t> utf16le(std::u16string_view units) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// The literal's units without its own terminator: write the NULs the data holds.
template <std::size_t N>
RegistryValue sz(const char16_t (&units)[N], std::uint32_t type = platform::kRegSz) {
  // N also counts the terminator the compiler adds, and the view drops that one. So sz(u"Acme\0")
  // has N = 6 and yields 5 units, or 10 bytes, ending in the written NUL, while sz(u"ab") yields 4
  // bytes with no NUL at all.
  return {type, utf16le(std::u16string_view(units, N - 1))};
}

// Little-endian bytes, as REG_DWORD data is stored: dword(255) holds ff 00 00 00.
RegistryValue dword(std::uint32_t n) {
  return {platform::kRegDword, {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
}

// Feeds raw type codes and bytes straight to render_registry_value, with no registry in between,
// so that short, unterminated and unknown data can be written down exactly.
TEST(RegistryValueText, EveryTypeRendersInItsFixedForm) {
  struct Case {
    const char* what;
    RegistryValue value;
    std::optional<std::string> text;  // none: the value cannot be read
  };
  // In the odd-count case the bytes 61 00 00 form the units 'a' and 0: the lone last byte becomes
  // the NUL that ends the text, so the value decodes. In a list, two NULs are one empty string and
  // the end of the list, hence [""], while a single NUL after "a" lacks that end and fails. Both
  // DWORD types render 16 digits and QWORD renders 32, twice the width of the data.
  const Case cases[] = {
      {"none", {platform::kRegNone, {1, 2}}, "<None>"},
      {"sz", sz(u"Acme\0", platform::kRegSz), "Acme"},
      {"sz, text after the NUL dropped", sz(u"ab\0cd\0"), "ab"},
      {"sz without NUL", sz(u"ab"), std::nullopt},
      {"sz of zero bytes", {platform::kRegSz, {}}, std::nullopt},
      {"sz, odd byte count", {platform::kRegSz, {'a', 0, 0}}, "a"},
      {"sz, lone surrogate", sz(u"a\xD800z\0"), "a\xEF\xBF\xBDz"},
      {"expand_sz not expanded", sz(u"%WINDIR%\\x\0", platform::kRegExpandSz),
       "%WINDIR%\\x"},
      {"binary", {platform::kRegBinary, {0x01, 0xAB}}, "<01 ab>"},
      {"binary, empty", {platform::kRegBinary, {}}, "<>"},
      {"binary, three bytes", {platform::kRegBinary, {0, 0x10, 0xff}}, "<00 10 ff>"},
      {"dword 1", dword(1), "0x0000000000000001"},
      {"dword max", dword(0xffffffff), "0x00000000ffffffff"},
      {"dword, surplus bytes ignored", {platform::kRegDword, {2, 0, 0, 0, 9}}, "0x0000000000000002"},
      {"dword short", {platform::kRegDword, {1, 0, 0}}, std::nullopt},
      {"dword big endian", {platform::kRegDwordBigEndian, {0, 0, 0, 1}}, "0x0000000000000001"},
      {"dword big endian short", {platform::kRegDwordBigEndian, {0, 1}}, std::nullopt},
      {"link", {platform::kRegLink, {1}}, "<Link>"},
      {"multi_sz", sz(u"a\0b\0\0", platform::kRegMultiSz), R"(["a", "b"])"},
      {"multi_sz escapes", sz(u"q\"\\\n\0\0", platform::kRegMultiSz), R"(["q\"\\\n"])"},
      {"multi_sz empty list", sz(u"\0\0", platform::kRegMultiSz), R"([""])"},
      {"multi_sz one NUL only", sz(u"a\0", platform::kRegMultiSz), std::nullopt},
      {"resource list", {platform::kRegResourceList, {}}, "<Resource List>"},
      {"full resource descriptor", {platform::kRegFullResourceDescriptor, {}}, "<Full Resource Descriptor>"},
      {"resource requirements", {platform::kRegResourceRequirementsList, {}}, "<Resource Requirements List>"},
      {"qword 255", {platform::kRegQword, {0xff, 0, 0, 0, 0, 0, 0, 0}}, "0x000000000000000000000000000000ff"},
      {"qword short", {platform::kRegQword, {0xff, 0, 0, 0}}, std::nullopt},
      {"unknown type 12", {12, {1}}, std::nullopt},
      {"unknown type 4711", {4711, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto text = render_registry_value(c.value);
    if (c.text) {
      // The result itself is compared with the text, so a value that failed to render fails here
      // as well and needs no check of its own.
      EXPECT_EQ(text, *c.text) << c.what;
    } else {
      // The text that should not have been produced is printed with the case, since a bare
      // "expected false" would not show what was decoded.
      EXPECT_FALSE(text) << c.what << ": " << text.value_or("");
    }
  }
}

// The expected side is a whole result, so one table covers both the split paths and the exact
// error texts.
TEST(RegistryPath, SplitsIntoHiveKeyAndValue) {
  struct Case {
    std::string_view requirement;
    base::Result<RegistryPath> expected;
  };
  // Empty pieces survive the split. "a\\b" after the hive gives the pieces "a", "" and "b", so the
  // key is "a\" and the value "b"; two backslashes directly after the hive give an empty key and
  // an empty value. "not a hive at all" reports the missing backslash, not the bad name, so that
  // check comes first. The dotted capital İ is already upper case and stays different from I,
  // while ß becomes SS and ı becomes I.
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled", RegistryPath{kHklm, "SOFTWARE\\Acme", "Enabled"}},
      {"hkey_local_machine\\SOFTWARE\\Acme\\Enabled", RegistryPath{kHklm, "SOFTWARE\\Acme", "Enabled"}},
      {"HKEY_CURRENT_USER\\Software\\Acme\\", RegistryPath{RegistryHive::CurrentUser, "Software\\Acme", ""}},
      {"HKEY_USERS\\Value", RegistryPath{RegistryHive::Users, "", "Value"}},
      {"HKEY_CLASSES_ROOT\\a\\\\b", RegistryPath{RegistryHive::ClassesRoot, "a\\", "b"}},
      {"HKEY_CURRENT_CONFIG\\\\", RegistryPath{RegistryHive::CurrentConfig, "", ""}},
      // Full case mapping: these upper-case to the hive names.
      {"hkey_claßes_root\\k\\v", RegistryPath{RegistryHive::ClassesRoot, "k", "v"}},
      {"hkey_local_machıne\\k\\v", RegistryPath{kHklm, "k", "v"}},
      {"HKEY_LOCAL_MACHINE", base::fail("Only hive was included")},
      {"not a hive at all", base::fail("Only hive was included")},
      {"", base::fail("Only hive was included")},
      {"HKLM\\SOFTWARE\\Acme\\Enabled", base::fail("Invalid hive")},
      {"HKEY_LOCAL_MACHINE \\k\\v", base::fail("Invalid hive")},
      {"HKEY_LOCAL_MACHİNE\\k\\v", base::fail("Invalid hive")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_registry_path(c.requirement), c.expected) << c.requirement;
}

// Holds a registry with one example of each outcome: values that render, a value that opens but
// cannot be rendered, and a key that refuses to open. The log capture lives as long as the test,
// because the reasons for left-out requirements appear only in the log.
class RegistryRequirementsTest : public ::testing::Test {
 protected:
  RegistryRequirementsTest() {
    registry_.set_value(kHklm, "SOFTWARE\\Acme", "Enabled", dword(1));
    registry_.set_value(kHklm, "SOFTWARE\\Acme", "", sz(u"default\0"));
    registry_.set_value(kHklm, "", "AtRoot", sz(u"root\0"));
    // Type code 12 is the first one past the known types, so the key opens and the value is found,
    // yet rendering fails.
    registry_.set_value(kHklm, "SOFTWARE\\Acme", "Odd", {12, {}});
    // Set on a key that holds no values: the failure strikes at opening, before a value name
    // matters.
    registry_.fail_open(kHklm, "SOFTWARE\\Secret", OsError::of(OsError::kAccessDenied));
  }

  MemoryRegistry registry_;
  base::log::LogCapture log_;
};

// Ten requirements go in, five are read and five fail. The five that are read leave four map
// entries, because the repeated one overwrites its own.
TEST_F(RegistryRequirementsTest, ReadsEachRequirementAndLeavesOutWhatCannotBeRead) {
  const std::vector<std::string> requirements{
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled",
      "hkey_local_machine\\software\\acme\\enabled",  // names compare without case
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\",
      "HKEY_LOCAL_MACHINE\\AtRoot",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Missing",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Odd",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Secret\\X",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere\\X",
      "HKLM\\SOFTWARE\\Acme\\Enabled",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled",  // again: still one entry
  };
  // Keyed by the requirement as it was written, not by the value it reaches. The two spellings of
  // the Enabled path therefore give two entries with the same text.
  std::map<std::string, std::string> values;
  read_registry_requirements(registry_, requirements, values);
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled", "0x0000000000000001"},
                        {"hkey_local_machine\\software\\acme\\enabled", "0x0000000000000001"},
                        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\", "default"},
                        {"HKEY_LOCAL_MACHINE\\AtRoot", "root"},
                    }));
  // The capture drops only the time, so the line begins with the blank that pads INFO to five
  // characters.
  const std::string prefix = " INFO manager::platform_impl::platform::device: failed to read registry key key=";
  // The whole list is compared, which fixes the order of the lines and shows that a successful
  // read logs nothing. A missing or undecodable value carries "Unable to read value" in front of
  // its cause; a key that cannot be opened shows the registry's error alone, and a bad hive the
  // parse error.
  EXPECT_EQ(log_.without_time(),
            (std::vector<std::string>{
                prefix + "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Missing error=Unable to read value: The system cannot "
                         "find the file specified. (os error 2)",
                prefix + "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Odd error=Unable to read value: unknown value type 12",
                prefix + "HKEY_LOCAL_MACHINE\\SOFTWARE\\Secret\\X error=Access is denied. (os error 5)",
                prefix + "HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere\\X error=The system cannot find the file specified. "
                         "(os error 2)",
                prefix + "HKLM\\SOFTWARE\\Acme\\Enabled error=Invalid hive",
            }));
}

// The s suffix keeps the length of the literal, so the characters after the embedded NUL reach the
// code under test; a plain C string would end there and name a different, shorter path.
TEST_F(RegistryRequirementsTest, ANulInsideANameFailsThatRequirementOnly) {
  EXPECT_EQ(read_registry_path(registry_, "HKEY_LOCAL_MACHINE\\SOFT\0WARE\\v"s).error().message(),
            "The parameter is incorrect. (os error 87)");
  // Here the key is valid and opens, and only the value name holds the NUL. The failure thus comes
  // from reading the value and gets the "Unable to read value" text, where the case above got the
  // key's own error.
  auto value = read_registry_path(registry_, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\En\0abled"s);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "Unable to read value");
}

// Starts with an empty registry, not even the Uninstall key, so each test decides what exists.
class InstalledSoftwareTest : public ::testing::Test {
 protected:
  // Writes one value of the uninstall entry `name`. Setting a value also brings its key into
  // being, so a test lists its entries simply by writing to them.
  void entry(std::string_view name, std::string_view value, RegistryValue data) {
    registry_.set_value(kHklm, std::string(kUninstall) + "\\" + std::string(name), value, std::move(data));
  }

  MemoryRegistry registry_;
};

// Three entries cover a mixed one, one with nothing but a name, and one whose name cannot be read.
// None of the bad values fails the list; each only leaves its own field absent.
TEST_F(InstalledSoftwareTest, ListsEveryEntryWithItsRenderedValues) {
  entry("Acme", "DisplayName", sz(u"Acme Tool\0"));
  entry("Acme", "DisplayVersion", sz(u"1.2\0"));
  // A number where a date text is usual: fields are rendered by the type of the stored value, so
  // 255 comes out as 0x00000000000000ff.
  entry("Acme", "InstallDate", dword(255));
  entry("Acme", "InstallLocation", {platform::kRegSz, {}});  // zero bytes: no text
  entry("Acme", "Publisher", {13, {1, 2}});                  // unknown type: absent
  entry("Bare", "DisplayName", sz(u"Only a name\0"));
  entry("Dated", "InstallDate", sz(u"20240229\0"));
  // An existing value that refuses to be read counts the same as a missing one: the name is
  // absent, and the entry keeps its date.
  registry_.fail_value(kHklm, std::string(kUninstall) + "\\Dated", "DisplayName", OsError::of(OsError::kAccessDenied));

  auto apps = installed_software(registry_);
  ASSERT_TRUE(apps) << apps.error().message();
  const std::string root = "HKEY_LOCAL_MACHINE\\" + std::string(kUninstall) + "\\";
  // Fields in order: key, name, version, date, location, source, publisher. The key is the full
  // path with the hive's long name, not just the subkey.
  ASSERT_EQ(*apps, (std::vector<InstalledApp>{
                       {root + "Acme", "Acme Tool", "1.2", "0x00000000000000ff", std::nullopt, std::nullopt,
                        std::nullopt},
                       {root + "Bare", "Only a name", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt},
                       {root + "Dated", std::nullopt, std::nullopt, "20240229", std::nullopt, std::nullopt,
                        std::nullopt},
                   }));
  // The exact layout is pinned for one entry, with null for each absent field. Backslashes are
  // doubled once by JSON and once more by the C++ literal, so four in the source stand for one in
  // the key.
  EXPECT_EQ(installed_software_json({apps->at(1)}),
            "[\n"
            "  {\n"
            "    \"key\": \"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Bare\",\n"
            "    \"name\": \"Only a name\",\n"
            "    \"version\": null,\n"
            "    \"install_date\": null,\n"
            "    \"install_location\": null,\n"
            "    \"install_source\": null,\n"
            "    \"publisher\": null\n"
            "  }\n"
            "]");
  // Two entries are enough to check what one cannot show: the comma between objects and a rendered
  // number kept as a JSON string. The last check also proves that nothing, not even a line feed,
  // follows the closing bracket.
  const std::string two = installed_software_json({apps->at(0), apps->at(2)});
  EXPECT_NE(two.find("\"install_date\": \"0x00000000000000ff\",\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\n  },\n  {\n"), std::string::npos) << two;
  EXPECT_TRUE(two.ends_with("\n  }\n]")) << two;
}

// The key is added without any entry, since a missing Uninstall key is an error and not an empty
// list.
TEST_F(InstalledSoftwareTest, AnEmptyUninstallKeyGivesAnEmptyList) {
  registry_.add_key(kHklm, kUninstall);
  auto apps = installed_software(registry_);
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
  EXPECT_EQ(installed_software_json(*apps), "[]");
}

TEST_F(InstalledSoftwareTest, AKeyThatCannotBeOpenedOrListedFailsTheWholeList) {
  const std::string root = "HKEY_LOCAL_MACHINE\\" + std::string(kUninstall);
  // Nothing has been added yet, so the Uninstall key itself is missing. The comparison is on kind
  // and detail: the detail starts with the path, and the "Registry key error: " prefix appears
  // only in message().
  EXPECT_EQ(installed_software(registry_).error(),
            (PlatformError{PlatformError::Kind::RegistryKey,
                           root + ": The system cannot find the file specified. (os error 2)"}));

  // The locked entry stands between two good ones, so the test shows that neither those read
  // before it nor those after it are returned.
  entry("Good", "DisplayName", sz(u"Good\0"));
  entry("Locked", "DisplayName", sz(u"Locked\0"));
  entry("Zed", "DisplayName", sz(u"Zed\0"));
  registry_.fail_open(kHklm, std::string(kUninstall) + "\\Locked", OsError::of(OsError::kAccessDenied));
  auto denied = installed_software(registry_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Registry key error: " + root + "\\Locked: Access is denied. (os error 5)");

  // The locked entry is still in place, yet the listing error is the one expected: enumeration
  // fails before that entry's failure can be reported.
  registry_.fail_enumeration(kHklm, kUninstall, OsError::of(OsError::kInvalidData));
  EXPECT_EQ(installed_software(registry_).error().message(),
            "Registry iter error: " + root + ": The data is invalid. (os error 13)");
}

}  // namespace
}  // namespace manager::device
