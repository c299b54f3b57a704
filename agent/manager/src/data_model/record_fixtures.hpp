/*
 * Builds filled-in sample records and reads golden files as raw bytes, so that a test can compare
 * a record with its stored form. Each builder returns a fresh value, so a test may change its copy
 * without touching another's. The keys and the device id are constants, which lets a test name the
 * same text the builders put in. A sample changed here no longer matches golden bytes that were
 * made from the old one.
 */
#pragma once
// Test helper: the sample records behind the golden files in testdata/, and
// the golden files themselves.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "manager/src/data_model/metadata.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/zone_config.hpp"

// Generated per test binary.
#include "testdata_dir.hpp"

namespace manager::data_model::testing {

inline constexpr std::string_view kDeviceKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
inline constexpr std::string_view kPeerKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
inline constexpr std::string_view kDeviceUuid = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

// Texts with a backslash, quotes and non-ASCII letters; one optional absent.
inline Metadata sample_metadata() {
  // Designated initializers must follow the declaration order of the struct, so a field moved
  // there has to move here as well.
  return Metadata{
      .user = "ada@acme.test",
      .local_login_username = "ACME\\ada",
      .local_login_id = "S-1-5-21-1-2-3-1001",
      .os_platform = "Win32NT",
      .os_string = "Microsoft Windows NT 10.0.22631.0",
      .os_version = "10.0.22631",
      .os_meta_blob = "Windows 11 Pro \u2013 \u00c9dition 23H2",
      .manufacturer = "Zephyr \"Labs\"",
      .model = "ZX-1",
      .serial = "SN-0042",
      .hostname = "ADA-LAPTOP",
      .mac_address = "00:11:22:33:44:55",
      .ssl_protected = false,
      .uuid = std::string(kDeviceUuid),
      .client_version = "2.6.0",
      .local_interface_ip = std::nullopt,
  };
}

inline Posture sample_posture() {
  // In the registry key the last part, Enabled, is the value name, and "1" is the value read, as
  // text. The second process has neither publisher nor hash, as an unsigned binary would.
  return Posture{
      .files = {"C:\\Program Files\\Acme\\agent.exe"},
      .registry = {{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled", "1"}},
      .full_disk_encryption = true,
      .processes = {{"C:\\Windows\\explorer.exe", "Microsoft Windows", "3b1efd3a66ea28b16697394703a72ca340a05bd5"},
                    {"C:\\Tools\\tool.exe", "", ""}},
  };
}

inline DevicePosturePolicy sample_policy() {
  // Names the same file and registry value that sample_posture() reports, but asks for no
  // processes while that posture lists two: do not treat the pair as a policy and its exact
  // answer.
  return DevicePosturePolicy{
      .schedule = "+12h",
      .disk_encryption_requirements = {"C:"},
      .registry_key_requirements = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme\\Enabled"},
      .file_requirements = {"C:\\Program Files\\Acme\\agent.exe"},
      .process_requirements = {},
  };
}

inline ConfigResponse sample_config() {
  return ConfigResponse{
      .id = 42,
      .interface = {"100.64.0.7", {"100.64.0.1"}, 1420, "corp.acme.test", std::string(kDeviceKey)},
      .peer = {std::string(kPeerKey), "203.0.113.5:51820", {"10.0.0.0/8"}},
      .public_probe = "https://probe.acme.test/",
      .private_probe = "10.0.0.1",
      .is_quarantined = false,
      .is_teleported = true,
      .zone_id = "z-7",
      .zone_name = std::nullopt,
  };
}

// The bytes of testdata/<name>; empty when the file is missing.
inline std::string golden(std::string_view name) {
  // Binary mode keeps line ends as stored; text mode on Windows would turn CR LF into LF and spoil
  // a byte comparison.
  std::ifstream in(std::string(MG_TESTDATA_DIR) + "/" + std::string(name), std::ios::binary);
  // A stream that failed to open yields no characters and does not throw, so a missing file shows
  // up as a failed comparison with an empty text.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace manager::data_model::testing
