/*
 * Checks the control policy in its two text forms: JSON, with its own key and enumeration texts,
 * and the database names. The JSON tests cover defaults, a round trip and the exact error messages
 * with their positions. The database tests convert each enumeration value to text and back, then
 * feed in near misses that must fall back to Unknown. The two forms spell PolicySetting
 * differently, so a text valid in one may be refused or ignored in the other.
 */
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "manager/src/data_model/agent_control_policy_json.hpp"
#include "manager/src/data_model/agent_control_policy_text.hpp"
#include "manager/src/data_model/json_test_support.hpp"

namespace manager::data_model {
namespace {

using base::json::from_text;
using testing::ErrorCase;
using testing::read_error;

TEST(AgentControlPolicyJson, EveryKeyMayBeMissing) {
  const AgentControlPolicy expected{PolicySetting::Unknown, PolicySetting::Unknown, PolicySetting::Unknown, true,
                                    DisconnectPolicy::Unknown, {}};
  // The third text shows that an unknown key is skipped together with its nested value, even one
  // containing null.
  for (std::string_view text : {"{}", "[]", R"({"foo":[1,{"bar":null}]})"}) {
    auto policy = from_text<AgentControlPolicy>(text);
    // Stops the test before the dereference below, which needs a policy that was read.
    ASSERT_TRUE(policy) << text;
    EXPECT_EQ(*policy, expected) << text;
  }
  // One element sets only the first member, wifi_protection; the other five keep their initial
  // values.
  auto short_array = from_text<AgentControlPolicy>(R"(["enforce_true"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(*short_array, (AgentControlPolicy{PolicySetting::EnforceTrue, PolicySetting::Unknown, PolicySetting::Unknown,
                                              true, DisconnectPolicy::Unknown, {}}));
}

TEST(AgentControlPolicyJson, ReadsAndWritesEveryMember) {
  // Each member differs from its initial value, so a dropped key could not pass unnoticed. The two
  // device names also show that letter case is kept.
  const AgentControlPolicy policy{PolicySetting::DefaultTrue, PolicySetting::DefaultFalse, PolicySetting::EnforceFalse,
                                  false, DisconnectPolicy::Never, {"dev-1", "DEV-2"}};
  const std::string text = base::json::to_text(policy);
  EXPECT_EQ(text, R"({"wifi_protection":"default_true","launch_on_login":"default_false",)"
                  R"("disconnect_on_quit":"enforce_false","allow_logout":false,"allow_disconnect":"Never",)"
                  R"("device_exemptions":["dev-1","DEV-2"]})");
  EXPECT_EQ(from_text<AgentControlPolicy>(text), policy);
  EXPECT_EQ(base::json::to_text(AgentControlPolicy{}),
            R"({"wifi_protection":"unknown","launch_on_login":"unknown","disconnect_on_quit":"unknown",)"
            R"("allow_logout":true,"allow_disconnect":"Unknown","device_exemptions":[]})");
  // The field's own name is no key of the JSON form.
  EXPECT_TRUE(from_text<AgentControlPolicy>(R"({"exempt_devices":["x"]})")->exempt_devices.empty());
  // An enumeration may also be written as an object whose single key is the variant's name and
  // whose content is null.
  EXPECT_EQ(from_text<AgentControlPolicy>(R"({"allow_disconnect":{"Pause":null}})")->allow_disconnect,
            DisconnectPolicy::Pause);
}

// The column is where reading stopped. In `{"allow_logout":null}` the key ends at column 15, the
// colon is 16 and null fills 17 to 20, hence column 20. A duplicate is reported at the closing
// quote of the second key, column 35, before its value is read. The array case has seven elements
// for six members, and the surplus 1 stands at column 50.
TEST(AgentControlPolicyJson, RefusesMalformedMembers) {
  const ErrorCase cases[] = {
      {R"({"wifi_protection":"EnforceTrue"})",
       "unknown variant `EnforceTrue`, expected one of `default_true`, `default_false`, `enforce_true`, "
       "`enforce_false`, `unknown` at line 1 column 32"},
      {R"({"allow_disconnect":"never"})",
       "unknown variant `never`, expected one of `Unrestricted`, `Never`, `Pause`, `Unknown` at line 1 column 27"},
      {R"({"allow_logout":"false"})", "invalid type: string \"false\", expected a boolean at line 1 column 23"},
      {R"({"allow_logout":null})", "invalid type: null, expected a boolean at line 1 column 20"},
      {R"({"launch_on_login":null})", "invalid type: null, expected string or map at line 1 column 23"},
      {R"({"device_exemptions":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"device_exemptions":"dev"})", "invalid type: string \"dev\", expected a sequence at line 1 column 26"},
      {R"({"allow_logout":true,"allow_logout":true})", "duplicate field `allow_logout` at line 1 column 35"},
      {R"(["unknown","unknown","unknown",true,"Unknown",[],1])", "trailing characters at line 1 column 50"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<AgentControlPolicy>(c.text), c.message) << c.text;
}

TEST(AgentControlPolicyText, NamesInTheDatabase) {
  EXPECT_EQ(to_db_text(PolicySetting::EnforceTrue), "EnforceTrue");
  EXPECT_EQ(to_db_text(PolicySetting::Unknown), "Unknown");
  EXPECT_EQ(to_db_text(DisconnectPolicy::Unrestricted), "Unrestricted");
  // Each value must survive the trip through its text, which fails if two values share a text or
  // one has no row of its own.
  for (auto setting : {PolicySetting::DefaultTrue, PolicySetting::DefaultFalse, PolicySetting::EnforceTrue,
                       PolicySetting::EnforceFalse, PolicySetting::Unknown}) {
    EXPECT_EQ(policy_setting_from_db_text(to_db_text(setting)), setting);
  }
  for (auto policy : {DisconnectPolicy::Unrestricted, DisconnectPolicy::Never, DisconnectPolicy::Pause,
                      DisconnectPolicy::Unknown}) {
    EXPECT_EQ(disconnect_policy_from_db_text(to_db_text(policy)), policy);
  }
  // "enforce_true" is the JSON text and not the database name, and the leading space in the last
  // entry is not trimmed. "Unknown" is the one entry that matches a row; the others reach the
  // fallback.
  for (std::string_view other : {"enforcetrue", "ENFORCETRUE", "enforce_true", "", "Unknown", " EnforceTrue"}) {
    EXPECT_EQ(policy_setting_from_db_text(other), PolicySetting::Unknown) << other;
  }
  for (std::string_view other : {"never", "NEVER", "", "Unknown"}) {
    EXPECT_EQ(disconnect_policy_from_db_text(other), DisconnectPolicy::Unknown) << other;
  }
}

}  // namespace
}  // namespace manager::data_model
