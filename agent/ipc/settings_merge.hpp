#pragma once
// Folding the company's control policy into a user's settings.

#include "ipc/records.hpp"

#include <optional>

namespace ipc {

// Applies a received policy (none: the user has no policy any more) to the
// user's settings. Values the policy leaves Unknown keep the previous policy's
// value; an enforced value forces its switch; a default value sets its switch
// only when it differs from the previous policy's, so that a user's own choice
// survives the same default arriving again; Unknown in both turns the switch
// off. `allow_logout` comes from the received policy, the exempt devices stay
// those of the previous policy, and `desktop_notifications` never changes.
void merge_control_policy(Settings& settings, const std::optional<AgentControlPolicy>& policy);

// Replaces the stored settings by settings the tray sent, keeping the stored
// policy in force. The policy copy inside the tray's settings only tells
// whether the tray's switches were chosen under the same policy values; it
// never changes the policy (a tray is not trusted to relax it).
void merge_control_policy_swap(Settings& stored, Settings incoming);

}  // namespace ipc
