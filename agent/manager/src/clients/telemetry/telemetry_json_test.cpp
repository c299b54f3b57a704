/*
 * Checks the JSON text and the diagnostic form of telemetry records against fixed texts. One test
 * runs a table of events through `json_of` and compares each result with a file read by `golden`;
 * the others keep their expected text inline. The comparisons are exact, so key order, spacing and
 * the way absent values are written all count. A deliberate change of format therefore has to be
 * made in the golden files and in these strings together.
 */
#include "manager/src/clients/telemetry/telemetry_json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/codec/diagnostic.hpp"
#include "base/json/reader.hpp"
#include "pinginator/src/error.hpp"

// Generated per test binary.
#include "testdata_dir.hpp"

namespace manager::clients::telemetry {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Finer than a millisecond on purpose: the JSON "ts" becomes 1700000000123, while the diagnostic
// form shows all nine decimals.
const Timestamp kTs = Timestamp(1700000000s + 123456789ns);

// A file that can't be opened yields an empty string rather than an error, so the caller has to
// check for that.
std::string golden(std::string_view name) {
  std::ifstream in(std::string(MG_TESTDATA_DIR) + "/" + std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // Removes one final newline, which an editor may leave in the file but the writer doesn't
  // produce; a second one would stay and fail the comparison.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string json_of(const TelemetryMessage& message) {
  std::string out;
  base::json::Writer writer(out);
  write_telemetry_message(message, writer);
  return out;
}

// Nothing ties this table to the variant in `TelemetryEvent`, so a new kind goes untested until a
// row and a golden file are added for it.
TEST(TelemetryJsonTest, EveryKindMatchesItsGoldenText) {
  struct Case {
    std::string_view file;
    TelemetryEvent event;
  };
  // Several rows sit on an edge: absent optionals, an empty uid, a user name with a backslash and
  // quotes that JSON must escape, and a `tx` of 18446744073709551615, the largest 64-bit unsigned
  // value, which a signed or floating-point conversion would damage. The failure row takes its
  // text from `PingError` itself, so rewording that message also calls for a new golden text.
  const Case cases[] = {
      {"loss.json", Loss{}},
      {"connection_state.json",
       ConnectionState{.state = ipc::ConnectionState::Connected, .tenant = "S-1-5-21-1-2-3-1000", .peer = 42}},
      {"connection_state_no_peer.json",
       ConnectionState{.state = ipc::ConnectionState::CollectingDPC, .tenant = "default", .peer = std::nullopt}},
      {"identity_login_internal.json", Identity{.logged_in = true,
                                                .auth_method = AuthMethod::Internal,
                                                .user_type = AccountType::Internal,
                                                .username = "alice@example.com",
                                                .reason = LogoutReason::None}},
      {"identity_login_prt.json", Identity{.logged_in = true,
                                           .auth_method = AuthMethod::Prt,
                                           .user_type = AccountType::Azure,
                                           .username = "bob@example.com",
                                           .reason = LogoutReason::None}},
      {"identity_logout.json", Identity{.logged_in = false,
                                        .auth_method = std::nullopt,
                                        .user_type = std::nullopt,
                                        .username = std::nullopt,
                                        .reason = LogoutReason::Server}},
      {"ping_result.json", PingResult{.peer = 7,
                                      .target_type = ProbeTarget::WgGateway,
                                      .ping = {.target = make_address("203.0.113.5"),
                                               .avg_rtt = 11,
                                               .jitter = 0,
                                               .samples = 5,
                                               .successful = 3}}},
      {"ping_result_no_peer.json",
       PingResult{.peer = std::nullopt,
                  .target_type = ProbeTarget::LanGateway,
                  .ping = {.target = make_address("fd00:0:0::1"), .samples = 5, .successful = 0}}},
      {"http_success.json", HttpSuccess{.peer = std::nullopt,
                                        .target_type = ProbeTarget::PublicProbe,
                                        .http = {.target = "https://check.example.net/ping?x=1",
                                                 .target_ip = make_address("198.51.100.7"),
                                                 .status_code = 204,
                                                 .ns_lookup = 12,
                                                 .tcp_connect = 20,
                                                 .tls_handshake = 31,
                                                 .response = 45,
                                                 .body = 3,
                                                 .total = 112,
                                                 .size = 0}}},
      {"http_failure.json",
       HttpFailure{.error = pinginator::PingError::invalid_scheme("ftp").message(),
                   .http = {.peer = 9,
                            .target_type = ProbeTarget::Custom,
                            .http = pinginator::HttpResult{.target = "ftp://files.example.net/",
                                                           .target_ip = std::nullopt}}}},
      {"client_connect.json", Client{.pid = 4242, .uid = "S-1-5-21-1-2-3-1000", .action = ClientAction::Connect}},
      {"client_disconnect.json", Client{.pid = 0, .uid = "", .action = ClientAction::Disconnect}},
      {"win_event.json", WinEvent{.event_id = 4624,
                                  .logon_type = 2,
                                  .target_user = "CORP\\carol \"admin\"",
                                  .total_active = 1,
                                  .wants_connect = true,
                                  .wants_tray = false}},
      {"error_event.json", ErrorEvent{.code = ErrorCode::DriverLoad,
                                      .error = "The system cannot find the file specified. (os error 2)",
                                      .os_code = 2}},
      {"traffic.json", Traffic{.data = {.tx = 18446744073709551615u, .rx = 20480}, .peer = 3}},
  };
  for (const Case& c : cases) {
    const std::string expected = golden(c.file);
    // Stops the whole test at a missing or empty file, with its name, instead of reporting it as a
    // difference in the JSON.
    ASSERT_FALSE(expected.empty()) << c.file;
    const std::string text = json_of(TelemetryMessage{.payload = c.event, .ts = kTs});
    // Lets the loop go on after a mismatch, so one run lists every kind whose text differs.
    EXPECT_EQ(text, expected) << c.file;
    // Valid for a strict reader: no repeated key, nothing after the object.
    EXPECT_TRUE(base::json::parse(text)) << c.file;
  }
}

// The first two rows tell truncation from rounding: 999999999 ns must give 999 ms, where rounding
// would reach the next second, and 999999 ns must give 0 ms, where rounding would give 1.
TEST(TelemetryJsonTest, TimestampIsTruncatedToMilliseconds) {
  struct Case {
    Timestamp ts;
    std::int64_t millis;
  } cases[] = {
      {Timestamp(1700000000s + 999999999ns), 1700000000999},
      {Timestamp(1700000000s + 999999ns), 1700000000000},
      {Timestamp(1700000000s), 1700000000000},
      {Timestamp(0ns), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestamp_millis(c.ts), c.millis);
    // `Loss` has no fields, so the object shrinks to the kind and the time, and the written "ts"
    // is checked along with the helper's result.
    EXPECT_EQ(json_of(TelemetryMessage{.payload = Loss{}, .ts = c.ts}),
              R"({"event_type":"Loss","ts":)" + std::to_string(c.millis) + "}");
  }
}

// The two records differ in kind and time, so swapped elements or a stray blank would show in the
// text.
TEST(TelemetryJsonTest, ArrayIsCompactInQueueOrder) {
  const TelemetryMessage messages[] = {
      {.payload = Loss{}, .ts = Timestamp(1s)},
      {.payload = Traffic{.data = {.tx = 1, .rx = 2}, .peer = 3}, .ts = Timestamp(2s)},
  };
  EXPECT_EQ(telemetry_json_array(messages),
            R"([{"event_type":"Loss","ts":1000},{"event_type":"Traffic","tx":1,"rx":2,"peer":3,"ts":2000}])");
  // An empty queue still gives a valid JSON array, not an empty string.
  EXPECT_EQ(telemetry_json_array({}), "[]");
}

TEST(TelemetryJsonTest, DiagnosticFormsNameKindsAndFieldsInOrder) {
  // `Loss` stands bare as the payload, without parentheses or braces.
  EXPECT_EQ(base::codec::diagnostic(TelemetryMessage{.payload = Loss{}, .ts = kTs}),
            "TelemetryMessage { payload: Loss, ts: 2023-11-14T22:13:20.123456789 }");
  // The name appears twice: once for the kind, once for the record inside it. A present optional
  // is wrapped in `Some(..)`.
  EXPECT_EQ(base::codec::diagnostic(TelemetryEvent(
                ConnectionState{.state = ipc::ConnectionState::Connected, .tenant = "default", .peer = 1})),
            R"(ConnectionState(ConnectionState { state: Connected, tenant: "default", peer: Some(1) }))");
  // `Client` writes its fields directly, so its name appears once.
  EXPECT_EQ(base::codec::diagnostic(TelemetryEvent(Client{.pid = 0, .uid = "", .action = ClientAction::Disconnect})),
            R"(Client { pid: 0, uid: "", action: Disconnect })");
  EXPECT_EQ(base::codec::diagnostic(TelemetryEvent(Identity{.logged_in = true,
                                                            .auth_method = AuthMethod::OAuth,
                                                            .user_type = AccountType::Azure,
                                                            .username = "u",
                                                            .reason = LogoutReason::None})),
            R"(Identity(Identity { logged_in: true, auth_method: Some(OAuth), user_type: Some(Azure), )"
            R"(username: Some("u"), reason: None }))");
  // Unlike in the JSON, nested records aren't flattened here: `tx` and `rx` stay inside
  // `TrafficData`.
  EXPECT_EQ(base::codec::diagnostic(TelemetryEvent(Traffic{.data = {.tx = 1, .rx = 2}, .peer = 3})),
            "Traffic(Traffic { data: TrafficData { tx: 1, rx: 2 }, peer: 3 })");
  // The outer record and the probe library's result are both called `PingResult`, and the form
  // leaves out namespaces, so the name appears three times. The values not set here show as 0, and
  // the absent peer as `None`.
  EXPECT_EQ(base::codec::diagnostic(
                TelemetryEvent(PingResult{.peer = std::nullopt,
                                          .target_type = ProbeTarget::PrivateProbe,
                                          .ping = {.target = make_address("10.0.0.1"), .samples = 5}})),
            "PingResult(PingResult { peer: None, target_type: PrivateProbe, ping: PingResult { target: 10.0.0.1, "
            "avg_rtt: 0, jitter: 0, samples: 5, successful: 0 } })");
}

}  // namespace
}  // namespace manager::clients::telemetry
