// The connect and teleport bodies (golden files) and the connect answer's
// six shapes, whose order decides between answers that fit several.
#include "manager/src/data_model/peer_connect.hpp"

#include <gtest/gtest.h>

#include "base/codec/diagnostic.hpp"
#include "base/json/json.hpp"
#include "manager/src/data_model/json_test_support.hpp"
#include "manager/src/data_model/record_fixtures.hpp"

namespace manager::data_model {
namespace {

using testing::ErrorCase;
using testing::golden;

// Builds connect and teleport requests from shared fixtures, compares their written form with
// golden files, and then feeds many answer bodies to the reader to see which shape each becomes.
// The answer tests assemble their bodies from named fragments and reduce the outcome to a shape
// name or an error text, so a table row is just a body and a word. Most rows fit more than one
// shape or narrowly miss one, since the order of trying is what needs protecting. The last tests
// look at the values kept and at errors that come from the JSON reader itself.
PeerConnectRequest connect_request(std::optional<Posture> posture) {
  return PeerConnectRequest{std::string(testing::kDeviceKey), std::string(testing::kDeviceUuid),
                            testing::sample_metadata(), std::move(posture)};
}

// Designated initializers must follow the order in which the struct declares its members. The
// reason contains quotes and a line break so that both the JSON and the diagnostic form have
// something to escape, and the code is a text that the diagnostic test searches for.
PeerTeleportRequest teleport_request(std::optional<Posture> posture) {
  return PeerTeleportRequest{.public_key = std::string(testing::kDeviceKey),
                             .device = std::string(testing::kDeviceUuid),
                             .zone = "z-7",
                             .token = "",
                             .code = "123456",
                             .reason = "Travel to \"Lisbon\"\n",
                             .metadata = testing::sample_metadata(),
                             .posture = std::move(posture)};
}

// Each request is written with and without a posture, since that key is the only optional one at
// the top level.
TEST(PeerRequests, BodiesMatchTheGoldenFiles) {
  struct Case {
    std::string written;
    std::string_view file;
  };
  const Case cases[] = {
      {base::json::to_text(connect_request(std::nullopt)), "peer_connect_request.json"},
      {base::json::to_text(connect_request(testing::sample_posture())), "peer_connect_request_posture.json"},
      {base::json::to_text(teleport_request(std::nullopt)), "peer_teleport_request.json"},
      {base::json::to_text(teleport_request(testing::sample_posture())), "peer_teleport_request_posture.json"},
  };
  for (const auto& c : cases) {
    const std::string expected = golden(c.file);
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(c.written, expected) << c.file;
  }
  // Without a posture there is no "posture" key at all, not a null.
  const std::string bare = base::json::to_text(connect_request(std::nullopt));
  // Searches the whole body, so the word may not appear in the metadata either.
  EXPECT_EQ(bare.find("posture"), std::string::npos);
  EXPECT_TRUE(bare.starts_with(R"({"public_key":")"));
}

// The secrets must be replaced while the rest stays readable. Looking for the replaced form alone
// would not show that the values are missing elsewhere, so they are searched for separately.
TEST(PeerRequests, TeleportDiagnosticFormHidesTheChallenge) {
  PeerTeleportRequest request = teleport_request(std::nullopt);
  request.token = "challenge-token";
  const std::string form = base::codec::diagnostic(request);
  // Matches three neighbouring fields as one run, which also fixes their order. The reason is no
  // secret and appears in full, escaped.
  EXPECT_NE(form.find("token: redacted, code: redacted, reason: \"Travel to \\\"Lisbon\\\"\\n\""), std::string::npos)
      << form;
  EXPECT_EQ(form.find("challenge-token"), std::string::npos);
  EXPECT_EQ(form.find("123456"), std::string::npos);
}

// Members without the surrounding braces, so that object() can place them at the top level or
// inside "config". The mtu and the quarantine flag are sent as texts, "1420" and "False", and are
// read into a number and a bool.
constexpr std::string_view kConfigMembers =
    R"("id":42,"interface":{"address":"100.64.0.7","dns":["100.64.0.1"],"mtu":"1420","dns_suffix":"corp.acme.test"},)"
    R"("peer":{"public_key":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","endpoint":"203.0.113.5:51820","allowed_ips":["10.0.0.0/8"]},)"
    R"("public_probe":"https://probe.acme.test/","private_probe":"10.0.0.1","is_quarantined":"False")";
constexpr std::string_view kPolicy =
    R"({"schedule":"1h","disk_encryption_requirements":[],"registry_key_requirements":[],"file_requirements":[],"process_requirements":["x"]})";
// Lacks only `process_requirements`, which is enough to make the policy, and with it PostureError,
// fail to read.
constexpr std::string_view kPolicyWithoutProcesses =
    R"({"schedule":"1h","disk_encryption_requirements":[],"registry_key_requirements":[],"file_requirements":[]})";

// "{" + the parts joined by "," + "}"; a part "C" stands for the nine
// configuration keys at the top level, "config:C" for them as `config`.
std::string object(std::initializer_list<std::string_view> parts) {
  std::string text = "{";
  for (std::string_view part : parts) {
    // A length above 1 means that something already follows the opening brace. Two parts thus get
    // one comma between them, and an empty list gives "{}".
    if (text.size() > 1) text += ",";
    if (part == "C") {
      text += kConfigMembers;
    } else if (part == "config:C") {
      text += R"("config":{)" + std::string(kConfigMembers) + "}";
    } else {
      text += part;
    }
  }
  return text + "}";
}

constexpr std::string_view kNoShape = "data did not match any variant of untagged enum PeerPostResponse";
// Indexed by the variant's index(), so the names must stand in the order of PeerPostResponse;
// reordering one without the other would mislabel the shapes.
const std::array<std::string_view, 6> kShapeNames{"ErrorMsg",    "DetailError",  "NonFieldError",
                                                  "DeviceError", "PostureError", "ConfigResponse"};

// The shape an answer reads as, or the error's message.
std::string shape_of(std::string_view body) {
  auto answer = deserialize_peer_post_response(body);
  if (!answer) return answer.error().message();
  return std::string(kShapeNames[answer->index()]);
}

// A shape that does not fit hands the answer on: with "detail":null beside a list `msg` and a
// policy, DetailError fails on the null and PostureError is reached. Arrays are tried by position,
// so [["a"]] fits both NonFieldError and DeviceError and goes to the earlier one, while ["d","e"]
// has one element too many for DetailError.
TEST(PeerPostResponse, TheFirstShapeThatReadsWins) {
  const std::string policy = R"("policy":)" + std::string(kPolicy);
  struct Case {
    std::string body;
    std::string_view shape;
  };
  const Case cases[] = {
      {object({"C"}), "ConfigResponse"},
      {object({R"("msg":["m"])", "config:C"}), "ErrorMsg"},
      // ErrorMsg comes first whatever else the answer holds.
      {object({R"("detail":"d")", R"("non_field_errors":[])", R"("device":[])", policy, "C", R"("msg":[])", "config:C"}),
       "ErrorMsg"},
      // A configuration that also holds a refusal is the refusal.
      {object({"C", R"("detail":"d")", R"("non_field_errors":["n"])"}), "DetailError"},
      {object({"C", R"("non_field_errors":["n"])", R"("device":["v"])"}), "NonFieldError"},
      {object({"C", R"("device":["v"])", R"("msg":["m"])", policy}), "DeviceError"},
      {object({R"("msg":["m"])", policy, R"("detail":null)"}), "PostureError"},
      // `msg` as a single text fits neither shape that carries it.
      {object({R"("msg":"m")", "config:C", "C"}), "ConfigResponse"},
      {object({R"("msg":"m")", "config:C"}), kNoShape},
      {object({R"("msg":"m")", policy}), kNoShape},
      {object({R"("msg":["m"])", R"("policy":)" + std::string(kPolicyWithoutProcesses)}), kNoShape},
      {object({R"("detail":["d"])"}), kNoShape},
      {object({R"("detail":null)"}), kNoShape},
      {object({R"("detail":5)"}), kNoShape},
      {object({R"("non_field_errors":[])"}), "NonFieldError"},
      {R"({"d\u0065tail":"escaped key"})", "DetailError"},
      // A nested record that fails passes the answer on.
      {object({R"("msg":["m"])", R"("config":{"id":1})", R"("device":["v"])"}), "DeviceError"},
      // Array forms: the same array shape reads as the earlier record.
      {R"(["d"])", "DetailError"},
      {R"([["a"]])", "NonFieldError"},
      {"[[\"m\"],{" + std::string(kConfigMembers) + "}]", "ErrorMsg"},
      {R"(["d","e"])", kNoShape},
      {"{}", kNoShape},
      {"[]", kNoShape},
      {"null", kNoShape},
      {R"("text")", kNoShape},
      {"5", kNoShape},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_of(c.body), c.shape) << c.body;
}

TEST(PeerPostResponse, ConfigurationFaultsMatchNoShape) {
  const std::string config = object({"C"});
  // Returns a changed copy; the lambda's deduced return type is a value, so the reference from
  // replace() does not dangle. Only the first occurrence is changed, and a fragment that is not
  // found makes replace() throw instead of leaving the body as it was.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = config;
    return text.replace(text.find(from), from.size(), to);
  };
  // One fault per body: a missing mtu, an id that is negative, fractional, in exponent form or
  // given twice, and a null flag. 4e1 equals 40 but is still refused, because the id must be
  // written as an integer. ConfigResponse is the last shape, so its failure leaves none.
  for (const std::string& body :
       {replaced(R"("mtu":"1420",)", ""), replaced(R"("id":42)", R"("id":-42)"), replaced(R"("id":42)", R"("id":4.2)"),
        replaced(R"("id":42)", R"("id":4e1)"), replaced(R"("id":42)", R"("id":42,"id":42)"),
        replaced(R"("is_quarantined":"False")", R"("is_quarantined":null)")}) {
    EXPECT_EQ(shape_of(body), kNoShape) << body;
  }
  // The unknown key goes inside "interface", which shows that nested records skip unknown keys as
  // well.
  auto answer = deserialize_peer_post_response(replaced(R"("dns_suffix")", R"("x":1,"dns_suffix")"));
  ASSERT_TRUE(answer);
  const auto* read = std::get_if<ConfigResponse>(&*answer);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->interface.mtu, 1420u);
  EXPECT_FALSE(read->is_quarantined);
  // Neither `is_teleported` nor `zone_id` is in the body; they may be missing and then read as
  // false and empty.
  EXPECT_FALSE(read->is_teleported);
  EXPECT_FALSE(read->zone_id);
}

