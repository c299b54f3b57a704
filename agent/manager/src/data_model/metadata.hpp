#pragma once
// What the agent tells the management service about the device and who uses
// it (`Metadata`: the device registration's body, part of the connect and
// teleport requests), the registration's answer, and the two WMI answer rows
// the device facts are gathered from.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "base/json/codec.hpp"
#include "base/json/record.hpp"

namespace manager::data_model {

// Written with all sixteen keys, an absent text as null (absent and empty are
// different values). Read back from the object or the array form; the flag
// `ssl_protected` is a JSON boolean only.
struct Metadata {
  std::optional<std::string> user;
  std::optional<std::string> local_login_username;
  std::optional<std::string> local_login_id;
  std::string os_platform;  // "Win32NT"
  std::string os_string;
  std::string os_version;
  std::string os_meta_blob;
  std::string manufacturer;  // from ComputerSystem
  std::string model;         // from ComputerSystem
  std::string serial;        // the BIOS serial number
  std::string hostname;
  std::string mac_address;
  bool ssl_protected = false;
  std::optional<std::string> uuid;  // the device uuid
  std::optional<std::string> client_version;
  std::optional<std::string> local_interface_ip;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};
BOOST_DESCRIBE_STRUCT(Metadata, (),
                      (user, local_login_username, local_login_id, os_platform, os_string, os_version, os_meta_blob,
                       manufacturer, model, serial, hostname, mac_address, ssl_protected, uuid, client_version,
                       local_interface_ip))

// The answer to the device registration (POST "/devices/"); only logged.
struct DeviceResponse {
  std::string uuid;

  friend bool operator==(const DeviceResponse&, const DeviceResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(DeviceResponse, (), (uuid))

// WMI answer rows are read as JSON objects of their properties (the platform
// layer renders a row so), matched by the exact property names; a property
// given twice is a duplicate field, others are skipped.

// One row of "Win32_ComputerSystem".
struct ComputerSystem {
  std::string manufacturer;  // "Manufacturer"
  std::string model;         // "Model"
  std::string name;          // "Name"

  friend bool operator==(const ComputerSystem&, const ComputerSystem&) = default;
};
BOOST_DESCRIBE_STRUCT(ComputerSystem, (), (manufacturer, model, name))

struct ComputerSystemJson : base::json::RecordTraits {
  static constexpr bool object_only = true;
  static constexpr std::array fields{base::json::Field{.name = "manufacturer", .key = "Manufacturer"},
                                     base::json::Field{.name = "model", .key = "Model"},
                                     base::json::Field{.name = "name", .key = "Name"}};
};
ComputerSystemJson json_record(std::type_identity<ComputerSystem>);

// A volume's full-disk-encryption state; only `Protected` counts as encrypted.
enum class ProtectionStatus : std::uint32_t { Unprotected = 0, Protected = 1, Unknown = 2 };
BOOST_DESCRIBE_ENUM(ProtectionStatus, Unprotected, Protected, Unknown)

// ProtectionStatus as WMI gives it: an unsigned 32-bit number; any number but
// 0, 1 and 2 is "invalid value: N, expected one of: 0, 1, 2".
struct ProtectionStatusNumber {
  static base::json::Status read(base::json::Value value, ProtectionStatus& out, base::json::ReadContext context);
  static void write(ProtectionStatus value, base::json::Writer& writer);
};

// One row of "Win32_EncryptableVolume".
struct EncryptableVolume {
  ProtectionStatus protection_status = ProtectionStatus::Unknown;  // "ProtectionStatus"

  friend bool operator==(const EncryptableVolume&, const EncryptableVolume&) = default;
};
BOOST_DESCRIBE_STRUCT(EncryptableVolume, (), (protection_status))

struct EncryptableVolumeJson : base::json::RecordTraits {
  static constexpr bool object_only = true;
  static constexpr std::array fields{base::json::Field{.name = "protection_status", .key = "ProtectionStatus"}};
  using codecs = std::tuple<base::json::With<&EncryptableVolume::protection_status, ProtectionStatusNumber>>;
};
EncryptableVolumeJson json_record(std::type_identity<EncryptableVolume>);

}  // namespace manager::data_model
