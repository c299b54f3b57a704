#pragma once
// Device posture: the management service's policy of which facts the device
// must report and how often (`DevicePosturePolicy`, read), and the facts the
// agent measured against it (`Posture` with its `ProcessModel`s, written).
// The service judges compliance; the agent only reports.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace manager::data_model {

// Every key is required; object or array form.
struct DevicePosturePolicy {
  // "<count>m" or "<count>h", optionally after "+"; any other text: no
  // reports on a schedule.
  std::string schedule;
  std::vector<std::string> disk_encryption_requirements;  // carried, not consulted
  std::vector<std::string> registry_key_requirements;     // hive, "\", key path and value name
  std::vector<std::string> file_requirements;             // paths whose existence is reported
  std::vector<std::string> process_requirements;          // not empty: report the processes

  friend bool operator==(const DevicePosturePolicy&, const DevicePosturePolicy&) = default;
};
BOOST_DESCRIBE_STRUCT(DevicePosturePolicy, (),
                      (schedule, disk_encryption_requirements, registry_key_requirements, file_requirements,
                       process_requirements))

// Tells a policy the service refused again from a new one, within one run:
// SipHash-1-3 with zero keys over the fields in declaration order, the
// schedule as its bytes and 0xFF, each list as its count (u64, little-endian)
// and then each element's bytes and 0xFF.
std::uint64_t device_posture_policy_hash(const DevicePosturePolicy& policy);

// One running process.
struct ProcessModel {
  std::string binary_path;
  std::string publisher;  // the signer's common name; empty when unsigned or unreadable
  std::string hash;       // the signer certificate's SHA-1, 40 lower-case hex digits; or empty

  friend bool operator==(const ProcessModel&, const ProcessModel&) = default;
};
BOOST_DESCRIBE_STRUCT(ProcessModel, (), (binary_path, publisher, hash))

// The facts measured against a policy. Written with all four keys; `registry`
// as an object ({} when empty) in the map's order.
struct Posture {
  std::vector<std::string> files;                // the required files that exist, in policy order
  std::map<std::string, std::string> registry;  // requirement -> value read; unreadable ones left out
  bool full_disk_encryption = false;             // the system volume is `Protected`
  std::vector<ProcessModel> processes;           // empty unless the policy asks for processes

  friend bool operator==(const Posture&, const Posture&) = default;
};
BOOST_DESCRIBE_STRUCT(Posture, (), (files, registry, full_disk_encryption, processes))

}  // namespace manager::data_model
