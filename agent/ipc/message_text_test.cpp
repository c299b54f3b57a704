/*
 * Pins down the exact log text of IPC messages and records. The first two tests compare the
 * redacted form with literal strings, for bare messages and then for wrappers, enums and nested
 * records. The last test runs the formatter from the test support, which prints secrets in clear,
 * and checks that it agrees with the redacted form where a message holds no secret. The expected
 * strings spell out field names, their order and the punctuation, so renaming or moving a field of
 * a printed record fails here.
 */
#include "ipc/message_text.hpp"
#include "ipc/test_support/full_text.hpp"

#include "base/codec/diagnostic.hpp"

#include <gtest/gtest.h>

namespace ipc {
namespace {

using base::codec::diagnostic;

// The last initializer leaves the list of exempt devices empty, so the printed policy ends in
// "exempt_devices: [] }". The tests below rely on that ending.
AgentControlPolicy sample_policy() {
  return {PolicySetting::DefaultTrue, PolicySetting::EnforceTrue, PolicySetting::Unknown, true,
          DisconnectPolicy::Never, {}};
}

// The form every log line uses: secrets redacted, texts escaped.
TEST(MessageText, RedactedFormOfEveryShape) {
  // Only some fields are set, so one Connection shows both sides of its optionals: the deadline
  // and the peer id print as Some(...), while the untouched gateway, address and zone print as
  // None.
  Connection paused;
  paused.state = ConnectionState::Disconnected;
  paused.reconnect_deadline = LocalDateTime::from_parts(2024, 3, 5, 14, 7, 9);
  paused.active_users = {{1, "a@b"}};
  paused.peer_id = 5;

  // The view does not own its text. That holds here because the expected texts are string
  // literals, which live as long as the program.
  struct Case {
    Message message;
    std::string_view text;
  };
  const Case cases[] = {
      {msg::Connect{}, "Connect"},
      {msg::DebugLog{"say \"hi\" \\ now"}, R"(DebugLog("say \"hi\" \\ now"))"},
      {msg::DebugLog{std::string("a\0b\nc\r\td\x1b" "e\xcc\x81 \xc3\xa9", 15)},
       R"(DebugLog("a\0b\nc\r\td\u{1b}e\u{301} é"))"},
      {msg::Login{"x\"y", "pw"}, R"(Login { username: "x\"y", password: redacted })"},
      {msg::Login{"", "pw"}, R"(Login { username: "", password: redacted })"},
      {msg::Login{"evil\nINFO forged line", "pw"}, R"(Login { username: "evil\nINFO forged line", password: redacted })"},
      {msg::OsLogin{"tok"}, "OsLogin { token: redacted }"},
      {msg::OAuthLogin{"code"}, "OAuthLogin { code: redacted }"},
      {msg::VerifyMfa{"123456"}, "VerifyMfa { code: redacted }"},
      {msg::PeerTeleport{"z", "r", "123456", "tok"},
       R"(PeerTeleport { zone_id: "z", reason: "r", code: redacted, token: redacted })"},
      {msg::QueryUserType{"alice"}, R"(QueryUserType { username: "alice" })"},
      {msg::TeleportResult{}, "TeleportResult(Ok(()))"},
      {msg::TeleportResult{std::unexpected("x")}, R"(TeleportResult(Err("x")))"},
      {msg::TeleportChallenge{MfaChallenge{"sms", "1234", "tok"}},
       R"(TeleportChallenge(Ok(MfaChallenge { mode: "sms", last_four_phone_number: "1234", token: redacted })))"},
      {msg::LoginResult{{false, MfaChallenge{"sms", "", "tok"}, std::nullopt}},
       R"(LoginResult(LoginResult { mfa_enrollment: false, challenge: Some(MfaChallenge { mode: "sms", last_four_phone_number: "", token: redacted }), error: None }))"},
      {msg::UserType{LoginFlow{login_flow::Internal{}}}, "UserType(Ok(Internal))"},
      {msg::UserType{LoginFlow{login_flow::External{"https://x"}}}, R"(UserType(Ok(External { redirect: "https://x" })))"},
      {msg::UserType{std::unexpected("no")}, R"(UserType(Err("no")))"},
      {msg::Settings{{true, false, true, false, std::nullopt}},
       "Settings(Settings { disconnect_on_quit: true, launch_on_login: false, wifi_protection: true, "
       "desktop_notifications: false, policy: None })"},
      {msg::Settings{{false, false, false, true, sample_policy()}},
       "Settings(Settings { disconnect_on_quit: false, launch_on_login: false, wifi_protection: false, "
       "desktop_notifications: true, policy: Some(AgentControlPolicy { wifi_protection: DefaultTrue, "
       "launch_on_login: EnforceTrue, disconnect_on_quit: Unknown, allow_logout: true, allow_disconnect: Never, "
       "exempt_devices: [] }) })"},
      {msg::TrafficData{{1, 2}}, "TrafficData(TrafficData { rx: 1, tx: 2 })"},
      {msg::QueryMarrowgateObjects{{QueryObjectType::Company, std::nullopt}},
       "QueryMarrowgateObjects(MarrowgateQueryFilter { object_type: Company, company_id: None })"},
      {msg::TeleportTargets{{Zone{"1", "n", "i", "c", "cn"}}},
       R"(TeleportTargets([Zone { id: "1", name: "n", interface: "i", company_id: "c", company_name: "cn" }]))"},
      {msg::Connection{paused},
       "Connection(Connection { state: Disconnected, reconnect_deadline: Some(2024-03-05T14:07:09), "
       "local_gateway: None, iface_ip: None, active_users: [(1, \"a@b\")], is_quarantined: false, peer_id: Some(5), "
       "is_teleported: false, wants_teleport: false, zone_id: None, zone_name: None })"},
      {msg::AzClientId{"cid"}, R"(AzClientId("cid"))"},
      {msg::ShowWindow{}, "ShowWindow"},
  };
  for (const auto& c : cases) {
    // The named function and the generic formatter must give the same text. If one of them got its
    // own formatting, a secret could be redacted on one path and printed on the other.
    EXPECT_EQ(request_redacted(c.message), c.text);
    EXPECT_EQ(diagnostic(c.message), c.text);
  }
}

// Redaction has to survive nesting: a VerifyMfa code inside a MessageWrapper still prints as
// redacted, with the id after it.
TEST(MessageText, RecordsAndWrapper) {
  EXPECT_EQ(diagnostic(MessageWrapper{msg::Connect{}, 7}), "MessageWrapper { msg: Connect, id: 7 }");
  EXPECT_EQ(diagnostic(MessageWrapper{msg::VerifyMfa{"1"}, 9}), "MessageWrapper { msg: VerifyMfa { code: redacted }, id: 9 }");
  EXPECT_EQ(diagnostic(ConnectionState::CollectingDPC), "CollectingDPC");
  EXPECT_EQ(diagnostic(PolicySetting::EnforceTrue), "EnforceTrue");
  EXPECT_EQ(diagnostic(Branding{}), R"(Branding { company_name: "" })");
  EXPECT_EQ(diagnostic(Branding{"Acme \"Ltd\""}), R"(Branding { company_name: "Acme \"Ltd\"" })");
  // Compares just the last 20 characters, which is the length of "exempt_devices: [] }". The first
  // test already checks the full text of this policy.
  EXPECT_EQ(diagnostic(sample_policy()).substr(diagnostic(sample_policy()).size() - 20), "exempt_devices: [] }");