TEST(PeerPostResponse, KeepsWhatTheShapeCarries) {
  // Two messages with different texts show that the list keeps its length and order.
  auto posture = deserialize_peer_post_response(object({R"("msg":["m1","m2"])", R"("policy":)" + std::string(kPolicy)}));
  ASSERT_TRUE(posture);
  const auto& refused = std::get<PostureError>(*posture);
  EXPECT_EQ(refused.msg, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(refused.policy.process_requirements, std::vector<std::string>{"x"});

  auto detail = deserialize_peer_post_response(R"({"detail":"Zone is full"})");
  ASSERT_TRUE(detail);
  EXPECT_EQ(std::get<DetailError>(*detail), DetailError{"Zone is full"});

  // Failed answers are also read as one of these shapes alone.
  EXPECT_EQ(base::json::from_text<DetailError>(R"({"detail":"Not found.","code":404})"), DetailError{"Not found."});
  auto alone = base::json::from_text<PostureError>(R"({"msg":[],"policy":["",[],[],[],[]]})");
  ASSERT_TRUE(alone);
  // The policy was given as an array, an empty schedule followed by four empty lists, and equals a
  // default-made one.
  EXPECT_EQ(alone->policy, DevicePosturePolicy{});
  auto malformed = base::json::from_text<PostureError>(R"({"msg":"m","policy":null})");
  ASSERT_FALSE(malformed);
  // Read alone, a shape reports its own fault with a position: in {"msg":"m" the text ends at
  // column 10. Through the combined reader the same body would only yield the general "did not
  // match" error.
  EXPECT_EQ(malformed.error().message(), "invalid type: string \"m\", expected a sequence at line 1 column 10");
}

// Shows the order of checks: first the syntax of the value, then the shapes, and last what follows
// the value. "{} x" therefore fails for its shape, while a readable answer followed by x is
// refused at column 16, where the x stands. Blanks and line breaks after the value are accepted.
TEST(PeerPostResponse, SyntaxAndTrailingErrorsComeFromTheReader) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html><body>502 Bad Gateway</body></html>", "expected value at line 1 column 1"},
      {R"({"detail":"d")", "EOF while parsing an object at line 1 column 13"},
      // No shape reads before the rest of the body is looked at.
      {"{} x", kNoShape},
      {R"({"detail":"d"} x)", "trailing characters at line 1 column 16"},
      {"{\"detail\":\"d\"}\n \t\r\n", "DetailError"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_of(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace manager::data_model
