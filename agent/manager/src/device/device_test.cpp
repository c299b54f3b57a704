// COM's set-up, full-disk encryption through a WMI worker thread, and the
// OS, hardware and serial texts of the device metadata.
#include "manager/src/device/device.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/runtime.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_device_sources.hpp"
#include "manager/src/platform/linux/wmi_file.hpp"
#include "manager/src/platform/memory_registry.hpp"

namespace manager::device {
namespace {

using platform::MemoryRegistry;
using platform::RegistryHive;
using platform::fake::FakeCom;
using platform::fake::FakeWmi;

constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The fake answers by exact namespace and query text, so these strings must match what the code
// sends, character for character. Drive C: is what it asks for when no Windows directory is given.
constexpr std::string_view kFdeQueryC = "SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'";
constexpr std::string_view kSystemQuery = "SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem";
constexpr std::string_view kBiosQuery = "Select SerialNumber From win32_bios";

// Builds a REG_SZ value by giving each byte a zero high byte and adding a NUL unit, so "23H2"
// takes 10 bytes. This holds for ASCII only: a character of several UTF-8 bytes would turn into
// several wrong units.
platform::RegistryValue text(std::string_view text) {
  platform::RegistryValue value{platform::kRegSz, {}};
  for (char c : text) {
    value.data.push_back(static_cast<std::uint8_t>(c));
    value.data.push_back(0);
  }
  value.data.push_back(0);
  value.data.push_back(0);
  return value;
}

// Each row sets what the two COM calls return, then checks the outcome and how often the apartment
// was given back.
TEST(InitComSecurity, FollowsCom_sAnswers) {
  struct Case {
    std::int32_t apartment;
    std::int32_t security;
    std::optional<std::string> error;
    int uninitialized;
  };
  // The code is written as unsigned because it does not fit a positive 32-bit int. As a signed
  // number it is -2147024891, the form in which the security error prints it.
  const std::int32_t denied = static_cast<std::int32_t>(0x80070005u);
  // S_FALSE and "too late" mean that an earlier call did the work, and count as success. A changed
  // mode also succeeds, and the denied security result in that row would fail the test if it were
  // asked for. Only the last row uninitializes: there the apartment had been set up before
  // security failed, whereas in the fourth row there was nothing to undo.
  const Case cases[] = {
      {platform::kSOk, platform::kSOk, std::nullopt, 0},
      {platform::kSFalse, platform::kRpcETooLate, std::nullopt, 0},
      {platform::kRpcEChangedMode, denied, std::nullopt, 0},  // security is not touched then
      {denied, platform::kSOk, "CoInitializeEx failed: Fake failure 0x80070005", 0},
      {platform::kSOk, denied, "CoInitializeSecurity failed: -2147024891", 1},
  };
  // A new fake for each row, so the count of uninitialize calls starts at zero.
  for (const Case& c : cases) {
    FakeCom com;
    com.apartment_result = c.apartment;
    com.security_result = c.security;
    auto result = init_com_security(com);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    EXPECT_EQ(com.uninitialize_calls, c.uninitialized);
  }
}

// COM's apartment belongs to a thread, so the test runs on one of its own: no earlier test can
// have set it up, and no later one finds it set up.
TEST(InitComSecurity, SucceedsTwiceOnOneThreadOfTheLinuxStandIn) {
  std::thread([] {
    platform::LinuxCom com;
    EXPECT_TRUE(init_com_security(com));
    // A successful init_com_security leaves the apartment in place, so a direct call now reports
    // S_FALSE. The second init_com_security then meets both "already done" answers and must still
    // succeed.
    EXPECT_EQ(com.initialize_apartment(), platform::kSFalse);  // already set up on this thread
    EXPECT_EQ(com.initialize_security(), platform::kRpcETooLate);
    EXPECT_TRUE(init_com_security(com));
  }).join();
}

// The text is "Windows", 10 or 11, the edition, "10." with the build, and the display version in
// parentheses. The build serves twice: copied unchanged into the text, and parsed as a number that
// selects 11 from 22000 upwards.
TEST(OsVersionString, BuildsTheTextsFromCurrentVersion) {
  struct Case {
    std::optional<std::string> build;
    std::string os_string;
    std::string os_version;
  };
  // The limit is tested on both sides, with 21999 and 22000. A leading plus still parses, so
  // "+22000" gives 11 and keeps its plus in the text. Builds that do not parse as a whole number,
  // such as "22631.1", "abc", the empty text or one beyond 32 bits, fall back to 10 without an
  // error.
  const Case cases[] = {
      {"22631", "Windows 11 Enterprise 10.22631 (23H2)", "10.22631"},
      {"19045", "Windows 10 Enterprise 10.19045 (23H2)", "10.19045"},
      {"21999", "Windows 10 Enterprise 10.21999 (23H2)", "10.21999"},
      {"22000", "Windows 11 Enterprise 10.22000 (23H2)", "10.22000"},
      {"+22000", "Windows 11 Enterprise 10.+22000 (23H2)", "10.+22000"},
      {"22631.1", "Windows 10 Enterprise 10.22631.1 (23H2)", "10.22631.1"},
      {"abc", "Windows 10 Enterprise 10.abc (23H2)", "10.abc"},
      {"", "Windows 10 Enterprise 10. (23H2)", "10."},
      {"99999999999", "Windows 10 Enterprise 10.99999999999 (23H2)", "10.99999999999"},  // beyond 32 bits
  };
  for (const Case& c : cases) {
    MemoryRegistry registry;
    registry.set_value(RegistryHive::LocalMachine, kCurrentVersion, "DisplayVersion", text("23H2"));
    registry.set_value(RegistryHive::LocalMachine, kCurrentVersion, "EditionID", text("Enterprise"));
    registry.set_value(RegistryHive::LocalMachine, kCurrentVersion, "CurrentBuildNumber", text(*c.build));
    EXPECT_EQ(os_version_string(registry), (OsVersion{c.os_string, c.os_version})) << *c.build;
  }
}

// Walks one registry from no key to a full set of values, changing one thing at a time; each check
// relies on the values set before it.
TEST(OsVersionString, MissingValuesFailAndOtherTypesCountAsEmpty) {
  const auto hklm = RegistryHive::LocalMachine;
  MemoryRegistry registry;
  EXPECT_FALSE(os_version_string(registry));  // no key
  registry.set_value(hklm, kCurrentVersion, "EditionID", text("Pro"));
  registry.set_value(hklm, kCurrentVersion, "CurrentBuildNumber", text("22631"));
  EXPECT_FALSE(os_version_string(registry));  // no DisplayVersion

  // A value of another type counts as an empty text, which leaves the parentheses empty, whereas a
  // missing value fails the whole call.
  registry.set_value(hklm, kCurrentVersion, "DisplayVersion", {platform::kRegDword, {1, 0, 0, 0}});
  EXPECT_EQ(os_version_string(registry)->os_string, "Windows 11 Pro 10.22631 ()");
  // The bytes 00 D8 make the unit D800, a surrogate without its partner, followed by the NUL. For
  // DisplayVersion this is a failure.
  registry.set_value(hklm, kCurrentVersion, "DisplayVersion", {platform::kRegSz, {0x00, 0xD8, 0, 0}});
  EXPECT_FALSE(os_version_string(registry));  // a lone surrogate: not text

  registry.set_value(hklm, kCurrentVersion, "DisplayVersion", text("23H2"));
  // The same broken text as EditionID counts as empty instead, which leaves two blanks in a row.
  // The binary build number is empty too, so the text ends in "10." and the version falls back to
  // Windows 10.
  registry.set_value(hklm, kCurrentVersion, "EditionID", {platform::kRegSz, {0x00, 0xD8, 0, 0}});
  registry.set_value(hklm, kCurrentVersion, "CurrentBuildNumber", {platform::kRegBinary, {1}});
  EXPECT_EQ(os_version_string(registry), (OsVersion{"Windows 10  10. (23H2)", "10."}));

  // An edition that is missing altogether does fail, unlike the undecodable one above.
  MemoryRegistry no_edition;
  no_edition.set_value(hklm, kCurrentVersion, "DisplayVersion", text("23H2"));
  no_edition.set_value(hklm, kCurrentVersion, "CurrentBuildNumber", text("22631"));
  EXPECT_FALSE(os_version_string(no_edition));
}

// Runs the asynchronous functions to their end on a small runtime, with COM and WMI replaced by
// fakes. The fakes are held by shared pointers, so the test can change their answers between calls
// while the access object handed to the code refers to the same ones.
class WmiWorkerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(base::async::Awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  WmiAccess access() const { return {com_, wmi_}; }

  // Gives the query a single row in the encryption namespace. A later call for the same query
  // replaces the row, which the loops over cases depend on.
  void volume_status(std::string_view drive_query, std::string row) {
    wmi_->answer(std::string(kVolumeEncryptionNamespace), std::string(drive_query), {std::move(row)});
  }

  // Declared before the runtime and therefore destroyed after it, so the capture is still there
  // while the runtime shuts down.
  base::log::LogCapture log_;
  base::async::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<FakeCom> com_ = std::make_shared<FakeCom>();
  std::shared_ptr<FakeWmi> wmi_ = std::make_shared<FakeWmi>();
};

// Only status 1 counts as encrypted. A value outside 0 to 2, here 7, and a null give a plain
// false, so the caller never sees an error.
TEST_F(WmiWorkerTest, OnlyAProtectedSystemDriveCountsAsEncrypted) {
  struct Case {
    std::string row;
    bool encrypted;
  };
  const Case cases[] = {
      {R"({"ProtectionStatus":1})", true},
      {R"({"ProtectionStatus":0})", false},
      {R"({"ProtectionStatus":2})", false},
      {R"({"ProtectionStatus":7})", false},
      {R"({"ProtectionStatus":null})", false},
  };
  for (const Case& c : cases) {
    volume_status(kFdeQueryC, c.row);
    EXPECT_EQ(run(full_disk_encryption(access(), std::nullopt)), c.encrypted) << c.row;
  }
  // No Windows directory was given, so the log must name the default drive C:.
  EXPECT_TRUE(log_.contains("DEBUG manager::platform_impl::platform::device: Checking protection status on drive C:"));
  EXPECT_TRUE(log_.contains(
      "DEBUG manager::platform_impl::platform::device: Protection status EncryptableVolume { protection_status: "
      "Protected }"));
}

// The drive is the first two characters of the Windows directory, put into the query as they
// stand. Only the D: and é: queries have a row, so a true result proves which drive was asked for.
TEST_F(WmiWorkerTest, WindirNamesTheDrive) {
  volume_status("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'D:'",
                R"({"ProtectionStatus":1})");
  EXPECT_TRUE(run(full_disk_encryption(access(), "D:\\Windows")));
  EXPECT_FALSE(run(full_disk_encryption(access(), "E:\\Windows")));  // no row

  // Too short to name a drive: false, and no query at all.
  const auto queries_before = wmi_->calls().size();
  EXPECT_FALSE(run(full_disk_encryption(access(), "D")));
  EXPECT_FALSE(run(full_disk_encryption(access(), "")));
  // Other calls to the fake may be recorded for these two runs, so the loop looks only for entries
  // that start with "query".
  for (std::size_t i = queries_before; i < wmi_->calls().size(); ++i) {
    EXPECT_FALSE(wmi_->calls()[i].starts_with("query")) << wmi_->calls()[i];
  }
  // Two characters, not two bytes.
  volume_status("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'é:'",
                R"({"ProtectionStatus":1})");
  // The é takes two bytes in UTF-8, so a cut after two bytes would lose the colon and the query
  // would find no row.
  EXPECT_TRUE(run(full_disk_encryption(access(), "é:\\Windows")));
}

// Calls fde_status directly on a connection, because full_disk_encryption turns each of these
// errors into false and the text would be lost.
TEST_F(WmiWorkerTest, StatusErrorsHaveTheirTexts) {
  struct Case {
    std::optional<std::vector<std::string>> rows;  // none: the query fails
    std::string error;
  };
  // Column 21 is the place of the digit: one brace, 18 characters for the quoted name and one
  // colon come before it.
  const Case cases[] = {
      {std::vector<std::string>{}, "unable to query encryptable volume"},
      {std::vector<std::string>{R"({"ProtectionStatus":3})"},
       "invalid value: 3, expected one of: 0, 1, 2 at line 1 column 21"},
      {std::nullopt, "Invalid query (0x80041017)"},
  };
  for (const Case& c : cases) {
    FakeWmi wmi;
    if (c.rows) {
      wmi.answer("ns", std::string(kFdeQueryC), *c.rows);
    } else {
      wmi.fail_query("ns", std::string(kFdeQueryC), "Invalid query (0x80041017)");
    }
    auto connection = wmi.connect("ns");
    // The first star takes the connection out of the result, the second reaches the object it
    // points to.
    auto status = fde_status(**connection, std::nullopt);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST_F(WmiWorkerTest, AWorkerThatCannotReachWmiSendsNothing) {
  // The drive is prepared as protected, so a false below can only come from the failed set-up and
  // not from the answer.
  volume_status(kFdeQueryC, R"({"ProtectionStatus":1})");
  com_->apartment_result = static_cast<std::int32_t>(0x80070005u);
  EXPECT_FALSE(run(full_disk_encryption(access(), std::nullopt)));
  // The registry is empty as well, so with WMI out of reach each field keeps its default.
  EXPECT_EQ(run(read_device_facts(std::make_shared<MemoryRegistry>(), access())), DeviceFacts{});

  // COM works again, but now both namespaces refuse the connection: the encryption check uses the
  // first, the device facts the second.
  com_->apartment_result = platform::kSOk;
  wmi_->fail_connect(std::string(kVolumeEncryptionNamespace), "Invalid namespace (0x8004100E)");
  wmi_->fail_connect(std::string(kDefaultNamespace), "Invalid namespace (0x8004100E)");
  EXPECT_FALSE(run(full_disk_encryption(access(), std::nullopt)));
  EXPECT_EQ(run(read_device_facts(std::make_shared<MemoryRegistry>(), access())), DeviceFacts{});
}

// Facts come from separate sources, the registry, the computer system and the BIOS, and the test
// takes parts away one by one to show that the others still arrive.
TEST_F(WmiWorkerTest, DeviceFactsFillWhatTheirSourcesGive) {
  auto registry = std::make_shared<MemoryRegistry>();
  registry->set_value(RegistryHive::LocalMachine, kCurrentVersion, "DisplayVersion", text("23H2"));
  registry->set_value(RegistryHive::LocalMachine, kCurrentVersion, "EditionID", text("Enterprise"));
  registry->set_value(RegistryHive::LocalMachine, kCurrentVersion, "CurrentBuildNumber", text("22631"));
  const std::string cimv2(kDefaultNamespace);
  // Two rows are given, and the expected facts use only the first.
  wmi_->answer(cimv2, std::string(kSystemQuery),
               {R"({"Manufacturer":"Zephyr","Model":"ZX-1","Name":"ADA"})", R"({"Manufacturer":"x","Model":"y","Name":"z"})"});
  wmi_->answer(cimv2, std::string(kBiosQuery), {R"({"SerialNumber":"SN-1"})"});
  EXPECT_EQ(run(read_device_facts(registry, access())),
            (DeviceFacts{"Windows 11 Enterprise 10.22631 (23H2)", "10.22631", "Zephyr", "ZX-1", "SN-1", "ADA"}));
  EXPECT_TRUE(log_.contains(
      "DEBUG manager::platform_impl::platform::device: ComputerSystem { manufacturer: \"Zephyr\", model: \"ZX-1\", "
      "name: \"ADA\" }"));

  // A BIOS without a serial number leaves only the serial empty.
  wmi_->answer(cimv2, std::string(kBiosQuery), {R"({"SerialNumber":null})"});
  EXPECT_EQ(run(read_device_facts(registry, access())),
            (DeviceFacts{"Windows 11 Enterprise 10.22631 (23H2)", "10.22631", "Zephyr", "ZX-1", "", "ADA"}));
  // Asked directly, bios_serial reports the missing serial as an error; the facts above show the
  // same lack only as an empty text.
  FakeWmi direct;
  direct.answer("ns", std::string(kBiosQuery), {R"({})"});
  EXPECT_EQ(bios_serial(**direct.connect("ns")).error().message(), "serial is None");

  // A computer system row without its Model fails that part only.
  wmi_->answer(cimv2, std::string(kSystemQuery), {R"({"Manufacturer":"Zephyr","Name":"ADA"})"});
  wmi_->answer(cimv2, std::string(kBiosQuery), {R"({"SerialNumber":"SN-1"})"});
  EXPECT_EQ(run(read_device_facts(std::make_shared<MemoryRegistry>(), access())),
            (DeviceFacts{"", "", "", "", "SN-1", ""}));
}

}  // namespace
}  // namespace manager::device