  // Apart from the display name and the traffic figures the State keeps its defaults, so the
  // expected text also records what a new State holds: connection state Unknown, no branding, no
  // policy and empty identity texts.
  State state;
  state.identity.display_name = "Ann";
  state.traffic = TrafficData{3, 4};
  EXPECT_EQ(diagnostic(msg::State{state}),
            "State(State { connection: Connection { state: Unknown, reconnect_deadline: None, local_gateway: None, "
            "iface_ip: None, active_users: [], is_quarantined: false, peer_id: None, is_teleported: false, "
            "wants_teleport: false, zone_id: None, zone_name: None }, branding: None, "
            "settings: Settings { disconnect_on_quit: false, launch_on_login: false, wifi_protection: false, "
            "desktop_notifications: false, policy: None }, identity: Identity { logged_in: false, username: \"\", "
            "external_user: false, mfa_mode: \"\", can_teleport: false, uuid: \"\", hostname: \"\", portal_url: \"\", "
            "display_name: Some(\"Ann\") }, traffic: Some(TrafficData { rx: 3, tx: 4 }) })");
  state.branding = Branding{"Acme"};
  // Searches for the branding together with the separators around it, which fixes its place just
  // before the settings without repeating the whole State. The full text is printed if the search
  // fails.
  EXPECT_NE(diagnostic(state).find(R"(, branding: Some(Branding { company_name: "Acme" }), settings: )"),
            std::string::npos)
      << diagnostic(state);

