// The Linux stand-ins of the device-fact sources: the registry and WMI
// seeded from a machine laid out in a folder, the files they add, the
// process list of procfs, and the files of a diagnostics package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "base/log/capture.hpp"
#include "manager/src/platform/linux/machine_facts.hpp"
#include "manager/src/platform/linux/proc_processes.hpp"
#include "manager/src/platform/linux/registry_file.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/linux/wmi_file.hpp"
#include "manager/src/platform/file_version.hpp"
#include "manager/src/platform/package_files.hpp"
#include "manager/src/platform/trusted_folders.hpp"

namespace manager::platform {
namespace {

using testing::mode_of;
using testing::TempDir;

// Makes the missing parent folders, so a test lays out a deep tree by naming its files alone. An
// existing file is emptied and written anew. The temporary stream is closed at the end of its
// statement, so the next line of a test can already read the content.
void write(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// The data of a string value as the registry holds it: each character becomes one little-endian
// UTF-16 unit, and a zero unit ends it, so "12" gives 31 00 32 00 00 00. The input must be ASCII:
// a multi-byte UTF-8 character would come out as one unit for each of its bytes.
std::vector<std::uint8_t> utf16z(std::string_view ascii) {
  std::vector<std::uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Opens the key anew for each call and lets it go on return, so a call holds nothing of the
// registry for the next one; the uninstall test relies on that. The checks are EXPECT because
// ASSERT needs a function that returns void. A missing key or value therefore gives an empty
// RegistryValue, which then fails the caller's comparison too.
RegistryValue value_at(const Registry& registry, std::string_view key, std::string_view name) {
  auto opened = registry.open_key(RegistryHive::LocalMachine, key);
  EXPECT_TRUE(opened) << key;
  if (!opened) return {};
  auto value = (*opened)->query_value(name);
  EXPECT_TRUE(value) << key << " " << name;
  return value.value_or(RegistryValue{});
}

// Key paths without their hive, since open_key takes the hive as an argument of its own; in the
// JSON files the hive's name leads the path.
constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A small Debian machine laid out below one folder, with the files that add to its facts in
// another, so a test can change either by itself. GoogleTest builds a new fixture for each test,
// so a fact that one test removes or rewrites is there again for the next.
class MachineFolderTest : public ::testing::Test {
 protected:
  MachineFolderTest() {
    // Values with and without quotes and a comment line. PRETTY_NAME comes first and ends in NAME,
    // so a lookup that did not compare the whole key would give EditionID the longer text.
    write(root() / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                     "VERSION_ID=\"12\"\n# a comment\nID=debian\n");
    // The files below proc and sys end in a newline that must not reach the facts: the build
    // number is expected as "6.1.0-21-amd64".
    write(root() / "proc/sys/kernel/osrelease", "6.1.0-21-amd64\n");
    write(root() / "proc/sys/kernel/hostname", "ada\n");
    // One package installed for two architectures, and between them one that is removed with only
    // its configuration left, which must not be listed. The line that starts with a space
    // continues the description, although its colon makes it look like a field. The i386 entry has
    // no maintainer.
    write(root() / "var/lib/dpkg/status",
          "Package: zlib1g\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1:1.2.13\n"
          "Maintainer: Ann Example <ann@example.org>\nDescription: compression\n a continuation: line\n\n"
          "Package: removed\nStatus: deinstall ok config-files\nVersion: 1\n\n"
          "Package: zlib1g\nStatus: install ok installed\nArchitecture: i386\nVersion: 1:1.2.13\n");
    write(root() / "sys/class/dmi/id/sys_vendor", "Zephyr Systems\n");
    write(root() / "sys/class/dmi/id/product_name", "ZX-1\n");
    write(root() / "sys/class/dmi/id/product_serial", "SN-42\n");
  }

  const std::filesystem::path& root() const { return machine_.path(); }

  // Both folders exist before the constructor's body runs, as members are initialised first; the
  // body writes into the first of them.
  TempDir machine_{"mg-machine"};
  TempDir platform_{"mg-platform"};
  // Captures from before the test's body, so the warnings of a registry or WMI source made there
  // are all in it.
  base::log::LogCapture log_;
};

// No registry.json is written here, so every value read comes from the machine's folder and a
// missing file is no error.
TEST_F(MachineFolderTest, TheRegistryIsSeededWithTheMachinesFacts) {
  FileRegistry registry(platform_.path() / "registry.json", root());
  EXPECT_EQ(value_at(registry, kCurrentVersion, "EditionID"), (RegistryValue{kRegSz, utf16z("Debian GNU/Linux")}));
  EXPECT_EQ(value_at(registry, kCurrentVersion, "DisplayVersion"), (RegistryValue{kRegSz, utf16z("12")}));
  EXPECT_EQ(value_at(registry, kCurrentVersion, "CurrentBuildNumber"),
            (RegistryValue{kRegSz, utf16z("6.1.0-21-amd64")}));
  auto uninstall = registry.open_key(RegistryHive::LocalMachine, kUninstall);
  ASSERT_TRUE(uninstall);
  // The amd64 package keeps its plain name and the i386 one carries its architecture; otherwise
  // the two would share one key. The package with the status "deinstall" has none.
  EXPECT_EQ((*uninstall)->subkey_names(), (std::vector<std::string>{"zlib1g", "zlib1g:i386"}));
  const std::string zlib = std::string(kUninstall) + "\\zlib1g";
  EXPECT_EQ(value_at(registry, zlib, "DisplayVersion"), (RegistryValue{kRegSz, utf16z("1:1.2.13")}));
  EXPECT_EQ(value_at(registry, zlib, "Publisher"), (RegistryValue{kRegSz, utf16z("Ann Example <ann@example.org>")}));
}

// Two versions of the file in turn: the first is laid over the machine's facts, the second is
// refused as a whole. The registry object stays the same, so the second can only show if the file
// is read again.
TEST_F(MachineFolderTest, TheRegistryFileAddsAndReplacesKeysAndIsReadAgainWhenItChanges) {
  const auto file = platform_.path() / "registry.json";
  // One value for each way of giving data: text, texts, number, hex and none. The second key
  // spells its hive in lower case, and "Odd" gives its type as a number that has no name here.
  write(file, R"({
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
      "DisplayVersion": {"type": "REG_SZ", "text": "23H2"}
    },
    "hkey_local_machine\\SOFTWARE\\Acme": {
      "Enabled": {"type": "REG_DWORD", "number": 1},
      "Big": {"type": "REG_DWORD_BIG_ENDIAN", "number": 1},
      "Q": {"type": "REG_QWORD", "number": 255},
      "Hosts": {"type": "REG_MULTI_SZ", "texts": ["a", "b"]},
      "Blob": {"type": "REG_BINARY", "hex": "01aB"},
      "Odd": {"type": 12, "hex": "00"},
      "Nothing": {"type": "REG_NONE"}
    },
    "HKEY_USERS\\Empty": {}
  })");
  FileRegistry registry(file, root());
  EXPECT_EQ(value_at(registry, kCurrentVersion, "DisplayVersion"), (RegistryValue{kRegSz, utf16z("23H2")}));
  // The file is merged value by value: it names this key but only its DisplayVersion, so the
  // EditionID of the machine stays.
  EXPECT_EQ(value_at(registry, kCurrentVersion, "EditionID"), (RegistryValue{kRegSz, utf16z("Debian GNU/Linux")}));
  // Neither the key's nor the value's case counts: the file has "Acme" and "Enabled". The number 1
  // is stored as four bytes, the lowest first.
  EXPECT_EQ(value_at(registry, "SOFTWARE\\ACME", "enabled"), (RegistryValue{kRegDword, {1, 0, 0, 0}}));
  // The same number 1 with its bytes the other way round; the type alone decides the order.
  EXPECT_EQ(value_at(registry, "SOFTWARE\\Acme", "Big"), (RegistryValue{kRegDwordBigEndian, {0, 0, 0, 1}}));
  EXPECT_EQ(value_at(registry, "SOFTWARE\\Acme", "Q"), (RegistryValue{kRegQword, {255, 0, 0, 0, 0, 0, 0, 0}}));
  // Each string ends with a zero unit and one more ends the list: "a" and "b" take two bytes each,
  // their ends two each and the list's end two, ten bytes in all.
  EXPECT_EQ(value_at(registry, "SOFTWARE\\Acme", "Hosts"),
            (RegistryValue{kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}));
  EXPECT_EQ(value_at(registry, "SOFTWARE\\Acme", "Blob"), (RegistryValue{kRegBinary, {0x01, 0xab}}));
  EXPECT_EQ(value_at(registry, "SOFTWARE\\Acme", "Odd"), (RegistryValue{12, {0}}));
  EXPECT_EQ(value_at(registry, "SOFTWARE\\Acme", "Nothing"), (RegistryValue{kRegNone, {}}));
  // A key without values still exists, and here in a hive that the machine's facts do not fill.
  EXPECT_TRUE(registry.open_key(RegistryHive::Users, "Empty"));
  EXPECT_EQ(registry.open_key(RegistryHive::LocalMachine, "SOFTWARE\\Nowhere").error().code, OsError::kFileNotFound);

  // An open key keeps its values when the file changes under it.
  auto acme = registry.open_key(RegistryHive::LocalMachine, "SOFTWARE\\Acme");
  // Refused because "Enabled" gives its data twice, as "number" and as "hex".
  write(file, R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme": {"Enabled": {"type": "REG_DWORD", "number": 2, "hex": ""}}})");
  EXPECT_EQ((*acme)->query_value("Enabled"), (RegistryValue{kRegDword, {1, 0, 0, 0}}));
  // A file that does not read is left out, with a warning: the seed stays.
  EXPECT_FALSE(registry.open_key(RegistryHive::LocalMachine, "SOFTWARE\\Acme"));
  EXPECT_TRUE(log_.contains("WARN manager::platform::linux::registry_file: Ignoring the registry file " +
                            file.string() + ": key \"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\", value \"Enabled\": "
                            "both \"number\" and \"hex\" given"));
  // Back from "23H2" to the machine's own "12": nothing of the version read earlier lives on once
  // the file is refused.
  EXPECT_EQ(value_at(registry, kCurrentVersion, "DisplayVersion"), (RegistryValue{kRegSz, utf16z("12")}));
}

// The packages' uninstall entries (most of the tree) are held only while a
// key among them is open: uninstall keys opened meanwhile come from the same
// tree, and the next one after the last closed comes from a tree read
// afresh; other keys do not hold them. A file that is refused is warned
// about once, not at each reading.
TEST_F(MachineFolderTest, TheUninstallEntriesLastWhileAKeyOfThemIsOpen) {
  const auto file = platform_.path() / "registry.json";
  // Refused from the start, for giving both "hex" and "number", so each tree read in this test
  // meets a file it could warn about. That is what gives the count of warnings below its meaning.
  write(file, R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme": {"Enabled": {"type": "REG_DWORD", "hex": "", "number": 1}}})");
  FileRegistry registry(file, root());
  const std::string zlib = std::string(kUninstall) + "\\zlib1g";
  // A package database rewritten with the same size and time: only a tree
  // read afresh sees it.
  const auto status = root() / "var/lib/dpkg/status";
  // Puts one version in place of another of the same length and then sets the old time again. The
  // order matters: the text is read in full before the output stream empties the file, and that
  // stream is closed before the time is set, or its write would move the time on. Only the first
  // match is replaced, so the amd64 package changes and the i386 one keeps its version.
  const auto rewrite_version = [&](std::string_view from, std::string_view to) {
    const auto time = std::filesystem::last_write_time(status);
    std::string text;
    {
      std::ifstream in(status);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(from.size(), to.size());
    text.replace(text.find(from), from.size(), to);
    std::ofstream(status) << text;
    std::filesystem::last_write_time(status, time);
  };

  // Holds the parent key of all packages; the package's own key, opened below by value_at, must
  // come from the tree this one keeps alive.
  auto held = registry.open_key(RegistryHive::LocalMachine, kUninstall);
  ASSERT_TRUE(held);
  rewrite_version("1:1.2.13", "1:1.2.14");
  EXPECT_EQ(value_at(registry, zlib, "DisplayVersion"), (RegistryValue{kRegSz, utf16z("1:1.2.13")}))
      << "read from the tree the open uninstall key holds";
  // The new key is opened first, and only then does the assignment let the uninstall key go. From
  // here a key is still open, but not one among the packages, so the entries must not be held.
  held = registry.open_key(RegistryHive::LocalMachine, kCurrentVersion);
  ASSERT_TRUE(held);
  EXPECT_EQ(value_at(registry, zlib, "DisplayVersion"), (RegistryValue{kRegSz, utf16z("1:1.2.14")}))
      << "read afresh once no uninstall key held the entries";
  // Found in upper case too. Its version is still the old one because the rewrite touched the
  // first entry alone.
  EXPECT_EQ(value_at(registry, "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\UNINSTALL\\ZLIB1G:I386",
                     "DisplayVersion"),
            (RegistryValue{kRegSz, utf16z("1:1.2.13")}));

  // Counts over the whole log of the test so far, so the expected numbers add up from one check to
  // the next.
  const auto warnings = [&] {
    return std::ranges::count_if(log_.lines(), [](const std::string& line) {
      return line.find("Ignoring the registry file") != std::string::npos;
    });
  };
  // The tree has been read at least twice by now, before and after the rewrite, with the same
  // refused file each time.
  EXPECT_EQ(warnings(), 1);
  // 22 in place of 1 makes the file one byte longer, so this version differs in size even if the
  // clock gave both the same time.
  write(file, R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme": {"Enabled": {"type": "REG_DWORD", "hex": "", "number": 22}}})");
  EXPECT_FALSE(registry.open_key(RegistryHive::LocalMachine, "SOFTWARE\\Acme"));
  EXPECT_EQ(warnings(), 2) << "another version of the file is refused again";
}

// Each input has one mistake, and the message is compared as a whole: it names the key, then the
// value, then what is wrong, which is all that the writer of such a file has to find the place. A
// change of wording in the loader has to be made here as well.
TEST(RegistryJson, RefusesWhatItCannotStore) {
  // The edges among them: 4294967296 is 2^32, one more than 32 bits hold; "abc" has three digits,
  // so its last byte is half a byte; 0x7A is the letter z. Short hive names such as HKLM are not
  // known.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([])", "the file must hold an object of keys"},
      {R"({"HKLM\\X": {}})", "key \"HKLM\\X\": unknown hive"},
      {R"({"HKEY_USERS\\X": []})", "key \"HKEY_USERS\\X\": must be an object of values"},
      {R"({"HKEY_USERS\\X": {"v": {"text": "a"}}})", "key \"HKEY_USERS\\X\", value \"v\": missing \"type\""},
      {R"({"HKEY_USERS\\X": {"v": {"type": "REG_WHAT"}}})",
       "key \"HKEY_USERS\\X\", value \"v\": unknown value type \"REG_WHAT\""},
      {R"({"HKEY_USERS\\X": {"v": {"type": "REG_DWORD", "number": 4294967296}}})",
       "key \"HKEY_USERS\\X\", value \"v\": \"number\" does not fit 32 bits"},
      {R"({"HKEY_USERS\\X": {"v": {"type": "REG_SZ", "number": 1}}})",
       "key \"HKEY_USERS\\X\", value \"v\": \"number\" fits only REG_DWORD, REG_DWORD_BIG_ENDIAN and REG_QWORD"},
      {R"({"HKEY_USERS\\X": {"v": {"type": 3, "hex": "abc"}}})",
       "key \"HKEY_USERS\\X\", value \"v\": \"hex\": odd hex length 3: every byte takes two digits"},
      {R"({"HKEY_USERS\\X": {"v": {"type": 3, "hex": "zz"}}})",
       "key \"HKEY_USERS\\X\", value \"v\": \"hex\": invalid hex digit 0x7A at offset 0"},
      {R"({"HKEY_USERS\\X": {"v": {"type": 7, "texts": [1]}}})",
       "key \"HKEY_USERS\\X\", value \"v\": \"texts\" must be an array of strings"},
      {R"({"HKEY_USERS\\X": {"v": {"type": 1, "data": "x"}}})",
       "key \"HKEY_USERS\\X\", value \"v\": unknown member \"data\""},
  };
  for (const auto& [json, error] : cases) {
    // A registry of its own for each case, so whatever a refused input may have stored cannot
    // reach the next.
    MemoryRegistry registry;
    auto loaded = load_registry_json(registry, json);
    ASSERT_FALSE(loaded) << json;
    EXPECT_EQ(loaded.error().message(), error);
  }
}

// Goes from the machine's facts to a missing fact, then to a file that adds answers and last to a
// file that is refused. The test connects anew after each change, so it does not depend on an open
// connection seeing it.
TEST_F(MachineFolderTest, WmiAnswersWithTheMachinesFactsAndTheFile) {
  FileWmi wmi(platform_.path() / "wmi.json", root());
  auto cimv2 = wmi.connect("root\\cimv2");
  ASSERT_TRUE(cimv2);
  EXPECT_EQ((*cimv2)->query("SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem"),
            (std::vector<std::string>{R"({"Manufacturer":"Zephyr Systems","Model":"ZX-1","Name":"ada"})"}));
  // The query's case does not count, while the answer spells the property in its own way:
  // SerialNumber for serialnumber.
  EXPECT_EQ((*cimv2)->query("select serialnumber from Win32_BIOS"),
            (std::vector<std::string>{R"({"SerialNumber":"SN-42"})"}));
  // A query nobody has an answer for gives no rows, not an error; only an unknown namespace fails,
  // and it does so on connecting.
  EXPECT_EQ((*cimv2)->query("SELECT * FROM Win32_Fan"), std::vector<std::string>{});
  auto volumes = wmi.connect("ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption");
  ASSERT_TRUE(volumes);
  EXPECT_EQ((*volumes)->query("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'"),
            (std::vector<std::string>{R"({"ProtectionStatus":0})"}));
  EXPECT_EQ(wmi.connect("ROOT\\Nowhere").error().message(), "Invalid namespace (0x8004100E)");

  // Facts the machine does not tell are null.
  std::filesystem::remove(root() / "sys/class/dmi/id/product_serial");
  EXPECT_EQ((*wmi.connect("ROOT\\CIMV2"))->query("Select SerialNumber From win32_bios"),
            (std::vector<std::string>{R"({"SerialNumber":null})"}));

  write(platform_.path() / "wmi.json",
        R"({"ROOT\\CIMV2": {"Select SerialNumber From win32_bios": [{"SerialNumber": "FROM-FILE"}]},
            "ROOT\\StandardCimv2": {"SELECT * FROM MSFT_NetAdapter": []}})");
  // The file's answer replaces the machine's null. It comes as it was written, with the space
  // after the colon that the machine's own answers do not have.
  EXPECT_EQ((*wmi.connect("ROOT\\CIMV2"))->query("Select SerialNumber From win32_bios"),
            (std::vector<std::string>{R"({"SerialNumber": "FROM-FILE"})"}));
  // This namespace is known from the file alone.
  EXPECT_TRUE(wmi.connect("ROOT\\StandardCimv2"));

