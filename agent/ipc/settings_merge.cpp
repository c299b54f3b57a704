/*
 * Folds a control policy into user settings and brings three on/off switches in line with it. Both
 * entry points compare the policy values a switch was last set under with those now in force, and
 * from that decide whether the user's choice stands. One builds the policy in force from the
 * received and the previous one; the other keeps the stored policy and takes the remaining
 * settings from the incoming record.
 */
#include "ipc/settings_merge.hpp"

#include <array>
#include <utility>

namespace ipc {
namespace {

struct Governed {
  PolicySetting AgentControlPolicy::*policy;
  bool Settings::*user_switch;
};

constexpr std::array<Governed, 3> kGoverned = {{
    {&AgentControlPolicy::wifi_protection, &Settings::wifi_protection},
    {&AgentControlPolicy::launch_on_login, &Settings::launch_on_login},
    {&AgentControlPolicy::disconnect_on_quit, &Settings::disconnect_on_quit},
}};

// `kept`: the switch was last set under this same policy value.
bool switch_value(PolicySetting value, bool kept, bool current) {
  switch (value) {
    case PolicySetting::DefaultTrue:
      return kept ? current : true;
    case PolicySetting::DefaultFalse:
      return kept ? current : false;
    case PolicySetting::EnforceTrue:
      return true;
    case PolicySetting::EnforceFalse:
    case PolicySetting::Unknown:
      return false;
  }
  return false;
}

// Sets the governed switches from the policy now in force, given the policy
// under which they were set before (none when there was none).
void apply_switches(Settings& settings, const AgentControlPolicy& in_force, const AgentControlPolicy* before) {
  for (const auto& g : kGoverned) {
    // DefaultFalse after DefaultFalse leaves a true switch true; DefaultFalse after DefaultTrue,
    // or after no policy, sets it to false.
    const bool kept = before != nullptr && before->*g.policy == in_force.*g.policy;
    settings.*g.user_switch = switch_value(in_force.*g.policy, kept, settings.*g.user_switch);
  }
}

template <class E>
E unless_unknown(E received, const AgentControlPolicy* previous, E AgentControlPolicy::*member) {
  if (received != E::Unknown) return received;
  return previous != nullptr ? previous->*member : E::Unknown;
}

}  // namespace

void merge_control_policy(Settings& settings, const std::optional<AgentControlPolicy>& policy) {
  if (!policy) {
    settings.policy.reset();
    return;
  }
  const AgentControlPolicy* previous = settings.policy ? &*settings.policy : nullptr;
  // Built apart from `settings.policy`, because `previous` points into it and `policy` may refer
  // to the same object.
  AgentControlPolicy merged;
  for (const auto& g : kGoverned) merged.*g.policy = unless_unknown((*policy).*g.policy, previous, g.policy);
  merged.allow_disconnect = unless_unknown(policy->allow_disconnect, previous, &AgentControlPolicy::allow_disconnect);
  merged.allow_logout = policy->allow_logout;
  if (previous != nullptr) merged.exempt_devices = previous->exempt_devices;
  // Compares merged values: an Unknown that took over DefaultTrue equals the previous DefaultTrue,
  // so the user's choice survives.
  apply_switches(settings, merged, previous);
  settings.policy = std::move(merged);
}

void merge_control_policy_swap(Settings& stored, Settings incoming) {
  if (!stored.policy) {
    incoming.policy.reset();
    stored = std::move(incoming);
    return;
  }
  const AgentControlPolicy* tray_copy = incoming.policy ? &*incoming.policy : nullptr;
  // Must come before the move below, which overwrites the policy `tray_copy` points to and empties
  // `stored.policy`.
  apply_switches(incoming, *stored.policy, tray_copy);
  incoming.policy = std::move(stored.policy);
  stored = std::move(incoming);
}

}  // namespace ipc
