// The forms in which log lines print the records; token texts never appear.
#include "base/codec/diagnostic.hpp"

#include <gtest/gtest.h>

#include "manager/src/data_model/agent_config.hpp"
#include "manager/src/data_model/agent_control_policy.hpp"
#include "manager/src/data_model/claims.hpp"
#include "manager/src/data_model/company.hpp"
#include "manager/src/data_model/login.hpp"
#include "manager/src/data_model/microsoft/claims.hpp"
#include "manager/src/data_model/microsoft/oauth_response.hpp"
#include "manager/src/data_model/metadata.hpp"
#include "manager/src/data_model/paginated.hpp"
#include "manager/src/data_model/posture.hpp"
#include "manager/src/data_model/routing_policy.hpp"
#include "manager/src/data_model/s3_url_response.hpp"
#include "manager/src/data_model/user.hpp"
#include "manager/src/data_model/zone_config.hpp"

namespace manager::data_model {
namespace {

using base::codec::diagnostic;

TEST(Diagnostic, LoginRecordsPrintRedactedTokens) {
  // An enumerator prints as its bare name, without quotes or type name.
  EXPECT_EQ(diagnostic(AccountType::Azure), "Azure");
  // The test tokens here all start with "secret", so a value that leaks is easy to recognise in a
  // failing comparison.
  EXPECT_EQ(diagnostic(LoginToken{"secret-login", AccountType::Internal}),
            "LoginToken { token: redacted, type: Internal }");
  // Redaction hides the value but not whether there is one: a present refresh token prints as
  // Some(redacted), an absent one as None.
  EXPECT_EQ(diagnostic(AccessToken{"secret-a", "secret-r"}), "AccessToken { access: redacted, refresh: Some(redacted) }");
  EXPECT_EQ(diagnostic(AccessToken{"secret-a", std::nullopt}), "AccessToken { access: redacted, refresh: None }");
  // The JSON form puts the token pair's keys straight into this answer, but the diagnostic form
  // follows the C++ structure and shows the nested record.
  EXPECT_EQ(diagnostic(MfaResponse{{"secret-a", std::nullopt}}),
            "MfaResponse { token: AccessToken { access: redacted, refresh: None } }");
  // The values stand in declaration order. The token sits inside a record with ordinary optional
  // strings, so the test shows that only the tokens are hidden and the fields around them stay
  // readable.
  const AuthResponse answer{false, true, "ada", "sms", {"secret-a", "secret-r"}, "1234"};
  EXPECT_EQ(diagnostic(answer),
            "AuthResponse { requires_mfa_enrollment: false, requires_mfa_challenge: true, user: Some(\"ada\"), "
            "mode: Some(\"sms\"), token: AccessToken { access: redacted, refresh: Some(redacted) }, "
            "last_four_phone_number: Some(\"1234\") }");
  EXPECT_EQ(diagnostic(microsoft::MicrosoftOAuthResponse{"Bearer", "openid", "secret-ms"}),
            "MicrosoftOAuthResponse { token_type: \"Bearer\", scope: \"openid\", access_token: redacted }");
  const base::Result<MfaResponse, std::string> result = MfaResponse{{"secret-a", "secret-r"}};
  // Only the absence of the marker is checked, not the whole text. A result wrapped around a
  // record must not print the tokens either, whatever form the wrapper itself has.
  EXPECT_EQ(diagnostic(result).find("secret"), std::string::npos);
}

TEST(Diagnostic, RecordsPrintTheirFieldsInDeclarationOrder) {
  // The id holds a double quote, which must come out escaped: u"1 prints as "u\"1". Without that a
  // value could look like the end of its field in a log line.
  EXPECT_EQ(diagnostic(MgUser{"u\"1", "e@x", std::nullopt, true, false}),
            "MgUser { id: \"u\\\"1\", email: \"e@x\", mfa_mode: None, can_use_agent: true, can_teleport: false }");
  EXPECT_EQ(diagnostic(CompanyResponse{"c", "Acme"}), "CompanyResponse { id: \"c\", name: \"Acme\" }");
  // Numbers print bare and strings in quotes; the nested user prints with its own type name.
  EXPECT_EQ(diagnostic(Claims{5, "c", {"i", "e", "f", "l"}}),
            "Claims { exp: 5, company: \"c\", user: UserClaim { id: \"i\", email: \"e\", first_name: \"f\", last_name: \"l\" } }");
  // The type name has no namespace, so this record and the session claims above both print as
  // "Claims" and differ only in their fields.
  EXPECT_EQ(diagnostic(microsoft::Claims{"ada@acme.test"}), "Claims { upn: \"ada@acme.test\" }");
  // This also pins the defaults: a change to a default member value of the record fails here.
  EXPECT_EQ(diagnostic(AgentConfig{}),
            "AgentConfig { dirty: false, requested_version: \"\", pending_diagnostics: false, log_level: Any, "
            "pending_pbr_update: false }");
  EXPECT_EQ(diagnostic(AgentControlPolicy{PolicySetting::EnforceTrue, PolicySetting::Unknown, PolicySetting::DefaultFalse,
                                          true, DisconnectPolicy::Pause, {}}),
            "AgentControlPolicy { wifi_protection: EnforceTrue, launch_on_login: Unknown, disconnect_on_quit: "
            "DefaultFalse, allow_logout: true, allow_disconnect: Pause, exempt_devices: [] }");
  // The template argument is left out of the name: "Paginated", not "Paginated<CompanyResponse>".
  // The element type shows in the results.
  EXPECT_EQ(diagnostic(Paginated<CompanyResponse>{1, std::nullopt, std::nullopt, 1, {{"c", "n"}}}),
            "Paginated { count: 1, next: None, previous: None, page: 1, results: [CompanyResponse { id: \"c\", name: "
            "\"n\" }] }");
}

TEST(Diagnostic, RoutingPoliciesPrintNetworksWithoutQuotes) {
  // One IPv4 and one IPv6 network, so both alternatives of the network variant get printed. The
  // parse results are dereferenced unchecked because the literals are valid; a mistyped literal
  // here would be undefined behaviour.
  RoutingPolicy policy{"p", NextHopMode::CustomIp, TrafficSelectionMode::Specify,
                       {*parse_ip_network("10.0.0.0/8"), *parse_ip_network("fd00::/8")},
                       boost::asio::ip::make_address("10.1.1.1")};
  // Kept as a variable because the collection below must print the same text for its element, only
  // wrapped in brackets.
  const std::string policy_form =
      "RoutingPolicy { id: \"p\", next_hop_mode: CustomIp, traffic_selection_mode: Specify, "
      "selected_destination_networks: [10.0.0.0/8, fd00::/8], custom_next_hop_ip: Some(10.1.1.1) }";
  EXPECT_EQ(diagnostic(policy), policy_form);
  EXPECT_EQ(diagnostic(RoutingPolicyCollection{{policy}}), "RoutingPolicyCollection { policies: [" + policy_form + "] }");
  // With no next hop set the optional address prints as None, and the empty network list as a bare
  // pair of brackets.
  EXPECT_EQ(diagnostic(RoutingPolicy{}),
            "RoutingPolicy { id: \"\", next_hop_mode: MarrowgateDefault, traffic_selection_mode: All, "
            "selected_destination_networks: [], custom_next_hop_ip: None }");
}

TEST(Diagnostic, UploadFieldsHideTheirValues) {
  const S3UrlResponse upload{"https://bucket.test/", {{"x-amz-security-token", "secret-session"}}};
  // The keys of the form fields stay readable and only the values are hidden, so a log line still
  // tells which fields an upload carried.
  EXPECT_EQ(diagnostic(upload), "S3UrlResponse { url: \"https://bucket.test/\", fields: {\"x-amz-security-token\": redacted} }");
}

TEST(Diagnostic, ZoneAndDeviceRecordsPrintTheirDeclarations) {
  // The initialisers go by position through the nested interface and peer records. Both have a
  // public key: the interface's is optional and prints as Some("k"), the peer's is a plain string
  // and prints as "p". The empty DNS suffix is a plain string too and prints as "".
  const ConfigResponse config{7, {"100.64.0.7", {"100.64.0.1"}, std::nullopt, "", "k"}, {"p", "e:1", {"0.0.0.0/0"}},
                              "https://probe.test/", "10.0.0.1", true, false, "z", std::nullopt};
  EXPECT_EQ(diagnostic(config),
            "ConfigResponse { id: 7, interface: InterfaceModel { address: \"100.64.0.7\", dns: [\"100.64.0.1\"], "
            "mtu: None, dns_suffix: \"\", public_key: Some(\"k\") }, peer: PeerModel { public_key: \"p\", endpoint: "
            "\"e:1\", allowed_ips: [\"0.0.0.0/0\"] }, public_probe: \"https://probe.test/\", private_probe: "
            "\"10.0.0.1\", is_quarantined: true, is_teleported: false, zone_id: Some(\"z\"), zone_name: None }");
  EXPECT_EQ(diagnostic(DeviceResponse{"d-1"}), "DeviceResponse { uuid: \"d-1\" }");
  // The log shows the name of the status, not the number 1 that stands in the WMI row.
  EXPECT_EQ(diagnostic(EncryptableVolume{ProtectionStatus::Protected}),
            "EncryptableVolume { protection_status: Protected }");
  EXPECT_EQ(diagnostic(ComputerSystem{"m", "x", "n"}), "ComputerSystem { manufacturer: \"m\", model: \"x\", name: \"n\" }");
  // Backslashes are escaped in map keys as well as in strings, so the path C:\f prints as "C:\\f".
  EXPECT_EQ(diagnostic(Posture{{"C:\\f"}, {{"HKLM\\k", "1"}}, true, {{"C:\\p.exe", "", ""}}}),
            "Posture { files: [\"C:\\\\f\"], registry: {\"HKLM\\\\k\": \"1\"}, full_disk_encryption: true, processes: "
            "[ProcessModel { binary_path: \"C:\\\\p.exe\", publisher: \"\", hash: \"\" }] }");
  EXPECT_EQ(diagnostic(DevicePosturePolicy{"1h", {}, {}, {"f"}, {}}),
            "DevicePosturePolicy { schedule: \"1h\", disk_encryption_requirements: [], registry_key_requirements: [], "
            "file_requirements: [\"f\"], process_requirements: [] }");
  // Sixteen fields are too many to fill by position, so one is set by name and the rest show the
  // defaults: None for the optional fields, "" for the plain strings and false for the flag.
  Metadata metadata;
  metadata.hostname = "h";
  EXPECT_EQ(diagnostic(metadata),
            "Metadata { user: None, local_login_username: None, local_login_id: None, os_platform: \"\", os_string: "
            "\"\", os_version: \"\", os_meta_blob: \"\", manufacturer: \"\", model: \"\", serial: \"\", hostname: \"h\", "
            "mac_address: \"\", ssl_protected: false, uuid: None, client_version: None, local_interface_ip: None }");
}

}  // namespace
}  // namespace manager::data_model
