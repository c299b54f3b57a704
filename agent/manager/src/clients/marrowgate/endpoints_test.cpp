// The device, company, policy and zone-peer endpoints against the fake
// service over TLS: what each request carries and how each answer maps.

#include <gtest/gtest.h>

#include "manager/src/clients/marrowgate/test_fixture.hpp"
#include "manager/src/data_model/peer_connect.hpp"
#include "manager/src/data_model/record_fixtures.hpp"
#include "support/fake_mg/defaults.hpp"

namespace manager::clients::marrowgate {
namespace {

using namespace std::chrono_literals;
using fake_mg::Reply;
using testing::json_keys;
using testing::json_text;
using testing::kUuid;
using Kind = ApiError::Kind;

// The tests share one pattern: run a client coroutine to its end, check the mapped result, then
// check what the fake server recorded and what was logged. A reply given with push is used up by
// the next matching request, so each push stands right before the call it is meant for.
class EndpointTest : public testing::ClientTest {
 protected:
  // The one request to `path`, checked for the device uuid and the session's
  // bearer token (or its absence).
  fake_mg::RecordedRequest only_request(std::string_view path, std::string_view method, bool bearer = true) {
    // Counts every request to the path since the server started or was last cleared. A test has to
    // call this before it makes a second request to the same path, or the count of one fails.
    const auto requests = server_.requests_to(path);
    EXPECT_EQ(requests.size(), 1u) << path;
    // EXPECT_EQ does not stop the test, so without this return front() would be called on an empty
    // vector.
    if (requests.empty()) return {};
    const fake_mg::RecordedRequest& r = requests.front();
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.header("X-Agent-Uuid"), std::string(kUuid));
    if (bearer) {
      // The expected token is read from the stored session and not from a constant, so the check
      // holds for whatever token the fixture signed in with.
      EXPECT_EQ(r.header("Authorization"), "Bearer " + stored_session(testing::kUid)->access_token.expose());
    } else {
      EXPECT_FALSE(r.header("Authorization"));
    }
    return r;
  }

