/*
 * Holds the wire format of MessageWrapper to fixed bytes in both directions and checks how
 * decoding fails. golden_messages() builds the values and read_golden() loads the expected bytes
 * from messages.golden, the two being joined by case name. Further tests cover lengths worked out
 * by hand, appending, trailing bytes, deep copies, the exact error text of malformed payloads, and
 * how much memory a false element count can make the decoder allocate.
 */
#include "ipc/message.hpp"

#include "ipc/test_support.hpp"
#include "ipc/wire.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Generated per test binary.
#include "testdata_dir.hpp"

namespace ipc {
namespace {

using testing::hex;
using testing::to_hex;

// Each case is one line, a name, a colon and the bytes in hex; empty lines and those starting with
// # are skipped. A repeated name replaces the earlier entry, so it would show up as a wrong count
// in the golden test.
std::map<std::string, std::vector<std::uint8_t>> read_golden() {
  std::ifstream in(std::string(MG_TESTDATA_DIR) + "/messages.golden");
  // EXPECT, since the function returns a value. A file that does not open leaves the map empty,
  // and the first lookup in the golden test then fails.
  EXPECT_TRUE(in) << "cannot open messages.golden";
  std::map<std::string, std::vector<std::uint8_t>> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    cases[line.substr(0, colon)] = hex(std::string_view(line).substr(colon + 1));
  }
  return cases;
}

// Shared by the "state" golden case and the copy test. A change here alters the encoded bytes, so
// messages.golden has to change with it; the copy test also relies on username "u" and on an empty
// list of active users.
State sample_state() {
  State state;
  state.connection.state = ConnectionState::Connected;
  state.branding = Branding{"A"};
  state.identity = Identity{true, "u", false, "", false, "id", "h", "p", std::nullopt};
  state.traffic = TrafficData{1, 2};
  return state;
}

// The names are the keys into messages.golden, so a new case needs an entry in both places. Kinds
// that hold an optional, a result or a choice appear more than once, to cover more than one of
// their forms.
std::vector<std::pair<std::string, MessageWrapper>> golden_messages() {
  AgentControlPolicy policy{PolicySetting::EnforceFalse, PolicySetting::DefaultTrue, PolicySetting::Unknown,
                            false, DisconnectPolicy::Never, {"d1"}};
  Connection disconnected;
  disconnected.state = ConnectionState::Disconnected;
  return {
      {"login", {msg::Login{"a", "b"}, 8}},
      {"os_login", {msg::OsLogin{"t"}, 1}},
      {"oauth_login", {msg::OAuthLogin{"c"}, 2}},
      {"connect", {msg::Connect{}, 7}},
      {"disconnect", {msg::Disconnect{}, 9}},
      {"unteleport", {msg::Unteleport{}, 0}},
      {"upload_diagnostic_package", {msg::UploadDiagnosticPackage{}, 0xFFFFFFFF}},
      {"request_state", {msg::RequestState{}, 0x01020304}},
      {"verify_mfa", {msg::VerifyMfa{"123456"}, 3}},
      {"identify", {msg::Identify{}, 10}},
      {"logout", {msg::Logout{}, 11}},
      {"settings", {msg::Settings{{true, true, true, true, std::nullopt}}, 5}},
      {"settings_with_policy", {msg::Settings{{true, false, true, false, policy}}, 6}},
      {"debug_log", {msg::DebugLog{"abc"}, 1}},
      {"user_type_internal", {msg::UserType{LoginFlow{login_flow::Internal{}}}, 4}},
      {"user_type_external", {msg::UserType{LoginFlow{login_flow::External{"x"}}}, 4}},
      {"user_type_error", {msg::UserType{std::unexpected("no")}, 4}},
      {"az_client_id", {msg::AzClientId{"cid"}, 12}},
      {"peer_teleport", {msg::PeerTeleport{"z", "r", "c", "t"}, 13}},
      {"query_teleport_targets", {msg::QueryTeleportTargets{}, 14}},
      {"request_teleport_challenge", {msg::RequestTeleportChallenge{}, 15}},
      {"query_objects_company", {msg::QueryMarrowgateObjects{{QueryObjectType::Company, std::nullopt}}, 16}},
      {"query_objects_zone", {msg::QueryMarrowgateObjects{{QueryObjectType::Zone, "c1"}}, 16}},
      {"state", {msg::State{sample_state()}, 17}},
      {"connection", {msg::Connection{disconnected}, 3}},
      {"traffic_data", {msg::TrafficData{{1, 2}}, 4}},
      {"query_user_type", {msg::QueryUserType{"u"}, 18}},
      {"fetch_az_client_id", {msg::FetchAzClientId{}, 19}},
      {"teleport_result_ok", {msg::TeleportResult{}, 2}},
      {"teleport_result_err", {msg::TeleportResult{std::unexpected("x")}, 2}},
      {"teleport_targets_empty", {msg::TeleportTargets{}, 20}},
      {"teleport_targets", {msg::TeleportTargets{{Zone{"1", "n", "i", "c", "cn"}}}, 20}},
      {"teleport_challenge_ok", {msg::TeleportChallenge{MfaChallenge{"sms", "1234", "tk"}}, 21}},
      {"teleport_challenge_err", {msg::TeleportChallenge{std::unexpected("e")}, 21}},
      {"login_result", {msg::LoginResult{{false, std::nullopt, "e"}}, 22}},
      {"ping", {msg::Ping{}, 23}},
      {"ack", {msg::Ack{}, 24}},
      {"show_window", {msg::ShowWindow{}, 25}},
  };
}

TEST(Message, GoldenBytesForEveryKind) {
  const auto golden = read_golden();
  // Collects the variant indexes met. Several cases share a kind, so the number of cases alone
  // would not show that each alternative was covered.
  std::set<std::size_t> kinds;
  for (const auto& [name, wrapper] : golden_messages()) {
    SCOPED_TRACE(name);
    const auto it = golden.find(name);
    // Stops the whole test, not just this case, because the iterator is dereferenced next.
    ASSERT_NE(it, golden.end());
    const auto& expected = it->second;
    EXPECT_EQ(message_wrapper_size(wrapper), expected.size());
    const auto bytes = encode_message_wrapper(wrapper);
    EXPECT_EQ(to_hex(bytes), to_hex(expected));
    EXPECT_EQ(bytes.capacity(), bytes.size());  // one buffer of exactly the size
    // Decodes the bytes from the file, not those just encoded, so that an error made alike in
    // encoder and decoder cannot cancel out.
    auto decoded = deserialize_message_wrapper(expected);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(*decoded == wrapper);
    kinds.insert(wrapper.msg.index());
  }
  EXPECT_EQ(kinds.size(), 31u);
  // Each case was found by name above, so equal counts mean that the file has no entry left
  // without a message.
  EXPECT_EQ(golden.size(), golden_messages().size());
}

TEST(Message, ExamplesWithTheirLengths) {
  // Four bytes of variant index, then four of id, both with the lowest byte first.
  EXPECT_EQ(encode_message_wrapper({msg::Connect{}, 8}), hex("03 00 00 00 08 00 00 00"));
  // 4 bytes of index, 8 of text length, 3 of text and 4 of id make 19.
  EXPECT_EQ(encode_message_wrapper({msg::DebugLog{"abc"}, 1}).size(), 19u);
  EXPECT_EQ(message_wrapper_size({msg::DebugLog{"abc"}, 1}), 19u);
  // 4 bytes of index, 16 for the two numbers and 4 of id.
  EXPECT_EQ(encode_message_wrapper({msg::TrafficData{{1, 2}}, 4}).size(), 24u);
  Connection disconnected;
  disconnected.state = ConnectionState::Disconnected;
  // Between the index and the id, 4 bytes each, lie 21 bytes: a 4-byte state, three single bytes,
  // the 8-byte count of active users and six more single bytes.
  EXPECT_EQ(encode_message_wrapper({msg::Connection{disconnected}, 3}).size(), 29u);
}

TEST(Message, SerializeAppendsToWhatIsThere) {
  std::vector<std::uint8_t> out = {0xAA};
  serialize_message_wrapper({msg::Connect{}, 7}, out);
  // The byte that was there stays in front: the encoder adds to the buffer and does not clear it.
  EXPECT_EQ(out, hex("aa 03000000 07000000"));
}

TEST(Message, TrailingBytesAreIgnored) {
  auto decoded = deserialize_message_wrapper(hex("03000000 07000000 ff ff ff"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == (MessageWrapper{msg::Connect{}, 7}));
}

TEST(Message, UnservedKindsDecode) {
  for (std::uint8_t index : {18, 28, 29}) {
    // Kind 18 has a body, a 4-byte object type and a 1-byte tag for the absent filter text, before
    // its id. Kinds 28 and 29 are an index and an id only.
    auto payload = index == 18 ? hex("12000000 00000000 00 01000000") : hex("00000000 01000000");
    // The index is stored lowest byte first, so setting the first byte is enough for values below
    // 256.
    payload[0] = index;
    auto decoded = deserialize_message_wrapper(payload);
    // int{} prints the index as a number; a std::uint8_t would be streamed as a character.
    ASSERT_TRUE(decoded.has_value()) << int{index};
    EXPECT_EQ(decoded->msg.index(), index);
  }
}

// State is held through a Box, so copying the wrapper has to copy what the box holds. Were the
// copy to share it, the two changes below would show in the original as well.
TEST(Message, CopiesShareNothing) {
  MessageWrapper original{msg::State{sample_state()}, 1};
  MessageWrapper copy = original;
  std::get<msg::State>(copy.msg).value->identity.username = "changed";
  std::get<msg::State>(copy.msg).value->connection.active_users.push_back({1, "x"});
  EXPECT_EQ(std::get<msg::State>(original.msg).value->identity.username, "u");
  EXPECT_TRUE(std::get<msg::State>(original.msg).value->connection.active_users.empty());
  EXPECT_FALSE(copy == original);
}

// Every way a hostile payload can fail, with the exact text the tray
// connection logs.
TEST(Message, HostilePayloadsFailWithTheirTexts) {
  // The text for a fixed-size read, such as an index, a length or an id, that finds too few bytes.
  // A text whose stated length runs past the end fails with the Custom form instead.
  constexpr std::string_view kEof = "Io(Kind(UnexpectedEof))";
  struct Case {
    std::string_view what;
    std::string_view payload;
    std::string_view message;
  };
  // Numbers are stored lowest byte first, so a count ending in 80 is 2^63. In "policy setting 5",
  // option tag 1 says that a policy follows, and the next four bytes are read as its first setting
  // instead of the id. The deadline cases wrap the LocalDateTime parser's own messages in Custom:
  // length 0x14 is 20 characters, one more than a plain date and time, and the extra one is a Z.
  // In the last case three zones are announced, yet the bad byte ff in the first is what gets
  // reported, so elements are decoded before a shortage is noticed.
  const Case cases[] = {
      {"empty payload", "", kEof},
      {"1 byte", "03", kEof},
      {"2 bytes", "0300", kEof},
      {"3 bytes", "030000", kEof},
      {"no id", "03000000", kEof},
      {"id one byte short", "03000000 070000", kEof},
      {"text without id", "0c000000 0300000000000000 616263", kEof},
      {"length cut short", "0c000000 030000", kEof},
      {"text past end", "0c000000 0500000000000000 616263 01", "Io(Custom { kind: UnexpectedEof, error: \"\" })"},
      {"text of 2^40 bytes", "0c000000 0000000000010000 00000000000000000000",
       "Io(Custom { kind: UnexpectedEof, error: \"\" })"},
      {"text of 2^64-1 bytes", "0c000000 ffffffffffffffff 00", "Io(Custom { kind: UnexpectedEof, error: \"\" })"},
      {"text not UTF-8", "0c000000 0200000000000000 fffe 01000000",
       "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"text ends inside a sequence", "0c000000 0300000000000000 6162e2 01000000",
       "InvalidUtf8Encoding(Utf8Error { valid_up_to: 2, error_len: None })"},
      {"message index 31", "1f000000 00000000",
       "Custom(\"invalid value: integer `31`, expected variant index 0 <= i < 31\")"},
      {"message index 4294967295", "ffffffff 00000000",
       "Custom(\"invalid value: integer `4294967295`, expected variant index 0 <= i < 31\")"},
      {"bool 2", "0b000000 02 00 00 00 00 05000000", "InvalidBoolEncoding(2)"},
      {"bool 255 in the last switch", "0b000000 01 01 01 ff 00 05000000", "InvalidBoolEncoding(255)"},
      {"option tag 2", "0b000000 00 00 00 00 02 05000000", "InvalidTagEncoding(2)"},
      {"connection state 13", "14000000 0d000000 00 00 00 0000000000000000 00 00 00 00 00 00 03000000",
       "Custom(\"invalid value: integer `13`, expected variant index 0 <= i < 13\")"},
      {"policy setting 5", "0b000000 00 00 00 00 01 05000000",
       "Custom(\"invalid value: integer `5`, expected variant index 0 <= i < 5\")"},
      {"disconnect policy 4", "0b000000 00 00 00 00 01 00000000 00000000 00000000 01 04000000",
       "Custom(\"invalid value: integer `4`, expected variant index 0 <= i < 4\")"},
      {"policy allow_logout 2", "0b000000 00 00 00 00 01 00000000 00000000 00000000 02", "InvalidBoolEncoding(2)"},
      {"login flow 2", "0d000000 00000000 02000000 04000000",
       "Custom(\"invalid value: integer `2`, expected variant index 0 <= i < 2\")"},
      {"result index 2", "18000000 02000000 02000000",
       "Custom(\"invalid value: integer `2`, expected `Ok` or `Err`\")"},
      {"challenge result index 7", "1a000000 07000000 02000000",
       "Custom(\"invalid value: integer `7`, expected `Ok` or `Err`\")"},
      {"query object type 2", "12000000 02000000 00 10000000",
       "Custom(\"invalid value: integer `2`, expected variant index 0 <= i < 2\")"},
      {"deadline with a zone", "14000000 01000000 01 1400000000000000 323032342d30332d30355431343a30373a30395a",
       "Custom(\"trailing input\")"},
      {"deadline month 13", "14000000 01000000 01 1300000000000000 323032342d31332d30355431343a30373a3039",
       "Custom(\"input is out of range\")"},
      {"deadline cut short", "14000000 01000000 01 0a00000000000000 323032342d30332d3035",
       "Custom(\"premature end of input\")"},
      {"deadline not UTF-8", "14000000 01000000 01 0100000000000000 ff",
       "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"list of zones cut short", "19000000 0200000000000000 0000000000000000", kEof},
      {"2^63 zones, one present",
       "19000000 0000000000000080 0100000000000000 31 0100000000000000 6e 0100000000000000 69"
       "0100000000000000 63 0200000000000000 636e",
       kEof},
      {"2^63 active users, none present", "14000000 01000000 00 00 00 0000000000000080", kEof},
      {"error of a failing element wins over a short list",
       "19000000 0300000000000000 0100000000000000 ff", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
  };
  for (const auto& c : cases) {
    auto decoded = deserialize_message_wrapper(hex(c.payload));
    // ASSERT, since error() may be read only when there is no value.
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }
}

// A count is only a claim by the sender, so memory must not be set aside in proportion to it.
// These payloads announce up to 2^63 elements or bytes in a few bytes of input.
TEST(Message, HostileCountsReserveAtMostOneMebibyte) {
  struct Case {
    std::string_view what;
    std::string_view payload;
  };
  const Case cases[] = {
      {"2^63 zones", "19000000 0000000000000080 0100000000000000 31"},
      {"2^40 zones", "19000000 0000000000010000"},
      {"2^63 active users", "14000000 01000000 00 00 00 0000000000000080 01000000 0000000000000000"},
      {"2^63 exempt devices", "0b000000 00 00 00 00 01 00000000 00000000 00000000 01 00000000 0000000000000080"},
      {"text of 2^63 bytes", "0c000000 0000000000000080 616263"},
  };
  for (const auto& c : cases) {
    // Built before the probe starts, so that its own buffer is not counted.
    const auto payload = hex(c.payload);
    testing::AllocationStats stats;
    {
      // The inner scope ends the probe before the checks below, whose own allocations would
      // otherwise be measured; the figures are copied out while it is still alive.
      testing::AllocationProbe probe;
      auto decoded = deserialize_message_wrapper(payload);
      EXPECT_FALSE(decoded.has_value()) << c.what;
      stats = probe.stats();
    }
    // The limit applies to the largest single allocation. The total may reach twice that, which
    // leaves room for the smaller allocations around it, such as those for elements and the error.
    EXPECT_LE(stats.largest, kMaxListReserveBytes) << c.what;
    EXPECT_LE(stats.total_bytes, 2 * kMaxListReserveBytes) << c.what;
  }
  // The probe sees what a successful decode allocates.
  const auto payload = encode_message_wrapper({msg::TeleportTargets{{Zone{"1", "n", "i", "c", "cn"}}}, 1});
  testing::AllocationProbe probe;
  EXPECT_TRUE(deserialize_message_wrapper(payload).has_value());
  // Guards the limits above: a probe that recorded nothing would pass them all. A list with one
  // zone needs at least one allocation for its storage.
  EXPECT_GE(probe.stats().count, 1u);
}

}  // namespace
}  // namespace ipc
