// The device's description, the WMI answer rows, and the posture policy and
// facts.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "manager/src/data_model/json_test_support.hpp"
#include "manager/src/data_model/metadata.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/record_fixtures.hpp"

namespace manager::data_model {
namespace {

using base::json::from_text;
using testing::buffered_read_error;
using testing::ErrorCase;
using testing::read_error;

// The ten keys that must be present; the other six of the record may be missing. The tests below
// cut and replace pieces of this text and expect columns counted in it, 175 characters on one
// line, so a changed value here shifts those numbers.
constexpr std::string_view kRequiredOnly =
    R"({"os_platform":"Win32NT","os_string":"s","os_version":"v","os_meta_blob":"b","manufacturer":"m",)"
    R"("model":"x","serial":"n","hostname":"h","mac_address":"a","ssl_protected":true})";

TEST(Metadata, WritesAllSixteenKeysAbsentOnesAsNull) {
  auto metadata = from_text<Metadata>(kRequiredOnly);
  // The lines after this dereference the result, so a failed read has to end the test here and
  // print its message.
  ASSERT_TRUE(metadata) << metadata.error().message();
  EXPECT_FALSE(metadata->user);
  EXPECT_FALSE(metadata->local_interface_ip);
  EXPECT_EQ(base::json::to_text(*metadata),
            R"({"user":null,"local_login_username":null,"local_login_id":null,"os_platform":"Win32NT","os_string":"s",)"
            R"("os_version":"v","os_meta_blob":"b","manufacturer":"m","model":"x","serial":"n","hostname":"h",)"
            R"("mac_address":"a","ssl_protected":true,"uuid":null,"client_version":null,"local_interface_ip":null})");

  // Absent and empty are different values.
  Metadata empty_user = *metadata;
  // An empty user must come out as "" and not as null, and reading it back must give the empty
  // string again. The comparison with the record also fails if the read itself fails.
  empty_user.user = "";
  EXPECT_TRUE(base::json::to_text(empty_user).starts_with(R"({"user":"",)"));
  EXPECT_EQ(from_text<Metadata>(base::json::to_text(empty_user)), empty_user);

  const Metadata sample = testing::sample_metadata();
  EXPECT_EQ(from_text<Metadata>(base::json::to_text(sample)), sample);
}

TEST(Metadata, ReadsTheArrayFormAndRefusesWhatTheRulesRefuse) {
  // The array form has no keys, so position alone assigns the values: null is the user, "ada" the
  // second field and "2.6.0" the fifteenth. It follows the order in which the object form is
  // written.
  const std::string sixteen = R"([null,"ada","1","Win32NT","s","v","b","m","x","n","h","a",false,"u","2.6.0",null])";
  auto metadata = from_text<Metadata>(sixteen);
  ASSERT_TRUE(metadata) << metadata.error().message();
  EXPECT_EQ(metadata->local_login_username, "ada");
  EXPECT_EQ(metadata->client_version, "2.6.0");

  std::string no_hostname(kRequiredOnly);
  // The searched piece is exactly 15 characters, quotes and trailing comma included, so the rest
  // stays valid JSON. That leaves 175 - 15 = 160 characters, and the missing key is reported at
  // the closing brace, column 160.
  no_hostname.erase(no_hostname.find(R"("hostname":"h",)"), 15);
  std::string flag_as_text(kRequiredOnly);
  // The flag is the only "true" in the text. With quotes it ends at column 176, where the type
  // error is expected.
  flag_as_text.replace(flag_as_text.find("true"), 4, "\"true\"");
  // The column shows when a refusal happens. A short array is refused at its closing bracket, a
  // wrong type at the end of the value, and a repeated key at the end of the second key (column
  // 18), before its value is read.
  const ErrorCase cases[] = {
      {R"([null,"ada","1","Win32NT","s","v","b","m","x","n","h","a",false,"u","2.6.0"])",
       "invalid length 15, expected struct Metadata with 16 elements at line 1 column 76"},
      {no_hostname, "missing field `hostname` at line 1 column 160"},
      // The flag has no text form here, unlike the zone flags.
      {flag_as_text,
       "invalid type: string \"true\", expected a boolean at line 1 column 176"},
      {R"({"user":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"uuid":"a","uuid":"a"})", "duplicate field `uuid` at line 1 column 18"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Metadata>(c.text), c.message) << c.text;
}

// Unknown keys are passed over whatever their value, nested ones included. A one-element array
// also reads as the record, while an empty array and null are refused with different messages.
TEST(DeviceResponse, ReadsTheUuidAndSkipsTheRest) {
  EXPECT_EQ(from_text<DeviceResponse>(R"({"id":7,"uuid":"d-1","metadata":{"x":[]}})"), DeviceResponse{"d-1"});
  EXPECT_EQ(from_text<DeviceResponse>(R"(["d-1"])"), DeviceResponse{"d-1"});
  EXPECT_EQ(read_error<DeviceResponse>(R"([])"), "invalid length 0, expected struct DeviceResponse with 1 element at line 1 column 2");
  EXPECT_EQ(read_error<DeviceResponse>("null"), "invalid type: null, expected struct DeviceResponse at line 1 column 4");
}

TEST(WmiRows, ReadTheirPropertiesByExactName) {
  EXPECT_EQ(from_text<ComputerSystem>(R"({"Name":"ADA","Model":"ZX-1","Manufacturer":"Zephyr","Domain":"acme"})"),
            (ComputerSystem{"Zephyr", "ZX-1", "ADA"}));
  // Key matching is case-sensitive: "manufacturer" counts as an unknown key and is skipped, so the
  // failure shows up only at the closing brace as a missing "Manufacturer".
  EXPECT_EQ(read_error<ComputerSystem>(R"({"manufacturer":"Zephyr","Model":"ZX-1","Name":"ADA"})"),
            "missing field `Manufacturer` at line 1 column 53");
  EXPECT_EQ(read_error<ComputerSystem>(R"({"Name":"a","Name":"b"})"), "duplicate field `Name` at line 1 column 18");

  // A row with a status must read to that value; a row without one must fail with exactly the
  // given message.
  struct Case {
    std::string_view row;
    std::optional<ProtectionStatus> status;
    std::string_view message;
  };
  // Refusal has two stages. The value must first be a u32, which -1 and the string "1" are not;
  // then it must be one of the listed numbers, which 3 is not, so its message names the allowed
  // values instead of the type.
  const Case cases[] = {
      {R"({"ProtectionStatus":0})", ProtectionStatus::Unprotected, {}},
      {R"({"ProtectionStatus":1,"DriveLetter":"C:"})", ProtectionStatus::Protected, {}},
      {R"({"ProtectionStatus":2})", ProtectionStatus::Unknown, {}},
      {R"({"ProtectionStatus":3})", {}, "invalid value: 3, expected one of: 0, 1, 2 at line 1 column 21"},
      {R"({"ProtectionStatus":-1})", {}, "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"ProtectionStatus":"1"})", {}, "invalid type: string \"1\", expected u32 at line 1 column 23"},
      {R"({})", {}, "missing field `ProtectionStatus` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto volume = from_text<EncryptableVolume>(c.row);
    if (c.status) {
      ASSERT_TRUE(volume) << c.row << ": " << volume.error().message();
      EXPECT_EQ(volume->protection_status, *c.status) << c.row;
    } else {
      ASSERT_FALSE(volume) << c.row;
      EXPECT_EQ(volume.error().message(), c.message) << c.row;
    }
  }
}

TEST(DevicePosturePolicy, EveryKeyIsRequired) {
  const std::string policy_json =
      R"({"schedule":"+12h","disk_encryption_requirements":["C:"],"registry_key_requirements":["HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled"],)"
      R"("file_requirements":["C:\\Program Files\\Acme\\agent.exe"],"process_requirements":[],"extra":1})";
  // The unknown key "extra" does not disturb the read, and the doubled backslashes of the JSON
  // text become single ones in the record.
  EXPECT_EQ(from_text<DevicePosturePolicy>(policy_json), testing::sample_policy());
  auto from_array = from_text<DevicePosturePolicy>(R"(["5m",[],[],["f"],["p"]])");
  ASSERT_TRUE(from_array);
  // The array positions are schedule, disk encryption, registry keys, files and processes, so "f"
  // must land in the files and "p" in the processes.
  EXPECT_EQ(*from_array, (DevicePosturePolicy{"5m", {}, {}, {"f"}, {"p"}}));

  // The third text lacks several keys too, yet the wrong element type is what gets reported:
  // missing keys are looked for only once the object has ended.
  const ErrorCase cases[] = {
      {R"({"schedule":"","disk_encryption_requirements":[],"registry_key_requirements":[],"file_requirements":[]})",
       "missing field `process_requirements` at line 1 column 103"},
      {R"({"schedule":"","disk_encryption_requirements":[],"registry_key_requirements":[],"file_requirements":"C:\\x","process_requirements":[]})",
       "invalid type: string \"C:\\\\x\", expected a sequence at line 1 column 107"},
      {R"({"schedule":"","file_requirements":[1]})", "invalid type: integer `1`, expected a string at line 1 column 37"},
      {R"(["5m",[],[],[]])", "invalid length 4, expected struct DevicePosturePolicy with 5 elements at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<DevicePosturePolicy>(c.text), c.message) << c.text;
  EXPECT_EQ(buffered_read_error<DevicePosturePolicy>(R"(["5m",[],[],[]])"),
            "invalid length 4, expected struct DevicePosturePolicy with 5 elements");
}

TEST(DevicePosturePolicy, HashCoversEveryFieldInOrder) {
  const DevicePosturePolicy policy = testing::sample_policy();
  // Two policies built separately but equal in content must hash alike.
  EXPECT_EQ(device_posture_policy_hash(policy), device_posture_policy_hash(testing::sample_policy()));

  DevicePosturePolicy moved = policy;  // the same text under another requirement
  // The sample has one file and no process, so the swap moves the same path to the other list. The
  // hash must depend on which list holds a text.
  moved.file_requirements.swap(moved.process_requirements);
  DevicePosturePolicy split = policy;  // the same bytes split differently
  // "C" and ":" join to the same bytes as "C:", so a hash over the bare concatenation would not
  // notice the change; the boundaries between elements have to count.
  split.disk_encryption_requirements = {"C", ":"};
  DevicePosturePolicy schedule = policy;
  schedule.schedule = "12h";
  for (const auto* other : {&moved, &split, &schedule}) {
    EXPECT_NE(device_posture_policy_hash(*other), device_posture_policy_hash(policy));
  }
}

TEST(Posture, WritesItsFourKeysAlways) {
  // Empty lists, an empty map and a false flag are written out, not dropped.
  EXPECT_EQ(base::json::to_text(Posture{}),
            R"({"files":[],"registry":{},"full_disk_encryption":false,"processes":[]})");
  const std::string written = base::json::to_text(testing::sample_posture());
  // The second process has no publisher and no hash; both keys are still written, as empty
  // strings.
  EXPECT_EQ(written,
            R"({"files":["C:\\Program Files\\Acme\\agent.exe"],"registry":{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled":"1"},)"
            R"("full_disk_encryption":true,"processes":[{"binary_path":"C:\\Windows\\explorer.exe","publisher":"Microsoft Windows",)"
            R"("hash":"3b1efd3a66ea28b16697394703a72ca340a05bd5"},{"binary_path":"C:\\Tools\\tool.exe","publisher":"","hash":""}]})");
}

}  // namespace
}  // namespace manager::data_model
