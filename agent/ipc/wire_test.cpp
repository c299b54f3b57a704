// The encoding rules, value kind by value kind, on the pipe's own records.
#include "ipc/wire.hpp"

#include "ipc/records.hpp"
#include "ipc/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace ipc {
namespace {

using testing::hex;
using testing::to_hex;

// Holds a value and its bytes against each other in three ways: the computed size, the encoder's
// output and the decoder's result. T therefore needs an operator==, which also decides how much of
// a decoded record is really compared.
template <class T>
void expect_round_trip(const T& value, std::string_view expected_hex) {
  const auto expected = hex(expected_hex);
  EXPECT_EQ(encoded_size(value), expected.size());
  EXPECT_EQ(to_hex(encode(value)), to_hex(expected));
  // Decoding starts from the fixture, not from what encode produced, so a mistake made alike in
  // encoder and decoder still shows.
  auto decoded = decode<T>(expected);
  // A fatal failure returns from this helper alone, before the dereference below; the calling test
  // goes on with its next value.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(*decoded == value);
}

// The fixtures' bytes: a digit without its pair or a character that is no
// digit (a typo) fails the test that wrote it, instead of shifting or
// dropping bytes unseen.
TEST(Wire, HexFixturesRefuseTypos) {
  // Spaces, bars, commas and newlines may stand between bytes, and digits may be of either case.
  EXPECT_EQ(hex("03 00 | 0a0B,ff\n7f"), (std::vector<std::uint8_t>{0x03, 0x00, 0x0a, 0x0b, 0xff, 0x7f}));
  EXPECT_EQ(to_hex({0x03, 0x0a, 0xff}), "03 0a ff");
  // In turn: a lone digit at the end, the same after two whole bytes, a letter past f, an x, a
  // capital O in place of zero, and a dash, which is no separator.
  for (const char* typo : {"03 0", "03 00 0", "03 0g", "0x03", "03 O0", "03-00"}) {
    EXPECT_THROW(hex(typo), std::invalid_argument) << typo;
  }
}

TEST(Wire, ValueKinds) {
  // A string is its byte count in eight little-endian bytes, then the bytes with no terminator, so
  // an empty one is the count alone.
  expect_round_trip(std::string{}, "00 00 00 00 00 00 00 00");
  expect_round_trip(std::string{"abc"}, "03 00 00 00 00 00 00 00 61 62 63");
  // An optional leads with one presence byte. Absent takes 1 byte, a present empty string 1 + 8 =
  // 9, so the two stay distinct.
  expect_round_trip(std::optional<std::string>{}, "00");
  expect_round_trip(std::optional<std::string>{""}, "01 0000000000000000");
  expect_round_trip(std::vector<std::string>{}, "00 00 00 00 00 00 00 00");
  expect_round_trip(true, "01");
  expect_round_trip(false, "00");
  expect_round_trip(std::uint32_t{0x01020304}, "04 03 02 01");
  expect_round_trip(std::uint64_t{0x0102030405060708}, "08 07 06 05 04 03 02 01");
  // A pair adds nothing of its own: 4 bytes of integer, 8 of length and 1 of text.
  expect_round_trip(std::pair<std::uint32_t, std::string>{1, "a"}, "01000000 0100000000000000 61");
  // Enumerations without content are still 4-byte indexes.
  expect_round_trip(ConnectionState::CollectingDPC, "06 00 00 00");
  expect_round_trip(QueryObjectType::Company, "01 00 00 00");
  expect_round_trip(PolicySetting::Unknown, "04 00 00 00");
  expect_round_trip(DisconnectPolicy::Pause, "02 00 00 00");
}

TEST(Wire, DateTimeIsItsTextWithLength) {
  // The length 0x13 is the 19 characters of 2025-03-01T12:00:00; a zero fraction is left out of
  // the text.
  expect_round_trip(LocalDateTime::from_parts(2025, 3, 1, 12, 0, 0).value(),
                    "13 00 00 00 00 00 00 00 | 32 30 32 35 2d 30 33 2d 30 31 54 31 32 3a 30 30 3a 30 30");
  // Half a second, passed in nanoseconds, adds ".500", so the length grows from 19 to 23 (0x17).
  expect_round_trip(LocalDateTime::from_parts(2024, 3, 5, 14, 7, 9, 500'000'000).value(),
                    "17 00 00 00 00 00 00 00 | 32 30 32 34 2d 30 33 2d 30 35 54 31 34 3a 30 37 3a 30 39 2e 35 30 30");
}

TEST(Wire, ConnectionRecords) {
  Connection connected;
  connected.state = ConnectionState::Connected;
  expect_round_trip(connected,
                    "03 00 00 00 | 00 | 00 | 00 | 00 00 00 00 00 00 00 00 | 00 | 00 | 00 | 00 | 00 | 00");
  // 4 for the state, 3 absent optionals, 8 for the empty user list's count, then 6 single bytes:
  // two flags and four absent optionals.
  EXPECT_EQ(encoded_size(connected), 21u);

  Connection with_peer = connected;
  with_peer.peer_id = 5;
  expect_round_trip(with_peer,
                    "03000000 00 00 00 0000000000000000 00 | 01 05 00 00 00 00 00 00 00 | 00 00 00 00");

  Connection paused;
  paused.state = ConnectionState::Disconnected;
  paused.reconnect_deadline = LocalDateTime::from_parts(2024, 3, 5, 14, 7, 9);
  expect_round_trip(paused,
                    "01000000 | 01 13 00 00 00 00 00 00 00 32303234 2d 3033 2d 3035 54 3134 3a 3037 3a 3039"
                    "| 00 00 0000000000000000 00 00 00 00 00 00");

  Connection full;
  full.state = ConnectionState::Reconnecting;
  full.local_gateway = "g";
  full.iface_ip = "i";
  // The list is a count of 2, then each id in 4 bytes followed by its string. The empty name of
  // user 7 still takes its 8-byte length.
  full.active_users = {{1, "a@b"}, {7, ""}};
  full.is_quarantined = true;
  full.peer_id = 0xFFFFFFFFFFFFFFFF;
  full.is_teleported = true;
  full.zone_id = "z";
  full.zone_name = "n";
  expect_round_trip(full,
                    "05000000 00 | 01 0100000000000000 67 | 01 0100000000000000 69"
                    "| 0200000000000000 01000000 0300000000000000 614062 07000000 0000000000000000"
                    "| 01 | 01 ffffffffffffffff | 01 | 00 | 01 0100000000000000 7a | 01 0100000000000000 6e");
}

TEST(Wire, StateEndsWithItsOptionalTraffic) {
  State state;
  state.connection.state = ConnectionState::Connected;
  state.identity.logged_in = true;
  state.identity.username = "u";
  state.identity.uuid = "id";
  // Shared by both cases below, which works only while traffic is the last field encoded. The
  // username follows the logged_in byte with no presence byte, so it is a plain string.
  const std::string_view head =
      "03000000 00 00 00 0000000000000000 00 00 00 00 00 00 | 00 | 00 00 00 00 00"
      "| 01 0100000000000000 75 00 0000000000000000 00 0200000000000000 6964 0000000000000000 0000000000000000 00";
  expect_round_trip(state, std::string(head) + "| 00");
  state.traffic = TrafficData{1, 2};
  expect_round_trip(state, std::string(head) + "| 01 0100000000000000 0200000000000000");
}

TEST(Wire, ControlPolicyInsideSettings) {
  AgentControlPolicy policy;
  policy.wifi_protection = PolicySetting::EnforceFalse;
  policy.launch_on_login = PolicySetting::DefaultTrue;
  policy.disconnect_on_quit = PolicySetting::Unknown;
  policy.allow_logout = false;
  policy.allow_disconnect = DisconnectPolicy::Never;
  expect_round_trip(policy, "03 00 00 00, 00 00 00 00, 04 00 00 00, 00, 01 00 00 00, 00 00 00 00 00 00 00 00");
  // Three settings of 4 bytes, a bool, a 4-byte disconnect policy and the 8-byte count of an empty
  // list: 12 + 1 + 4 + 8.
  EXPECT_EQ(encoded_size(policy), 25u);

  policy.exempt_devices = {"d1"};
  // Four flag bytes come first, then a presence byte for the policy, then the policy itself, now
  // 10 bytes longer for "d1".
  Settings settings{true, false, true, false, policy};
  expect_round_trip(settings,
                    "01 00 01 00 | 01 | 03000000 00000000 04000000 00 01000000 0100000000000000 0200000000000000 6431");
}

TEST(Wire, LoginFlowAndResults) {
  // A variant is a 4-byte index followed by the chosen alternative's fields; Internal has none, so
  // its index stands alone.
  expect_round_trip(LoginFlow{login_flow::Internal{}}, "01 00 00 00");
  expect_round_trip(LoginFlow{login_flow::External{"x"}}, "00 00 00 00 | 01 00 00 00 00 00 00 00 | 78");
  // A result also takes a 4-byte index, 0 for success and 1 for the error, unlike the single byte
  // of an optional.
  expect_round_trip(std::expected<void, std::string>{}, "00000000");
  expect_round_trip(std::expected<void, std::string>{std::unexpected("x")}, "01000000 0100000000000000 78");
  expect_round_trip(LoginResult{false, std::nullopt, "e"}, "00 00 01 0100000000000000 65");
  // Only the challenge as a whole has a presence byte; its three strings follow as plain strings,
  // and the last 00 is the absent error.
  expect_round_trip(LoginResult{true, MfaChallenge{"sms", "1234", "t"}, std::nullopt},
                    "01 01 0300000000000000 736d73 0400000000000000 31323334 0100000000000000 74 00");
  expect_round_trip(MarrowgateQueryFilter{QueryObjectType::Zone, "c1"}, "00000000 01 0200000000000000 6331");
}

TEST(Wire, Utf8CheckReportsValidPrefixAndBadLength) {
  struct Case {
    std::string_view text_hex;
    std::string_view message;
  };
  // valid_up_to counts the bytes before the bad sequence, error_len the bytes of that sequence
  // which were acceptable before it broke, at least 1. In "e2 82 41" the 41 breaks a three-byte
  // character after two good bytes, hence 2. None means that the text ended in mid-character, as
  // "61 62 e0 a0" does.
  const Case cases[] = {
      {"ff fe", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"61 62 80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {"c0 80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},      // overlong
      {"e0 80 80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},   // overlong
      {"ed a0 80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},   // surrogate
      {"f4 90 80 80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},  // > U+10FFFF
      {"f5 80 80 80", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"e2 82 41", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: Some(2) })"},
      {"41 f0 90 80 41", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 1, error_len: Some(3) })"},
      {"61 62 e0 a0", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 2, error_len: None })"},
      {"c3", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 0, error_len: None })"},
      {"30313233343536373839 c3", "InvalidUtf8Encoding(Utf8Error { valid_up_to: 10, error_len: None })"},
  };
  for (const auto& c : cases) {
    auto text = hex(c.text_hex);
    std::vector<std::uint8_t> payload = hex("0000000000000000");
    // Only the lowest byte of the length is set, so a case must stay under 256 bytes.
    payload[0] = static_cast<std::uint8_t>(text.size());
    payload.insert(payload.end(), text.begin(), text.end());
    auto decoded = decode<std::string>(payload);
    ASSERT_FALSE(decoded.has_value()) << c.text_hex;
    EXPECT_EQ(decoded.error().message(), c.message) << c.text_hex;
  }
  // Valid multi-byte text decodes unchanged, also across the ASCII fast path.
  const std::string text = "abcdefgh\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ijklmnop";
  // Characters of two, three and four bytes stand between ASCII runs of eight and nine bytes, so
  // the check has to leave the ASCII path and return to it.
  auto decoded = decode<std::string>(encode(text));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, text);
}

}  // namespace
}  // namespace ipc
