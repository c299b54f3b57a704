/*
 * Hashes a policy's schedule and its four requirement lists, in declaration order, into one 64-bit
 * number.
 */
#include "manager/src/data_model/posture.hpp"

#include "base/codec/siphash.hpp"

namespace manager::data_model {

std::uint64_t device_posture_policy_hash(const DevicePosturePolicy& policy) {
  base::codec::SipHasher13 hasher;
  hasher.write_str(policy.schedule);
  for (const auto* list : {&policy.disk_encryption_requirements, &policy.registry_key_requirements,
                           &policy.file_requirements, &policy.process_requirements}) {
    // Without the count, an item moved from the end of one list to the start of the next would
    // leave the hash unchanged.
    hasher.write_usize(list->size());
    for (const std::string& item : *list) hasher.write_str(item);
  }
  return hasher.finish();
}

}  // namespace manager::data_model