  // The answer to a query must be an array of rows; an object makes the whole file refused. The
  // machine's answer returns, and it is null because the serial number was removed above.
  write(platform_.path() / "wmi.json", R"({"ROOT\\CIMV2": {"q": {}}})");
  EXPECT_EQ((*wmi.connect("ROOT\\CIMV2"))->query("Select SerialNumber From win32_bios"),
            (std::vector<std::string>{R"({"SerialNumber":null})"}));
  EXPECT_TRUE(log_.contains("Ignoring the WMI file " + (platform_.path() / "wmi.json").string() +
                            ": query \"q\": must be an array of objects"));
}

// The search starts at the device mounted on / and goes down through the devices it is built on.
// It ends as encrypted at the first dm/uuid that starts with CRYPT-, and as not encrypted when no
// device further down has one.
TEST_F(MachineFolderTest, DiskEncryptionIsADmCryptDeviceBelowTheRootFileSystem) {
  // Two views of the devices are needed: the mount table names a device by its numbers, as 253:1,
  // while its slaves are listed by name, as dm-0, and looked up in the second folder.
  const auto block = root() / "sys/dev/block";
  const auto by_name = root() / "sys/class/block";
  // An empty mountinfo means that the file does not exist. `arrange` lays out the devices of the
  // case and runs in the loop, after the previous case's were removed.
  struct Case {
    const char* what;
    std::string mountinfo;
    std::function<void()> arrange;
    bool encrypted;
  };
  // The root is on the second line, so the mount point has to be compared, not the first line
  // taken. The optional field "shared:1" before the dash moves the fields after it.
  const std::string root_on_253_1 =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "25 1 253:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n";
  // In the last case two file systems are mounted on /. The later one, 254:0, hides the encrypted
  // 253:1 below it, so the answer is no.
  const Case cases[] = {
      {"no mountinfo", "", [] {}, false},
      {"a plain disk", "25 1 254:0 / / rw - ext4 /dev/vda rw\n", [&] { write(block / "254:0/size", "1"); }, false},
      {"dm-crypt directly", root_on_253_1, [&] { write(block / "253:1/dm/uuid", "CRYPT-LUKS2-abc-root\n"); }, true},
      {"LVM on LUKS", root_on_253_1,
       [&] {
         // Traced: 253:1 is an LVM volume, so its slave dm-0 is looked up by name; that one's uuid
         // starts with CRYPT-, so the root is encrypted although its own device is not a dm-crypt
         // one.
         write(block / "253:1/dm/uuid", "LVM-xyz\n");
         write(block / "253:1/slaves/dm-0", "");
         write(by_name / "dm-0/dm/uuid", "CRYPT-LUKS2-def-cryptroot\n");
       },
       true},
      {"LVM on a plain disk", root_on_253_1,
       [&] {
         // The same volume on the partition vda3, which has no dm/uuid and no slaves: the search
         // ends there without a match.
         write(block / "253:1/dm/uuid", "LVM-xyz\n");
         write(block / "253:1/slaves/vda3", "");
         write(by_name / "vda3/size", "1");
       },
       false},
      {"the last mount on / counts",
       "25 1 253:1 / / rw - ext4 /dev/mapper/x rw\n30 25 254:0 / / rw - ext4 /dev/vda rw\n",
       [&] { write(block / "253:1/dm/uuid", "CRYPT-LUKS2-abc-root\n"); }, false},
  };
  for (const Case& c : cases) {
    // Without this the cases would mix: the slave dm-0 left by "LVM on LUKS" would make "LVM on a
    // plain disk" look encrypted. Removing what is not there is no error, so the first case needs
    // no exception.
    std::filesystem::remove_all(root() / "sys/dev");
    std::filesystem::remove_all(by_name);
    std::filesystem::remove(root() / "proc/self/mountinfo");
    if (!c.mountinfo.empty()) write(root() / "proc/self/mountinfo", c.mountinfo);
    c.arrange();
    EXPECT_EQ(root_on_dm_crypt(root()), c.encrypted) << c.what;
    // The seed is keyed by namespace and query text, both in lower case, which is how a query in
    // another case finds its answer. The fact must arrive there as 1 or 0.
    EXPECT_EQ(seed_wmi(root())["root\\cimv2\\security\\microsoftvolumeencryption"]
                  ["select protectionstatus from win32_encryptablevolume where driveletter = 'c:'"],
              (std::vector<std::string>{c.encrypted ? R"({"ProtectionStatus":1})" : R"({"ProtectionStatus":0})"}))
        << c.what;
  }
}

// First the real procfs, where the test's own process is the one entry with a known answer, then a
// folder laid out like it for the cases a live system does not offer on demand.
TEST(ProcProcessList, ListsProcessesWithTheirExecutables) {
  auto processes = ProcProcessList().snapshot();
  ASSERT_TRUE(processes) << processes.error().message();
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  bool found = false;
  for (const ProcessInfo& process : *processes) {
    if (process.pid != self) continue;
    found = true;
    // The executable is the link's target, for showing and comparing; the image is the path of the
    // link itself, for opening.
    EXPECT_EQ(process.executable, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(process.image, "/proc/" + std::to_string(self) + "/exe");
  }
  EXPECT_TRUE(found);

  TempDir proc{"mg-proc"};
  std::filesystem::create_directories(proc.path() / "12");
  // The byte 0xFF is not valid UTF-8; the executable's name is expected with U+FFFD (EF BF BD) in
  // its place. The target does not exist and need not, as the link is only read.
  std::filesystem::create_symlink("/usr/bin/t\xff" "ol", proc.path() / "12" / "exe");
  std::filesystem::create_directories(proc.path() / "2");  // a kernel thread: no exe
  // Not a number, so not a process: it must not be listed.
  std::filesystem::create_directories(proc.path() / "sys");
  auto fake = ProcProcessList(proc.path()).snapshot();
  ASSERT_TRUE(fake);
  // The order in which a folder lists its entries is not fixed, so it is sorted before the
  // comparison.
  std::sort(fake->begin(), fake->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  // The image opens through the link itself; a process without one has none.
  EXPECT_EQ(*fake, (std::vector<ProcessInfo>{{2, ""}, {12, "/usr/bin/t\xEF\xBF\xBDol", (proc.path() / "12" / "exe").string()}}));
  // A process without an executable is still listed, but a process folder that cannot be read at
  // all fails the whole snapshot.
  EXPECT_EQ(ProcProcessList(proc.path() / "missing").snapshot().error().code, OsError::kFileNotFound);
}

TEST(PackageFiles, APrivateFolderAndFilesNobodyElseCouldHavePlaced) {
  TempDir root{"mg-root"};
  auto folder = PrivateTempDir::create(root.path(), "pkg");
  ASSERT_TRUE(folder);
  EXPECT_EQ(mode_of(folder->path()), 0700u);
  EXPECT_TRUE(folder->path().filename().string().starts_with("pkg-"));

  auto file = OutputFile::create_new(folder->path() / "a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(folder->path() / "a.txt"), 0600u);
  ASSERT_TRUE(file->write_all(std::string_view("hello world")));
  const std::uint8_t patch[] = {'W'};
  // Writing at an offset must not move the place where write_all goes on: the W replaces byte 6 of
  // the 11 written, and the "!" still lands at 11. Had the position moved, it would have landed at
  // 7 and given "hello W!ld".
  ASSERT_TRUE(file->write_at(6, patch));
  ASSERT_TRUE(file->write_all(std::string_view("!")));
  ASSERT_TRUE(file->close());
  std::ifstream in(folder->path() / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello World!");

  // Neither an existing file nor a link is taken over.
  EXPECT_EQ(OutputFile::create_new(folder->path() / "a.txt").error().code, OsError::kAlreadyExists);
  // The link's target does not exist, so an open that followed the link would create it; the check
  // after the refusal shows that it was not.
  std::filesystem::create_symlink(root.path() / "target", folder->path() / "link");
  EXPECT_EQ(OutputFile::create_new(folder->path() / "link").error().code, OsError::kAlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "target"));

  const auto path = folder->path();
  // The move hands the folder over without removing it. From then on `moved` is the one that
  // removes it, with the file and the link still inside.
  PrivateTempDir moved = std::move(*folder);
  EXPECT_TRUE(std::filesystem::exists(path));
  moved.remove();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A folder another account may change (a shared $TMPDIR) would let it move
// the private folder aside and put its own, with links, in its place.
TEST(PackageFiles, APrivateFolderIsMadeOnlyWhereNobodyElseCanChangeIt) {
  TempDir root{"mg-root"};
  // mkdir takes the bits of the umask away from the mode, so chmod sets it again; otherwise the
  // folders meant to be open to others could come out private and be accepted.
  const auto make = [&](const std::string& name, mode_t mode) {
    const auto path = root.path() / name;
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  };
  // Decided by who may write. 0755 leaves that to the owner. A root that does not exist is
  // created, here with its parent. 01777 is refused in spite of its sticky bit, 0770 for the
  // group, and the last for its parent: the folder itself does not exist yet.
  const struct {
    std::filesystem::path root;
    bool made;
  } cases[] = {
      {make("own", 0755), true},
      {root.path() / "missing" / "tmp", true},
      {make("shared", 01777), false},
      {make("group", 0770), false},
      {make("open", 0777) / "below", false},
  };
  for (const auto& c : cases) {
    auto folder = PrivateTempDir::create(c.root, "pkg");
    EXPECT_EQ(static_cast<bool>(folder), c.made) << c.root;
    if (!folder) {
      EXPECT_EQ(folder.error().code, OsError::kAccessDenied) << c.root;
      continue;
    }
    EXPECT_EQ(folder->path().parent_path(), c.root);
    // A folder that was there keeps its mode; one made on the way is private.
    EXPECT_EQ(mode_of(c.root), c.root.filename() == "own" ? 0755u : 0700u);
  }
  // Refused before anything was created, so no folder is left behind in the open one.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "open" / "below"));
}

// What a stopped process left goes at the next start; nothing else does.
TEST(PackageFiles, LeftoverFoldersOfAPrefixAreRemoved) {
  TempDir root{"mg-root"};
  const auto left = root.path() / "pkg-a1B2c3";
  // A folder with a file and a filled subfolder, so the removal has to go all the way down.
  std::filesystem::create_directories(left / "staged");
  write(left / "partial.zip", "half");
  write(left / "staged" / "file", "staged");
  std::filesystem::create_directory(root.path() / "mgother");
  // Bears the prefix itself without the dash, so it is not one of the folders made from it, whose
  // names start with "pkg-".
  write(root.path() / "pkg", "not a package folder");
  std::filesystem::create_symlink(root.path() / "mgother", root.path() / "pkg-link");

  // The folder and the link that bears its prefix.
  EXPECT_EQ(PrivateTempDir::remove_leftovers(root.path(), "pkg"), 2U);
  EXPECT_FALSE(std::filesystem::exists(left));
  // Asks about the link itself. A plain exists() follows it, and would call a link that was left
  // behind gone if its target had been removed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root.path() / "pkg-link")));
  EXPECT_TRUE(std::filesystem::is_directory(root.path() / "mgother")) << "a link's target is not followed";
  EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / "pkg"));
  // With no folder to look through there is nothing to remove, which counts as zero and not as an
  // error.
  EXPECT_EQ(PrivateTempDir::remove_leftovers(root.path() / "missing", "pkg"), 0U);
}

TEST(PackageFiles, OpensRegularFilesAndOnlyTheOwnersOwnForAUsersFile) {
  TempDir dir{"mg-open"};
  write(dir.path() / "file", "content");
  std::filesystem::create_symlink(dir.path() / "file", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const std::uint32_t me = ::geteuid();

  auto regular = InputFile::open_regular(dir.path() / "link");  // links followed
  // Two answers in one: the outer says whether the open went without an error, the inner whether
  // there is a regular file. A missing path, a FIFO and a folder below are therefore successes
  // that hold nothing.
  ASSERT_TRUE(regular && *regular);
  std::uint8_t buffer[16];
  // The content has 7 bytes and the buffer 16, so one read takes it all and the next gives 0, the
  // end of the file.
  EXPECT_EQ((*regular)->read(buffer), 7u);
  EXPECT_EQ((*regular)->read(buffer), 0u);
  for (const char* other : {"missing", "fifo", "."}) {
    auto opened = InputFile::open_regular(dir.path() / other);
    ASSERT_TRUE(opened) << other;
    EXPECT_FALSE(*opened) << other;
  }

  // A user's file is walked to from the home, one folder at a time.
  const auto home = dir.path();
  std::filesystem::create_directories(home / "state" / "logs");
  write(home / "state" / "logs" / "file", "content");
  std::filesystem::create_directory_symlink(home / "state", home / "linked");
  std::filesystem::create_directories(home / "theirs");
  // Only root can give a folder to another account. Run as anyone else, the folder stays the
  // test's own and the last case expects the file to open.
  const bool root_user = me == 0;
  if (root_user) ASSERT_EQ(::chown((home / "theirs").c_str(), 65534, 65534), 0);
  // Written after the folder changed hands, so the file itself still belongs to the test's
  // account: what is refused is the folder on the way.
  write(home / "theirs" / "file", "content");
  // Something missing, at whatever depth, is told apart from what is refused: a wrong owner, a
  // link as the file or as a folder on the way, a path with "..", a FIFO, the home itself and a
  // path outside it.
  const struct {
    std::filesystem::path path;
    std::uint32_t owner;
    std::optional<std::uint32_t> refusal;  // none: opened
  } cases[] = {
      {home / "file", me, std::nullopt},
      {home / "state" / "logs" / "file", me, std::nullopt},
      {home / "file", me + 1, OsError::kAccessDenied},
      {home / "link", me, OsError::kAccessDenied},
      {home / "fifo", me, OsError::kAccessDenied},
      {home / "missing", me, OsError::kFileNotFound},
      {home / "state" / "missing" / "file", me, OsError::kFileNotFound},
      {home / "linked" / "logs" / "file", me, OsError::kAccessDenied},
      {home / "state" / ".." / ".." / "file", me, OsError::kAccessDenied},
      {home, me, OsError::kAccessDenied},
      {"/etc/passwd", me, OsError::kAccessDenied},
      {home / "theirs" / "file", me, root_user ? std::optional(OsError::kAccessDenied) : std::nullopt},
  };
  for (const auto& c : cases) {
    auto opened = InputFile::open_users_own(home, c.path, c.owner);
    // Turns an open into "no refusal", so one comparison covers both outcomes.
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error().code), c.refusal) << c.path;
  }
}

// A FUSE file system is served by whoever mounted it, an account among
// them: its server may take the open of the tray log and never answer, and
// the thread that opened it would wait past the process's end. Nothing on
// one is looked into, wherever the mount lies on the way: the home, a
// folder, the file itself. The type of file system comes from a stand-in
// here (the acceptance tests mount a real one).
TEST(PackageFiles, NothingOnAFileSystemTheAccountMayServeIsOpened) {
  TempDir dir{"mg-open-fuse"};
  const auto home = dir.path();
  std::filesystem::create_directories(home / "state" / "logs");
  const auto file = home / "state" / "logs" / "file";
  write(file, "content");
  const std::uint32_t me = ::geteuid();
  for (const auto& mounted : {home, home / "state", home / "state" / "logs", file}) {
    const testing::FuseAt fuse(mounted);
    auto opened = InputFile::open_users_own(home, file, me);
    ASSERT_FALSE(opened) << mounted;
    EXPECT_EQ(opened.error().code, OsError::kAccessDenied) << mounted;
  }
  EXPECT_TRUE(InputFile::open_users_own(home, file, me)) << "the same folders on another file system";
}

// The posture check looks for files the company names and reads the
// executables of running processes: either may lie in an account's folders,
// on a FUSE file system the account serves, whose server may take a
// question and never answer. What lies beyond such a mount counts as
// absent, and nothing is asked of the mount itself: its root is there, a
// file on it has no version and is not opened. (The type of file system
// comes from a stand-in here: the mount is `marked`.)
TEST(FileStatus, NothingOnAFileSystemAnAccountMayServeIsAsked) {
  TempDir dir{"mg-status-fuse"};
  const auto served = dir.path() / "served";
  std::filesystem::create_directories(served / "inner");
  write(served / "inner" / "tool", "served");
  write(dir.path() / "tool", "local");
  // Links into the mount, to a local file, to another link and to nothing. The way has to be
  // followed link by link, as any of them may lead onto the mount.
  std::filesystem::create_symlink(served / "inner" / "tool", dir.path() / "to-served");
  std::filesystem::create_symlink("tool", dir.path() / "to-local");
  std::filesystem::create_symlink("to-local", dir.path() / "to-link");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  struct Case {
    std::filesystem::path path;
    std::filesystem::path marked;  // the FUSE file system's root
    bool present;
    // A version read and the file opened; none: not told (the stand-in
    // marks one folder or file, not what lies in it).
    std::optional<bool> versioned;
  };
  // Traced for "to-served": with `served` marked, the link leads past the mount's root, so the
  // file counts as absent. With the file itself marked, the link ends at the mount's root, so it
  // is present but is neither opened nor asked for a version. "to-link" passes two links and stays
  // local.
  const Case cases[] = {
      {dir.path() / "tool", served, true, true},
      {dir.path() / "to-link", served, true, true},
      {served / "inner" / "tool", served, false, std::nullopt},
      {dir.path() / "to-served", served, false, std::nullopt},
      {served, served, true, false},
      {served / "inner" / "tool", served / "inner" / "tool", true, false},
      {dir.path() / "to-served", served / "inner" / "tool", true, false},
      {dir.path() / "dangling", served, false, false},
      {dir.path() / "tool" / "below", served, false, false},
      {"C:\\Windows\\notepad.exe", served, false, false},
  };
  for (const Case& c : cases) {
    const testing::FuseAt fuse(c.marked);
    EXPECT_EQ(file_present(c.path.string()), c.present) << c.path << " on " << c.marked;
    if (!c.versioned) continue;
    // A version is expected even of the five-byte text "local", so a file's version does not need
    // an executable's format.
    EXPECT_EQ(file_version(c.path.string()).has_value(), *c.versioned) << c.path << " on " << c.marked;
    EXPECT_EQ(open_off_foreign_file_system(c.path, O_RDONLY | O_NONBLOCK).has_value(), *c.versioned)
        << c.path << " on " << c.marked;
  }
}

// Only the end of the path is compared, as the home folder in front of it comes from the system's
// accounts. The owner goes with the path because open_users_own needs both; an unknown account
// gives neither.
TEST(PackageFiles, TheTrayLogLiesInTheAccountsHome) {
  auto root = tray_log_file("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->owner, 0u);
  EXPECT_TRUE(root->path.string().ends_with("/.local/state/Marrowgate/logs/agent-tray.log")) << root->path;
  EXPECT_FALSE(tray_log_file("no-such-account-here"));
}

}  // namespace
}  // namespace manager::platform