  // The first four bytes are the little-endian variant index 0x1f, which is 31, and the last four
  // are the id 0. The highest index is 30, so decoding must fail; the test then checks that a
  // decoding error's diagnostic form equals its message.
  auto error = deserialize_message_wrapper(std::vector<std::uint8_t>{0x1f, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(diagnostic(error.error()), error.error().message());
}

// In the full form a secret is quoted like an ordinary text: the password "pw" appears where the
// redacted form has the bare word redacted. Field names and their order stay the same.
TEST(MessageText, FullFormShowsSecretsAndOtherwiseMatches) {
  struct Case {
    Message message;
    std::string_view text;
  };
  const Case cases[] = {
      {msg::Login{"x\"y", "pw"}, R"(Login { username: "x\"y", password: "pw" })"},
      {msg::OsLogin{"tok"}, R"(OsLogin { token: "tok" })"},
      {msg::OAuthLogin{"c"}, R"(OAuthLogin { code: "c" })"},
      {msg::VerifyMfa{"1"}, R"(VerifyMfa { code: "1" })"},
      {msg::PeerTeleport{"z", "r", "c", "t"}, R"(PeerTeleport { zone_id: "z", reason: "r", code: "c", token: "t" })"},
      {msg::TeleportChallenge{MfaChallenge{"sms", "1234", "tok"}},
       R"(TeleportChallenge(Ok(MfaChallenge { mode: "sms", last_four_phone_number: "1234", token: "tok" })))"},
      {msg::TeleportChallenge{std::unexpected("e")}, R"(TeleportChallenge(Err("e")))"},
      {msg::LoginResult{{true, MfaChallenge{"sms", "", "tok"}, "bad"}},
       R"(LoginResult(LoginResult { mfa_enrollment: true, challenge: Some(MfaChallenge { mode: "sms", last_four_phone_number: "", token: "tok" }), error: Some("bad") }))"},
      {msg::LoginResult{{false, std::nullopt, std::nullopt}},
       "LoginResult(LoginResult { mfa_enrollment: false, challenge: None, error: None })"},
      {msg::DebugLog{"x"}, R"(DebugLog("x"))"},
      {msg::Connect{}, "Connect"},
  };
  for (const auto& c : cases) {
    // A new string for each case, so a comparison sees the text of one message only.
    std::string out;
    testing::fmt_ipc_message(out, c.message);
    EXPECT_EQ(out, c.text);
  }
  // Without secrets, the full form is the diagnostic form.
  State state;
  // Fills a list and an optional record, so the comparison below covers nested values and not just
  // the defaults of a State.
  state.connection.active_users = {{1, "a@b"}};
  state.settings.policy = sample_policy();
  // The expected value here is the redacted form itself rather than a literal, so the two
  // formatters are held to each other. A message with a secret cannot be added to this list,
  // because its two forms differ by design.
  for (const Message& message : {Message{msg::State{state}}, Message{msg::UserType{LoginFlow{login_flow::External{"x"}}}},
                                 Message{msg::TeleportTargets{{Zone{"1", "n", "i", "c", "cn"}}}}}) {
    std::string out;
    testing::fmt_ipc_message(out, message);
    EXPECT_EQ(out, diagnostic(message));
  }
  // The wrapper goes through its own function, which must pass the full form on to the message
  // inside: the token prints as "t", not as redacted.
  std::string wrapper;
  testing::fmt_ipc_message_wrapper(wrapper, MessageWrapper{msg::OsLogin{"t"}, 1});
  EXPECT_EQ(wrapper, R"(MessageWrapper { msg: OsLogin { token: "t" }, id: 1 })");
}

}  // namespace
}  // namespace ipc
