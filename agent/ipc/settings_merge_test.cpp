/*
 * Checks both merge functions on hand-built settings and policies. The table test runs its rows
 * against the three governed switches in turn; the others cover the remaining policy fields, a
 * missing policy, an argument that aliases its target, and swaps whose tray copy matches, is
 * missing or conflicts. In the braced Settings the second value is launch_on_login, the fourth
 * desktop_notifications and the last the policy. A switch whose value in force is Unknown ends up
 * off.
 */
#include "ipc/settings_merge.hpp"

#include <gtest/gtest.h>

namespace ipc {
namespace {

using PS = PolicySetting;
using DP = DisconnectPolicy;

AgentControlPolicy policy(PS wifi, PS launch, PS quit, bool allow_logout = true, DP disconnect = DP::Unknown,
                          std::vector<std::string> exempt = {}) {
  return AgentControlPolicy{wifi, launch, quit, allow_logout, disconnect, std::move(exempt)};
}

// The switch rule, case by case: the previous policy value (none: no policy
// before), the received one, the switch before and after, and the value that
// stays in force.
TEST(MergeControlPolicy, SwitchRuleTable) {
  struct Case {
    std::optional<PS> previous;
    PS received;
    bool before;
    bool after;
    PS in_force;
  };
  const Case cases[] = {
      {std::nullopt, PS::DefaultTrue, false, true, PS::DefaultTrue},  // first default sets the switch
      {std::nullopt, PS::DefaultFalse, true, false, PS::DefaultFalse},
      {std::nullopt, PS::EnforceTrue, false, true, PS::EnforceTrue},
      {std::nullopt, PS::EnforceFalse, true, false, PS::EnforceFalse},
      {std::nullopt, PS::Unknown, true, false, PS::Unknown},           // no instruction ever: held off
      {PS::DefaultFalse, PS::DefaultFalse, true, true, PS::DefaultFalse},  // repeated default keeps the choice
      {PS::DefaultTrue, PS::DefaultTrue, false, false, PS::DefaultTrue},
      {PS::DefaultTrue, PS::DefaultFalse, true, false, PS::DefaultFalse},  // changed default sets it
      {PS::DefaultFalse, PS::DefaultTrue, false, true, PS::DefaultTrue},
      {PS::EnforceTrue, PS::EnforceTrue, false, true, PS::EnforceTrue},    // enforced always decides
      {PS::EnforceFalse, PS::Unknown, true, false, PS::EnforceFalse},      // Unknown keeps the previous value
      {PS::DefaultTrue, PS::Unknown, false, false, PS::DefaultTrue},       // ...which is then kept
      {PS::Unknown, PS::Unknown, true, false, PS::Unknown},
  };
  for (const auto& c : cases) {
    // Repeating a row per switch shows that the rule does not depend on which governed field it is
    // applied to.
    for (int field = 0; field < 3; ++field) {
      Settings settings;
      settings.desktop_notifications = true;
      // The order here must match that of `slot` and `in_force` below, since `field` indexes all
      // three arrays.
      bool* user_switch[] = {&settings.wifi_protection, &settings.launch_on_login, &settings.disconnect_on_quit};
      *user_switch[field] = c.before;
      auto make = [&](PS value) {
        // The two fields not under test stay at EnforceTrue in both policies, so they cannot
        // supply the value that the row expects.
        AgentControlPolicy p = policy(PS::EnforceTrue, PS::EnforceTrue, PS::EnforceTrue);
        PS* slot[] = {&p.wifi_protection, &p.launch_on_login, &p.disconnect_on_quit};
        *slot[field] = value;
        return p;
      };
      // Without a previous value the settings hold no policy at all, which differs from a policy
      // that holds Unknown.
      if (c.previous) settings.policy = make(*c.previous);
      merge_control_policy(settings, make(c.received));
      // Placed after the merge but ahead of the expectations, so a failure names its row and
      // field; -1 stands for no previous policy.
      SCOPED_TRACE(::testing::Message() << "field " << field << " previous "
                                      << (c.previous ? static_cast<int>(*c.previous) : -1) << " received "
                                      << static_cast<int>(c.received) << " before " << c.before);
      EXPECT_EQ(*user_switch[field], c.after);
      // An assertion rather than an expectation, because the lines below dereference the optional.
      ASSERT_TRUE(settings.policy.has_value());
      const PS in_force[] = {settings.policy->wifi_protection, settings.policy->launch_on_login,
                             settings.policy->disconnect_on_quit};
      EXPECT_EQ(in_force[field], c.in_force);
      EXPECT_TRUE(settings.desktop_notifications);
    }
  }
}

TEST(MergeControlPolicy, DisconnectLogoutAndExemptions) {
  Settings settings;
  settings.policy = policy(PS::Unknown, PS::Unknown, PS::Unknown, true, DP::Never, {"old"});
  // Three fields, three rules: the Unknown disconnect value falls back to Never, the received
  // false replaces the logout flag, and the received list {"new"} loses to the previous {"old"}.
  merge_control_policy(settings, policy(PS::Unknown, PS::Unknown, PS::Unknown, false, DP::Unknown, {"new"}));
  EXPECT_EQ(settings.policy->allow_disconnect, DP::Never);
  EXPECT_FALSE(settings.policy->allow_logout);
  EXPECT_EQ(settings.policy->exempt_devices, std::vector<std::string>{"old"});

  // A known disconnect value replaces the Never carried over by the first merge, so the fallback
  // does not make a value stick.
  merge_control_policy(settings, policy(PS::Unknown, PS::Unknown, PS::Unknown, true, DP::Pause));
  EXPECT_EQ(settings.policy->allow_disconnect, DP::Pause);
  EXPECT_TRUE(settings.policy->allow_logout);

  Settings fresh;
  // With no previous policy there is no list to carry over, so the received {"dev"} is dropped and
  // the merged list stays empty.
  merge_control_policy(fresh, policy(PS::Unknown, PS::Unknown, PS::Unknown, true, DP::Unknown, {"dev"}));
  EXPECT_TRUE(fresh.policy->exempt_devices.empty());
  EXPECT_EQ(fresh.policy->allow_disconnect, DP::Unknown);
}

TEST(MergeControlPolicy, NoPolicyRemovesItAndLeavesTheSwitches) {
  Settings settings{true, false, true, true, policy(PS::EnforceTrue, PS::EnforceFalse, PS::EnforceTrue)};
  // The merge returns right after the reset, so the switches keep the values the enforced policy
  // had given them, and notifications stay on.
  merge_control_policy(settings, std::nullopt);
  EXPECT_EQ(settings, (Settings{true, false, true, true, std::nullopt}));
}

TEST(MergeControlPolicy, SameObjectAsPolicyIsSafe) {
  Settings settings{false, false, false, false, policy(PS::EnforceTrue, PS::DefaultTrue, PS::Unknown)};
  // The argument refers to the optional being replaced, so its values must all be read before the
  // assignment. Received and previous are equal here, which makes the DefaultTrue a repeated
  // default.
  merge_control_policy(settings, settings.policy);
  EXPECT_TRUE(settings.wifi_protection);
  EXPECT_FALSE(settings.launch_on_login);  // the same default again: the user's choice stands
  EXPECT_EQ(settings.policy->launch_on_login, PS::DefaultTrue);
}

TEST(MergeControlPolicySwap, StoredPolicyStaysInForce) {
  // Enforced: the tray's switch is overridden.
  Settings stored{false, false, true, false, policy(PS::EnforceTrue, PS::Unknown, PS::Unknown)};
  // Matching copies do not help against an enforced value: the incoming false becomes true. The
  // notification flag has no policy field and is taken from the tray.
  merge_control_policy_swap(stored, Settings{false, false, false, true, policy(PS::EnforceTrue, PS::Unknown, PS::Unknown)});
  EXPECT_TRUE(stored.wifi_protection);
  EXPECT_TRUE(stored.desktop_notifications);

  // No policy copy from the tray: a default is applied as new.
  stored = Settings{false, false, false, false, policy(PS::Unknown, PS::DefaultFalse, PS::Unknown)};
  // The incoming true would stand under a matching DefaultFalse, but without a copy nothing shows
  // it was chosen under that default, so it becomes false.
  merge_control_policy_swap(stored, Settings{false, true, false, false, std::nullopt});
  EXPECT_FALSE(stored.launch_on_login);
  EXPECT_EQ(stored.policy, policy(PS::Unknown, PS::DefaultFalse, PS::Unknown));

  // The tray's copy matches: the user's choice under a default stands.
  stored = Settings{false, false, false, false, policy(PS::Unknown, PS::DefaultFalse, PS::Unknown)};
  merge_control_policy_swap(stored, Settings{false, true, false, false, policy(PS::Unknown, PS::DefaultFalse, PS::Unknown)});
  EXPECT_TRUE(stored.launch_on_login);
}

TEST(MergeControlPolicySwap, WithoutStoredPolicyTheTraysSwitchesStandAndItsCopyIsDropped) {
  Settings stored{false, false, false, false, std::nullopt};
  // The tray's EnforceFalse would turn wifi_protection off if it were applied; the expected true
  // shows that the copy is discarded before any switch is touched.
  merge_control_policy_swap(stored, Settings{true, true, false, true, policy(PS::EnforceFalse, PS::Unknown, PS::Unknown)});
  EXPECT_EQ(stored, (Settings{true, true, false, true, std::nullopt}));
}

TEST(MergeControlPolicySwap, TrayCannotRelaxThePolicy) {
  Settings stored{false, false, false, false,
                  policy(PS::Unknown, PS::EnforceFalse, PS::Unknown, false, DP::Unknown, {"stored"})};
  // Differs from the stored policy in every field, so a value leaking from the tray's copy into
  // the result would break the comparison below.
  Settings incoming{true, true, true, false,
                    policy(PS::DefaultTrue, PS::DefaultTrue, PS::EnforceTrue, true, DP::Unrestricted, {"tray"})};
  merge_control_policy_swap(stored, incoming);
  EXPECT_EQ(stored.policy, policy(PS::Unknown, PS::EnforceFalse, PS::Unknown, false, DP::Unknown, {"stored"}));
  // The stored Unknown gives false whatever the tray sent, and so do the EnforceFalse and the
  // second Unknown behind the next two switches.
  EXPECT_FALSE(stored.wifi_protection);
  EXPECT_FALSE(stored.launch_on_login);
  EXPECT_FALSE(stored.disconnect_on_quit);
}

}  // namespace
}  // namespace ipc