  std::string config_json() const { return fake_mg::config_response_json(false); }
  data_model::ConfigResponse config() const {
    // value() throws if the sample does not parse, which fails the test at once instead of
    // comparing against a default configuration.
    return base::json::from_text<data_model::ConfigResponse>(config_json()).value();
  }
};

// Covers the path built from the session's company id and the mapping of an unreadable success
// answer.
TEST_F(EndpointTest, CompanyOfTheSessionsClaim) {
  ApiClient client = signed_in_client();
  auto company = run(client.get_company());
  ASSERT_TRUE(company) << fmt_api_error_debug(company.error());
  EXPECT_EQ(company->name, "Example Corp");
  only_request(std::string(fake_mg::paths::kCompanies) + server_.account().company_id + "/", "GET");

  // Prefix matching is needed because the real path goes on with the company id and a slash.
  server_.on("GET", std::string(fake_mg::paths::kCompanies), Reply::text("<html/>"), fake_mg::Match::Prefix);
  auto html = run(client.get_company());
  ASSERT_FALSE(html);
  // The status is a success and only the body is wrong, yet the kind is Transport: get_company
  // wraps parse failures as HTTP decode errors.
  EXPECT_EQ(html.error().kind(), Kind::Transport);
  EXPECT_EQ(html.error().http_error()->kind(), base::http::HttpError::Kind::Decode);
}

// Walks through each way the policy call can end: a policy, no policy, a refusal, a server error
// and a body that does not parse.
TEST_F(EndpointTest, ControlPolicyAnswers) {
  ApiClient client = signed_in_client();
  auto policy = run(client.get_control_policy());
  ASSERT_TRUE(policy) << fmt_api_error_debug(policy.error());
  ASSERT_TRUE(policy->has_value());
  EXPECT_EQ((*policy)->launch_on_login, data_model::PolicySetting::DefaultTrue);
  only_request(fake_mg::paths::kControlPolicy, "GET");
  const auto lines = lines_with("control policy");
  // One line for the status and one for the body. The counts further down rely on this pair.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DEBUG manager::clients::marrowgate: control policy status: 200 OK");
  EXPECT_TRUE(lines[1].starts_with("DEBUG manager::clients::marrowgate: control policy response: {\"wifi_protection\""));

  const std::string path(fake_mg::paths::kControlPolicy);
  // A 404 is not an error here: the result holds a value, and that value is an empty optional.
  server_.push("GET", path, Reply::json(R"({"detail":"none"})", 404));
  auto none = run(client.get_control_policy());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Cleared so that the next count covers the 403 alone and not the lines of the calls before it.
  log_.clear();
  server_.push("GET", path, Reply::json("{}", 403));
  EXPECT_EQ(run(client.get_control_policy()).error(), ApiError::unauthorized());
  EXPECT_EQ(lines_with("control policy").size(), 1u);  // the status line only

  // An error answer is never a policy, even one whose body reads as all defaults.
  server_.push("GET", path, Reply::json("{}", 500));
  EXPECT_EQ(run(client.get_control_policy()).error().kind(), Kind::Transport);
  log_.clear();
  server_.push("GET", path, Reply::text("<html>down</html>", 500));
  EXPECT_EQ(run(client.get_control_policy()).error().kind(), Kind::Transport);
  // The error page is still logged after its status line, since the body is written to the log
  // before the status is checked.
  EXPECT_EQ(lines_with("control policy").size(), 2u);
  // A status of 200 with a value the setting does not know is a Deserialization error, not a fall
  // back to the default.
  server_.push("GET", path, Reply::json(R"({"wifi_protection":"sometimes"})"));
  EXPECT_EQ(run(client.get_control_policy()).error().kind(), Kind::Deserialization);
}

// Both reports send the record as its plain JSON text, so the recorded body is compared byte for
// byte with the serializer's output.
TEST_F(EndpointTest, MetadataAndPostureReports) {
  ApiClient client = signed_in_client();
  const data_model::Metadata metadata = data_model::testing::sample_metadata();
  auto device = run(client.post_metadata(metadata));
  ASSERT_TRUE(device) << fmt_api_error_debug(device.error());
  EXPECT_EQ(device->uuid, kUuid);
  const auto posted = only_request(fake_mg::paths::kDevices, "POST");
  EXPECT_EQ(posted.body, base::json::to_text(metadata));
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_TRUE(log_.contains(std::string("metadata response: {\"uuid\":\"") + std::string(kUuid) + "\"}"));
  server_.push("POST", std::string(fake_mg::paths::kDevices), Reply::json("{}", 401));
  EXPECT_EQ(run(client.post_metadata(metadata)).error(), ApiError::unauthorized());
  // 201 counts as success, so the call gets as far as parsing, where the empty object fails for
  // want of a uuid.
  server_.push("POST", std::string(fake_mg::paths::kDevices), Reply::json("{}", 201));
  EXPECT_EQ(run(client.post_metadata(metadata)).error().kind(), Kind::Deserialization);

  const data_model::Posture posture = data_model::testing::sample_posture();
  const std::string posture_path = std::string(fake_mg::paths::kPosture) + std::string(kUuid) + "/";
  ASSERT_TRUE(run(client.post_posture(posture)));
  EXPECT_EQ(only_request(posture_path, "POST").body, base::json::to_text(posture));
  // The status and the body's outcome share one log entry with a line break between them, and the
  // body is shown in quoted form inside Ok.
  EXPECT_TRUE(log_.contains("DEBUG manager::clients::marrowgate: posture result: status: 200 OK\nOk(\"{}\")"));
  server_.on("POST", posture_path, Reply::text("oops", 500));
  auto failed = run(client.post_posture(posture));
  ASSERT_FALSE(failed);
  // The user sees the reason phrase of the status and not the body "oops".
  EXPECT_EQ(user_error_text(failed.error()), "Error: Internal Server Error");
}

// A uuid made of path and query characters must stay inside its own segment of the request path.
TEST_F(EndpointTest, TheUuidCannotChangeThePathOfARequest) {
  // The session is stored by hand because the client needs a uuid of its own. The token has an
  // hour left, and the count below confirms that the report is the only request sent.
  store_session(testing::kUid, token_expiring_in(1h), "r");
  ApiClient client = make_client(std::string(testing::kUid), "../../companies/x?y=z");
  (void)run(client.post_posture({}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Each "/" turns into %2F, "?" into %3F and "=" into %3D. Dots are not encoded, but without a
  // bare slash next to them they do not form a parent directory step.
  EXPECT_EQ(requests[0].target, "/api/device_posture/device/..%2F..%2Fcompanies%2Fx%3Fy%3Dz/");
  // The header carries the same uuid unencoded, since percent encoding is applied for the path
  // only.
  EXPECT_EQ(requests[0].header("X-Agent-Uuid"), "../../companies/x?y=z");
}

// The client is made without a session, so a successful answer shows that the call does not depend
// on one.
TEST_F(EndpointTest, DebugReportAddressNeedsNoSessionAndHidesItsSignature) {
  ApiClient client = make_client();
  auto target = run(client.get_debug_report_url());
  ASSERT_TRUE(target) << fmt_api_error_debug(target.error());
  EXPECT_EQ(target->url, server_.upload_url());
  EXPECT_EQ(target->fields.at("x-amz-signature"), "0badc0de");
  only_request(std::string(fake_mg::paths::kDebugReport) + std::string(kUuid) + "/", "GET", /*bearer=*/false);
  EXPECT_TRUE(log_.contains("DEBUG manager::clients::marrowgate: Starting request for presigned S3 url"));
  EXPECT_EQ(lines_with("s3 result: ").size(), 1u);
  // The caller received the signature in the parsed fields above, so this shows that only the
  // logged copy is redacted.
  expect_not_logged("0badc0de");

  // The body has a line break between its members. The expected log line below has none and shows
  // the quotes escaped, so the answer stays on one log line.
  server_.on("GET", std::string(fake_mg::paths::kDebugReport),
             Reply::json("{\"url\":\"https://up\",\n\"fields\":{}}"), fake_mg::Match::Prefix);
  EXPECT_TRUE(run(client.get_debug_report_url()));
  EXPECT_TRUE(log_.contains(R"(s3 result: "{\"url\":\"https://up\",\"fields\":{}}")"));
  // A form field has to be a text, so the number 1 makes the whole answer a Deserialization error.
  server_.on("GET", std::string(fake_mg::paths::kDebugReport), Reply::json(R"({"url":"u","fields":{"k":1}})"),
             fake_mg::Match::Prefix);
  EXPECT_EQ(run(client.get_debug_report_url()).error().kind(), Kind::Deserialization);
}

// Checks the body twice: by its keys, which also fixes their order, and as a whole against the
// serialized request record.
TEST_F(EndpointTest, ConnectPeerSendsTheKeyDeviceAndMetadata) {
  ApiClient client = signed_in_client();
  const data_model::Metadata metadata = data_model::testing::sample_metadata();
  auto config = run(client.connect_peer(std::string(data_model::testing::kDeviceKey), metadata, std::nullopt));
  ASSERT_TRUE(config) << fmt_api_error_debug(config.error());
  EXPECT_EQ(*config, this->config());
  const auto request = only_request(fake_mg::paths::kPeerConnect, "POST");
  // An absent posture leaves its key out altogether and is not sent as null. The second half of
  // the test shows the key appearing once a posture is given.
  EXPECT_EQ(json_keys(request.body), (std::vector<std::string>{"public_key", "device", "metadata"}));
  EXPECT_EQ(json_text(request.body, "device"), kUuid);
  EXPECT_EQ(request.body, base::json::to_text(data_model::PeerConnectRequest{
                              std::string(data_model::testing::kDeviceKey), std::string(kUuid), metadata, std::nullopt}));

  // Without clearing, at(0) would be the first connect request, which has no posture.
  server_.clear_requests();
  ASSERT_TRUE(run(client.connect_peer("k", metadata, data_model::testing::sample_posture())));
  EXPECT_EQ(json_keys(server_.requests().at(0).body),
            (std::vector<std::string>{"public_key", "device", "metadata", "posture"}));
}

// The connect call decides by the shape of the body more than by the status, so the table pairs
// bodies with statuses that would normally point the other way.
TEST_F(EndpointTest, ConnectPeerAnswerForms) {
  ApiClient client = signed_in_client();
  const std::string policy_json =
      R"({"schedule":"1h","disk_encryption_requirements":[],"registry_key_requirements":[],)"
      R"("file_requirements":[],"process_requirements":[]})";
  // The expected side is either a configuration or an error, so one comparison covers both
  // outcomes.
  struct Case {
    Reply reply;
    base::Result<data_model::ConfigResponse, ApiError> expected;
  };
  // The same non_field_errors body gives the same error with 400 and with 200, and a configuration
  // wrapped with "msg" comes back as the bare configuration. Every row has to avoid 401, which is
  // tested separately below.
  const Case cases[] = {
      {Reply::json(R"({"msg":["note"],"config":)" + config_json() + "}"), config()},
      {Reply::json(R"({"non_field_errors":["zone full"]})", 400),
       std::unexpected(ApiError::non_field_error({"zone full"}))},
      {Reply::json(R"({"non_field_errors":["zone full"]})"), std::unexpected(ApiError::non_field_error({"zone full"}))},
      {Reply::json(R"({"device":["unknown"]})", 400), std::unexpected(ApiError::device_error({"unknown"}))},
      {Reply::json(R"({"detail":"Not allowed"})", 403), std::unexpected(ApiError::detail_error("Not allowed"))},
      {Reply::json(R"({"msg":["posture"],"policy":)" + policy_json + "}", 400),
       std::unexpected(ApiError::dpc_policy({"1h", {}, {}, {}, {}}))},
      // Every status but 401 is read: a configuration is one whatever the status.
      {Reply::json(config_json(), 500), config()},
      {Reply::json(R"({"msg":["degraded"],"config":)" + config_json() + "}", 503), config()},
      {Reply::json(config_json(), 404), config()},
  };
  for (const Case& c : cases) {
    server_.push("POST", std::string(fake_mg::paths::kPeerConnect), c.reply);
    // The reply's body is printed on failure because the rows have no names.
    EXPECT_EQ(run(client.connect_peer("k", {}, std::nullopt)), c.expected) << c.reply.body;
  }

  log_.clear();
  // A 401 is answered before the body is looked at: the "detail" text is dropped and no response
  // line is logged, whereas the 403 row above turns the same member into a detail error.
  server_.push("POST", std::string(fake_mg::paths::kPeerConnect), Reply::json(R"({"detail":"x"})", 401));
  EXPECT_EQ(run(client.connect_peer("k", {}, std::nullopt)).error(), ApiError::logged_out());
  EXPECT_TRUE(lines_with("connect response").empty());

  // An empty body is neither a configuration nor a known error. It maps to kind Other, with the
  // unread text quoted in the message and "failed to deserialize" as its cause.
  server_.push("POST", std::string(fake_mg::paths::kPeerConnect), Reply::empty(200));
  auto empty = run(client.connect_peer("k", {}, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Kind::Other);
  EXPECT_EQ(fmt_api_error(empty.error()), "error deserializing: ''");
  EXPECT_EQ(base::Error::from(empty.error()).causes().at(0), "failed to deserialize");
  EXPECT_EQ(lines_with("connect response: ").size(), 1u);
}

TEST_F(EndpointTest, DisconnectPeer) {
  ApiClient client = signed_in_client();
  // The key travels in a JSON body, so "+", "/" and "=" arrive as they are. Compare the teleport
  // look-up, where the key is in the query and has to be encoded.
  ASSERT_TRUE(run(client.disconnect_peer("k+/=")));
  EXPECT_EQ(only_request(fake_mg::paths::kPeerDisconnect, "POST").body, R"({"public_key":"k+/="})");
  EXPECT_TRUE(log_.contains("DEBUG manager::clients::marrowgate: delete peer response: {}"));
  server_.push("POST", std::string(fake_mg::paths::kPeerDisconnect), Reply::json(R"({"detail":"No such peer"})", 404));
  // The service's own words are kept from the error body, even for a 404.
  EXPECT_EQ(run(client.disconnect_peer("k")).error(), ApiError::detail_error("No such peer"));
  EXPECT_TRUE(log_.contains("delete peer response: {\"detail\":\"No such peer\"}"));
}

TEST_F(EndpointTest, TeleportPeer) {
  ApiClient client = signed_in_client();
  const data_model::Metadata metadata = data_model::testing::sample_metadata();
  // The arguments are a run of texts in the order key, zone, reason, code, token, which the
  // compiler cannot tell apart. The checks by key name below catch two of them being swapped.
  auto config = run(client.teleport_peer("key", "zone-2", "on call", "123456", "challenge-token", metadata, std::nullopt));
  ASSERT_TRUE(config) << fmt_api_error_debug(config.error());
  EXPECT_TRUE(config->is_teleported);
  const auto body = only_request(fake_mg::paths::kTeleport, "POST").body;
  // The order of keys in the body is not that of the parameters: token and code come before the
  // reason.
  EXPECT_EQ(json_keys(body),
            (std::vector<std::string>{"public_key", "device", "zone", "token", "code", "reason", "metadata"}));
  EXPECT_EQ(json_text(body, "zone"), "zone-2");
  EXPECT_EQ(json_text(body, "token"), "challenge-token");
  EXPECT_EQ(json_text(body, "code"), "123456");
  EXPECT_EQ(json_text(body, "reason"), "on call");
  expect_not_logged("challenge-token");

  const std::string path(fake_mg::paths::kTeleport);
  server_.push("POST", path, Reply::json("{}", 401));
  // On this endpoint a 401 means that the one-time code was refused and a 403 is an error of its
  // own, while the policy call maps both to unauthorized.
  EXPECT_EQ(run(client.teleport_peer("k", "z", "", "", "", {}, std::nullopt)).error(), ApiError::invalid_mfa());
  server_.push("POST", path, Reply::json("{}", 403));
  EXPECT_EQ(run(client.teleport_peer("k", "z", "", "", "", {}, std::nullopt)).error(), ApiError::forbidden());
  // A success answer with only an id is not filled up with defaults but rejected.
  server_.push("POST", path, Reply::json(R"({"id":1})"));
  EXPECT_EQ(run(client.teleport_peer("k", "z", "", "", "", {}, std::nullopt)).error().kind(), Kind::Deserialization);
}

TEST_F(EndpointTest, ExistingTeleportQueriesTheEncodedKey) {
  ApiClient client = signed_in_client();
  auto config = run(client.get_existing_teleport("ab+c/d="));
  ASSERT_TRUE(config) << fmt_api_error_debug(config.error());
  const auto request = only_request(fake_mg::paths::kTeleport, "GET");
  // A "+" left bare in a query is commonly read as a space, which would change the key, so
  // "ab+c/d=" has to arrive as ab%2Bc%2Fd%3D.
  EXPECT_EQ(request.target, "/api/zones/peers/teleport/?public_key=ab%2Bc%2Fd%3D");
  EXPECT_TRUE(log_.contains("existing teleport response: {\"id\":1"));
  server_.push("GET", std::string(fake_mg::paths::kTeleport), Reply::json("{}", 401));
  // The path is the one used to start a teleport, but no code is sent with a GET, so its 401 is
  // plain unauthorized and not invalid_mfa.
  EXPECT_EQ(run(client.get_existing_teleport("k")).error(), ApiError::unauthorized());
}

// The token has to reach the caller whole while the log shows a replacement, so both sides are
// checked.
TEST_F(EndpointTest, TeleportChallengeIsABodilessPostWhoseTokenIsNotLogged) {
  ApiClient client = signed_in_client();
  server_.on("POST", std::string(fake_mg::paths::kTeleportChallenge),
             Reply::json(R"({"mode":"totp","token":"challenge-secret"})"));
  auto challenge = run(client.request_teleport_challenge());
  ASSERT_TRUE(challenge) << fmt_api_error_debug(challenge.error());
  // The answer has just a mode and a token. The member between them is missing from it and reads
  // as an empty text instead of failing the parse.
  EXPECT_EQ(*challenge, (ipc::MfaChallenge{"totp", "", "challenge-secret"}));
  const auto request = only_request(fake_mg::paths::kTeleportChallenge, "POST");
  EXPECT_EQ(request.body, "");
  EXPECT_TRUE(log_.contains(R"(teleport challenge response: {"mode":"totp","token":"redacted"})"));
  expect_not_logged("challenge-secret");
}

// Lists the calls that need a session and expects the same logged_out error from each. A new
// endpoint that needs a session belongs in this list.
TEST_F(EndpointTest, WithoutASessionNoAuthenticatedRequestIsSent) {
  ApiClient client = make_client();
  const ApiError logged_out = ApiError::logged_out();
  EXPECT_EQ(run(client.get_company()).error(), logged_out);
  EXPECT_EQ(run(client.get_control_policy()).error(), logged_out);
  EXPECT_EQ(run(client.post_metadata({})).error(), logged_out);
  EXPECT_EQ(run(client.post_posture({})).error(), logged_out);
  EXPECT_EQ(run(client.connect_peer("k", {}, std::nullopt)).error(), logged_out);
  EXPECT_EQ(run(client.disconnect_peer("k")).error(), logged_out);
  EXPECT_EQ(run(client.teleport_peer("k", "z", "", "", "", {}, std::nullopt)).error(), logged_out);
  EXPECT_EQ(run(client.get_existing_teleport("k")).error(), logged_out);
  EXPECT_EQ(run(client.request_teleport_challenge()).error(), logged_out);
  EXPECT_EQ(run(client.get_teleport_targets()).error(), logged_out);
  EXPECT_EQ(run(client.get_routing_policies()).error(), logged_out);
  // Counts requests to every path, so it also rules out an attempt to fetch or refresh a token.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace manager::clients::marrowgate
