// The server channel's messages: every kind against its golden file, the
// envelope's checks in their order, the contents' exact errors.
#include "manager/src/data_model/mg_message.hpp"

#include <gtest/gtest.h>

#include "base/codec/diagnostic.hpp"
#include "base/codec/fake_random.hpp"
#include "base/codec/type_name.hpp"
#include "base/json/json.hpp"
#include "manager/src/data_model/record_fixtures.hpp"

namespace manager::data_model {
namespace {

namespace p = mg_payload;
using testing::golden;

// Feeds message texts to the reader and built messages to the writer, then compares the outcome
// with golden files, kind names or complete error texts. Two helpers carry most of the reading
// checks: one reduces a text to the name of the kind it holds or to its error, the other adds the
// position at which a payload fault is reported. Later tests go through a second pair that wraps
// bare content in a message and unwraps it again. The tests share only constants, fixtures and
// these helpers, so they can run in any order.
constexpr std::string_view kId = "Xq7LmP2";

// The kind a frame reads as, or the error's message.
std::string read_as(std::string_view text) {
  // An error's message already carries its position, so callers compare one string for both
  // outcomes. The kind comes back as a bare type name such as "Hello", not as the tag "hello" that
  // stands in the text.
  auto message = deserialize_mg_message(text);
  if (!message) return message.error().message();
  // `kind` arrives as a const reference; without remove_cvref_t the name would be asked for a
  // reference type instead of the alternative itself.
  return std::visit([](const auto& kind) { return std::string(base::codec::type_name<std::remove_cvref_t<decltype(kind)>>()); },
                    message->payload);
}

// A refusal of the payload is placed where the message object ends.
std::string at_end(std::string_view text, std::string_view message) {
  // The texts passed in are one line of ASCII whose last byte closes the object, so the 1-based
  // column equals the length. For {"type":"nope"} that is 15, the place of the closing brace.
  return std::string(message) + " at line 1 column " + std::to_string(text.size());
}

// Checks writing and reading separately against the same file. A plain round trip would miss a
// mistake that writer and reader share, such as a misspelt key.
TEST(MgMessage, EveryKindMatchesItsGoldenFile) {
  // The settings and flags differ from one another where they can, so two swapped members would
  // change the written text.
  const AgentControlPolicy control{PolicySetting::EnforceTrue, PolicySetting::DefaultFalse, PolicySetting::Unknown,
                                   true, DisconnectPolicy::Pause, {"laptop-7"}};
  const AgentConfig agent_config{true, "2.7.0", false, LogLevel::Debug, true};
  struct Case {
    MgPayload payload;
    std::string_view file;
  };
  // Covers each tag listed in kAllTags; posture.policy.changed stands twice, once with a policy
  // and once without. The second column is a file name, which is why the case without a policy can
  // end in ".none" although no such tag exists. A new kind needs a row here and a golden file.
  const Case cases[] = {
      {p::ThreatCount{}, "threat"},
      {p::SendPostureData{}, "send.posture.data"},
      {p::PosturePolicyChanged{testing::sample_policy(), "u-1"}, "posture.policy.changed"},
      {p::PosturePolicyChanged{std::nullopt, "u-1"}, "posture.policy.changed.none"},
      {p::ControlPolicyChanged{control, "u-1"}, "control.policy.changed"},
      {p::User{MgUser{"u-1", "ada@acme.test", "totp", true, false}}, "user"},
      {p::PeerConfigChanged{testing::sample_config()}, "peer.config.changed"},
      {p::PeerConfigRemoved{std::string(testing::kDeviceKey), "fd00::7"}, "peer.config.removed"},
      {p::AgentConfig{agent_config}, "agent.config"},
      {p::AgentConfigAck{"this success is fake", true}, "agent.config.ack"},
      {p::Hello{}, "hello"},
      {p::Promote{{"eyJ.a.b", "eyJ.c.d"}}, "promote"},
      {p::PromotionStatus{{"u-1", "u-2"}}, "promotion.status"},
      {p::Demote{"u-2"}, "demote"},
      {p::Metadata{testing::sample_metadata()}, "metadata"},
      {p::IcmpProbeRequest{Ipv4Address({10, 0, 0, 1})}, "telemetry.probe.icmp"},
      {p::HttpProbeRequest{"https://probe.acme.test/health?x=1"}, "telemetry.probe.http"},
      {p::BlastTelemetry{}, "telemetry.blast"},
      {p::SendDebugPackage{}, "send.debug.package"},
      {p::UpgradeRequest{}, "upgrade.request"},
  };
  for (const auto& c : cases) {
    const MgMessage message{std::string(kId), c.payload};
    const std::string expected = golden("mg_message/" + std::string(c.file) + ".json");
    // An empty golden text stops the test here, so it is reported as such and not as a difference
    // in the written message. ASSERT also leaves the loop, so later rows are not run after such a
    // failure.
    ASSERT_FALSE(expected.empty()) << c.file;
    auto written = serialize_mg_message(message);
    ASSERT_TRUE(written) << c.file;
    // Compared byte for byte: key order and spacing are part of the format, not just the values.
    EXPECT_EQ(*written, expected) << c.file;
    // Reads the golden text, not the writer's output, so this half depends on the file alone.
    auto read = deserialize_mg_message(expected);
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds a message.
    ASSERT_TRUE(read) << c.file << ": " << read.error().message();
    EXPECT_EQ(*read, message) << c.file;
  }
}

// MetaConnect is an alternative of the payload without a tag of its own: writing it is an error,
// and reading "MetaConnect" is refused as an unknown variant in the envelope test below.
TEST(MgMessage, MetaConnectIsNeverWritten) {
  auto written = serialize_mg_message(MgMessage{std::string(kId), p::MetaConnect{}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "the enum variant MgPayload::MetaConnect cannot be serialized");
}

// `text` can be a view because the rows use string literals, which outlive the table; `result`
// owns its string because some rows join it from parts at run time.
struct FrameCase {
  std::string_view text;
  std::string result;  // the kind, or the refusal (placed at the object's end where it concerns the payload)
};

// A tag may be a string or an object with that tag as its single key. Keys are case-sensitive, so
// "Type" and "Data" are skipped like any unknown member. Hello accepts content that is missing or
// null, while BlastTelemetry also takes an empty object as its unit content. A record such as
// MgUser may come as an array in field order: id, email, mfa_mode, can_use_agent, can_teleport.
TEST(MgMessage, MembersMayStandInAnyOrderAmongOthers) {
  const FrameCase cases[] = {
      {R"({"payload_id":"a","type":"hello"})", "Hello"},
      {R"({"payload_id":"a","type":"hello","data":null})", "Hello"},
      {R"({"data":null,"type":"hello","payload_id":"a"})", "Hello"},
      {R"({"type":{"hello":null},"payload_id":"a"})", "Hello"},
      {R"({"type":{"hello":{}},"payload_id":"a"})", "Hello"},
      {R"({"payload_id":"","type":"threat","timestamp":[1,{"a":null}],"Type":"x","Data":5})", "ThreatCount"},
      {R"({"data":{"user_id":"u"},"x":1,"payload_id":"a","type":"demote"})", "Demote"},
      {R"({"payload_id":"a","type":"send.posture.data","data":null})", "SendPostureData"},
      {R"({"payload_id":"a","data":{},"type":"telemetry.blast"})", "BlastTelemetry"},
      {R"({"payload_id":"a","type":"user","data":["u","e",null,true,false]})", "User"},
      {R"({"payload_id":"a","type":"agent.config","data":{"config":{}}})", "AgentConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(c.text), c.result) << c.text;

  // Here the content arrives before the tag that says how to read it, so it has to be kept until
  // "type" is known. The result must equal the one read in the usual order.
  auto before = deserialize_mg_message(R"({"data":{"tokens":["t"]},"type":"promote","payload_id":"a"})");
  auto after = deserialize_mg_message(R"({"payload_id":"a","type":"promote","data":{"tokens":["t"]}})");
  // Two equal errors would also compare equal below; this makes sure that messages are being
  // compared.
  ASSERT_TRUE(before);
  EXPECT_EQ(before, after);
}

// The order is part of the expected error text, so a kind added or moved changes this list too.
// MetaConnect is absent because it cannot be read.
constexpr std::string_view kAllTags =
    "`threat`, `send.posture.data`, `posture.policy.changed`, `control.policy.changed`, `user`, "
    "`peer.config.changed`, `peer.config.removed`, `agent.config`, `agent.config.ack`, `hello`, `promote`, "
    "`promotion.status`, `demote`, `metadata`, `telemetry.probe.icmp`, `telemetry.probe.http`, `telemetry.blast`, "
    "`send.debug.package`, `upgrade.request`";

// Each row holds one fault, or several of which the earliest settled must win. With "type":"nope"
// and no id, the missing id is reported; with "nope" followed by a second "type", the unknown
// variant is reported, not the duplicate. Among the kinds without content, hello and threat refuse
// a wrong value as a "unit variant", while send.posture.data insists on a "data" member and
// expects "unit".
TEST(MgMessage, EnvelopeRefusalsComeInTheirOrder) {
  // Used by two rows, the plain tag and the single-key object, which must give the same text.
  const std::string unknown = "unknown variant `Hello`, expected one of " + std::string(kAllTags);
  const FrameCase cases[] = {
      // The id is settled before anything of the payload.
      {R"({"type":"nope"})", "missing field `payload_id`"},
      {R"({})", "missing field `payload_id`"},
      {R"({"payload_id":"a"})", "missing field `type`"},
      {R"({"payload_id":"a","Type":"hello"})", "missing field `type`"},
      {R"({"payload_id":"a","data":null})", "missing field `type`"},
      {R"({"payload_id":"a","type":"Hello"})", unknown},
      {R"({"payload_id":"a","type":"HELLO"})", "unknown variant `HELLO`, expected one of " + std::string(kAllTags)},
      {R"({"payload_id":"a","type":"MetaConnect"})",
       "unknown variant `MetaConnect`, expected one of " + std::string(kAllTags)},
      {R"({"payload_id":"a","type":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"payload_id":"a","type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"payload_id":"a","type":{"hello":null,"threat":null}})", "invalid value: map, expected map with a single key"},
      {R"({"payload_id":"a","type":{"hello":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"payload_id":"a","type":{"Hello":null}})", unknown},
      // Content by kind.
      {R"({"payload_id":"a","type":"hello","data":{}})", "invalid type: map, expected unit variant MgPayload::Hello"},
      {R"({"payload_id":"a","type":"threat","data":false})",
       "invalid type: boolean `false`, expected unit variant MgPayload::ThreatCount"},
      {R"({"payload_id":"a","type":"send.posture.data"})", "missing field `data`"},
      {R"({"payload_id":"a","type":"send.posture.data","data":0})", "invalid type: integer `0`, expected unit"},
      {R"({"payload_id":"a","type":"upgrade.request","data":{"x":null}})", "invalid type: map, expected unit"},
      {R"({"payload_id":"a","type":"user"})", "missing field `data`"},
      {R"({"payload_id":"a","type":"user","data":null})", "invalid type: null, expected struct MgUser"},
      {R"({"payload_id":"a","data":{"user_id":"u"}})", "missing field `type`"},
      // A second "type" or "data" wherever it stands, unless a fault came first.
      {R"({"payload_id":"a","type":"hello","type":"hello"})", "duplicate field `type`"},
      {R"({"payload_id":"a","type":"hello","data":null,"type":"hello"})", "duplicate field `type`"},
      {R"({"payload_id":"a","data":null,"data":null,"type":"hello"})", "duplicate field `data`"},
      {R"({"payload_id":"a","type":"demote","data":{"user_id":"u"},"x":0,"data":1})", "duplicate field `data`"},
      {R"({"payload_id":"a","data":null,"type":"hello","data":null})", "duplicate field `data`"},
      {R"({"payload_id":"a","type":"nope","type":"hello"})", "unknown variant `nope`, expected one of " + std::string(kAllTags)},
      {R"({"payload_id":"a","type":"hello","data":{},"data":null})",
       "invalid type: map, expected unit variant MgPayload::Hello"},
  };
  // The column is the object's end even when the faulty value stands earlier: in
  // {"payload_id":"a","type":5} the 5 is at column 26, but the refusal names column 27.
  for (const auto& c : cases) EXPECT_EQ(read_as(c.text), at_end(c.text, c.result)) << c.text;
}

// Rows carry their full position, since these faults are reported during the scan and not at the
// object's end. In the first row the second "payload_id" key fills columns 34 to 45, so the
// duplicate is reported at its closing quote, before its value is read. That is why the second row
// complains of the duplicate and not of the integer 5.
TEST(MgMessage, RefusalsOfTheIdAndTheTextArePlacedWhereTheyAreNoticed) {
  const FrameCase cases[] = {
      {R"({"payload_id":"a","type":"hello","payload_id":"b"})", "duplicate field `payload_id` at line 1 column 45"},
      {R"({"payload_id":"a","payload_id":5})", "duplicate field `payload_id` at line 1 column 30"},
      {R"({"payload_id":5,"type":"hello"})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"payload_id":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"([{"payload_id":"a","type":"hello"}])", "invalid type: sequence, expected struct MgMessage at line 1 column 0"},
      {R"("hello")", "invalid type: string \"hello\", expected struct MgMessage at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected struct MgMessage at line 1 column 1"},
      {R"({"payload_id":"a","type":"hello"}{"payload_id":"b","type":"hello"})", "trailing characters at line 1 column 34"},
      {R"({"payload_id":"a","type":"hello",})", "trailing comma at line 1 column 34"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(c.text), c.result) << c.text;
}

TEST(MgMessage, NestingStopsAtTheReadersLimitEvenInIgnoredMembers) {
  // Builds a message whose total depth is `levels`: the object counts as one, so levels - 1 arrays
  // are opened inside the ignored member "x".
  auto nested = [](int levels) {
    // The message object is level 1.
    return R"({"payload_id":"a","type":"hello","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  // 1 object and 126 arrays make 127 levels, the deepest text that still reads; one array more is
  // refused, although the value would have been skipped anyway.
  EXPECT_EQ(read_as(nested(127)), "Hello");
  const std::string too_deep = read_as(nested(128));
  // Only the start of the text is compared, which leaves the exact column open.
  EXPECT_TRUE(too_deep.starts_with("recursion limit exceeded at line 1 column ")) << too_deep;
}

// Kinds with named members refuse an array or null as their content. This differs from a record
// held directly by a kind, such as the user above, which may be an array. The remaining rows check
// that faults deeper inside the content keep their own wording.
TEST(MgPayload, ContentsTakeTheObjectFormOnly) {
  struct Case {
    std::string_view tag;
    std::string_view data;
    std::string_view refusal;
  };
  // Where several members are missing, the row expects the first one in field order: a policy with
  // only a schedule is refused for `disk_encryption_requirements`. Member names and enum values
  // are matched with their case, so "User_Id" counts as missing.
  const Case cases[] = {
      {"promote", R"(["a"])", "invalid type: sequence, expected struct variant MgPayload::Promote"},
      {"promote", "null", "invalid type: null, expected struct variant MgPayload::Promote"},
      {"promote", R"({"tokens":"t"})", "invalid type: string \"t\", expected a sequence"},
      {"promote", R"({"tokens":[1]})", "invalid type: integer `1`, expected a string"},
      {"control.policy.changed", R"({"policy":null})", "missing field `user_id`"},
      {"control.policy.changed", R"({"policy":{"wifi_protection":"on"},"user_id":"u"})",
       "unknown variant `on`, expected one of `default_true`, `default_false`, `enforce_true`, `enforce_false`, `unknown`"},
      {"posture.policy.changed", R"({"policy":null,"policy":null,"user_id":"u"})", "duplicate field `policy`"},
      {"posture.policy.changed", R"({"policy":{"schedule":"1h"},"user_id":"u"})",
       "missing field `disk_encryption_requirements`"},
      {"demote", R"({"User_Id":"u"})", "missing field `user_id`"},
      {"peer.config.removed", "{}", "missing field `public_key`"},
      {"peer.config.changed", R"({"config":{"id":1}})", "missing field `interface`"},
      {"agent.config.ack", R"({"message":"m","success":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"agent.config", R"({"config":{"log_level":"Trace"}})", "unknown variant `Trace`, expected one of `Info`, `Debug`, `Any`"},
      {"metadata", R"({"metadata":{"os_platform":"Win32NT"}})", "missing field `os_string`"},
      {"telemetry.probe.http", R"({"target":null})", "invalid type: null, expected a string"},
      {"telemetry.probe.icmp", R"({"target":5})", "invalid type: integer `5`, expected IPv4 address"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"payload_id":"a","type":")" + std::string(c.tag) + R"(","data":)" + std::string(c.data) + "}";
    // Faults nested inside the content get the same position as faults of the envelope: the end of
    // the whole message, not the place of the bad value.
    EXPECT_EQ(read_as(text), at_end(text, c.refusal)) << text;
  }
}

// Wraps the content in a minimal message and returns what it reads as. A refusal is recorded as a
// failure without stopping the caller, which then gets a default payload, so its later checks may
// fail as well.
MgPayload read_payload(std::string_view tag, std::string_view data) {
  const std::string text = R"({"payload_id":"a","type":")" + std::string(tag) + R"(","data":)" + std::string(data) + "}";
  auto message = deserialize_mg_message(text);
  EXPECT_TRUE(message) << text << ": " << message.error().message();
  return message ? message->payload : MgPayload{};
}

// The id is fixed to "a" so that expected texts can be written out in full. A refusal becomes the
// text "unwritable", which then shows up in the comparison.
std::string write_payload(MgPayload payload) {
  return serialize_mg_message(MgMessage{"a", std::move(payload)}).value_or("unwritable");
}

TEST(MgPayload, ContentsReadAndWriteBack) {
  // An empty list is valid content and is written back as [], not left out.
  EXPECT_EQ(read_payload("promote", R"({"tokens":[]})"), MgPayload(p::Promote{}));
  EXPECT_EQ(write_payload(p::Promote{}), R"({"payload_id":"a","type":"promote","data":{"tokens":[]}})");

  // No policy, whether null or missing; written back with "policy":null first.
  for (std::string_view data : {R"({"user_id":"u","policy":null})", R"({"user_id":"u"})"}) {
    const MgPayload payload = read_payload("control.policy.changed", data);
    // Both spellings must end in the same value, so nothing after reading can tell a missing
    // policy from a null one.
    EXPECT_EQ(payload, MgPayload(p::ControlPolicyChanged{std::nullopt, "u"})) << data;
    EXPECT_EQ(write_payload(payload),
              R"({"payload_id":"a","type":"control.policy.changed","data":{"policy":null,"user_id":"u"}})");
  }
  const MgPayload demote = read_payload("demote", R"({"user_id":"u","extra":[1,{"x":null}]})");
  // Unknown members are dropped on reading, nested ones included, so they do not come back when
  // the payload is written.
  EXPECT_EQ(write_payload(demote), R"({"payload_id":"a","type":"demote","data":{"user_id":"u"}})");

  // Only the pushed configuration's interface key is used; it must read.
  const MgPayload changed = read_payload(
      "peer.config.changed", R"({"config":[7,["a",[],"auto","",")" + std::string(testing::kDeviceKey) +
                                 R"("],["k","e",[]],"p","q","no",false,null,null]})");
  // The array form fills fields by position: the interface's five elements are address, dns, mtu,
  // dns_suffix and public_key. `config` refers into `changed`, which is why the payload is kept in
  // a local. std::get throws if another kind was read.
  const auto& config = std::get<p::PeerConfigChanged>(changed).config;
  EXPECT_EQ(config.interface.public_key, testing::kDeviceKey);
  // The third element, "auto", is accepted as an mtu but leaves the field empty; a numeric text
  // such as "1420" gives a value.
  EXPECT_FALSE(config.interface.mtu);
}

// Accepts exactly four decimal numbers from 0 to 255 without leading zeros, blanks or a suffix.
// Leading zeros matter because some parsers take 010 as octal 8 and others as 10, so one text
// could mean two addresses.
TEST(MgPayload, IcmpTargetIsStrictDottedDecimal) {
  for (std::string_view good : {"255.255.255.255", "0.0.0.0", "10.0.0.1", "192.168.100.200"}) {
    const MgPayload payload = read_payload("telemetry.probe.icmp", R"({"target":")" + std::string(good) + "\"}");
    const auto* request = std::get_if<p::IcmpProbeRequest>(&payload);
    ASSERT_NE(request, nullptr) << good;
    // Writing the address out again must give the same text, which shows that the four numbers
    // kept their value and order.
    EXPECT_EQ(request->target.to_string(), good);
  }
  for (std::string_view bad : {"010.0.0.1", "1.2.3.256", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ", "1..2.3",
                               "1.2.3.", "0x1.2.3.4", "fd00::1", "probe.acme.test", "", "1.2.3.4/32",
                               "0000000001.2.3.4", "00.0.0.0"}) {
    const std::string text =
        R"({"payload_id":"a","type":"telemetry.probe.icmp","data":{"target":")" + std::string(bad) + "\"}}";
    // One message serves each malformed form, whether a number is too large, a part is missing or
    // the text is a host name.
    EXPECT_EQ(read_as(text), at_end(text, "invalid IPv4 address syntax")) << bad;
  }
}

// The form shows how a kind is built: a bare name for one without content, Name(...) around a
// single value, Name(()) when that value is unit, and Name { ... } for named members.
TEST(MgPayload, DiagnosticFormsFollowTheKindsShape) {
  using base::codec::diagnostic;
  EXPECT_EQ(diagnostic(MgPayload(p::Hello{})), "Hello");
  EXPECT_EQ(diagnostic(MgPayload(p::MetaConnect{})), "MetaConnect");
  EXPECT_EQ(diagnostic(MgPayload(p::SendPostureData{})), "SendPostureData(())");
  EXPECT_EQ(diagnostic(MgPayload(p::UpgradeRequest{})), "UpgradeRequest(())");
  EXPECT_EQ(diagnostic(MgPayload(p::User{MgUser{"u", "e", std::nullopt, true, false}})),
            "User(MgUser { id: \"u\", email: \"e\", mfa_mode: None, can_use_agent: true, can_teleport: false })");
  EXPECT_EQ(diagnostic(MgPayload(p::ControlPolicyChanged{std::nullopt, "u"})),
            "ControlPolicyChanged { policy: None, user_id: \"u\" }");
  // The address is printed bare, without the quotes that a text field gets.
  EXPECT_EQ(diagnostic(MgPayload(p::IcmpProbeRequest{Ipv4Address({10, 0, 0, 1})})),
            "IcmpProbeRequest { target: 10.0.0.1 }");
  EXPECT_EQ(diagnostic(MgPayload(p::AgentConfigAck{"m", true})), "AgentConfigAck { message: \"m\", success: true }");
  // Access tokens never reach a log line.
  EXPECT_EQ(diagnostic(MgPayload(p::Promote{{"eyJ.secret.sig"}})), "Promote { tokens: [redacted] }");
  EXPECT_EQ(diagnostic(MgMessage{"Xq7LmP2", p::Hello{}}), "MgMessage { payload_id: \"Xq7LmP2\", payload: Hello }");
  // Only the beginning is compared. The four backslashes in this literal are two in the output,
  // because the form escapes the single one in the user name.
  EXPECT_TRUE(diagnostic(MgPayload(p::Metadata{testing::sample_metadata()}))
                  .starts_with("Metadata { metadata: Metadata { user: Some(\"ada@acme.test\"), local_login_username: "
                               "Some(\"ACME\\\\ada\"), "));
}

// The same seed must give the same id, so the id depends on nothing but the random source handed
// in.
TEST(MgMessage, PayloadIdsAreSevenLettersOrDigits) {
  base::codec::FakeRandom random(7);
  const std::string id = new_payload_id(random);
  ASSERT_EQ(id.size(), 7u);
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
  base::codec::FakeRandom same(7);
  EXPECT_EQ(new_payload_id(same), id);
  // Without an explicit source, two calls in a row must differ; a fixed seed inside the default
  // would fail here.
  EXPECT_NE(new_payload_id(), new_payload_id());
}

}  // namespace
}  // namespace manager::data_model
