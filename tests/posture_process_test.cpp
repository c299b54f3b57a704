// A device posture policy pushed over the server channel to the agent over
// fake tunnels, with a tenancy logged in at start-up: the report of the facts
// it asks for reaches the fake service's device posture endpoint at once, with
// the file that exists, the DWORD from the registry stand-in and the running
// processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_harness.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"
#include "support/fake_mg/websocket.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sets up the facts on disk and the canned login replies first, then starts an agent that logs in
// by itself from its TOML. The test waits for a request bearing the session's token and for a
// "promote" message, pushes the policy over the socket, and checks the first posture request
// against the same path and registry constant that the policy named. The token in `access_` ties
// the steps together: the login reply hands it out, and the report must carry it back.
constexpr std::string_view kUser = "alice@example.com";
constexpr std::string_view kPassword = "pw-Tr0ub4dor-3";
// The value the policy names, written as JSON text (each "\" escaped).
constexpr std::string_view kRegistryRequirement = R"(HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Acme\\Enabled)";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step starts.
  std::ofstream(path) << text;
}

class PostureProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(required_file_, "present\n");
    // The outer name is the key and the inner one the value, while the policy joins both into one
    // path. The raw string keeps each "\\" as two characters, which JSON reads as one backslash.
    write_file(platform_dir() / "registry.json",
               R"({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Acme":{"Enabled":{"type":"REG_DWORD","number":1}}})");
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager(
        tests::support::clean_environment()
            .set("SSL_CERT_FILE", server_.ca_file().string())
            .set("MARROWGATE_PIPE_DIR", (harness_.dir() / "pipes").string())
            .set("MARROWGATE_PLATFORM_DIR", platform_dir().string())));
    // Both login replies must be in place before `start_agent`, since the agent logs in without
    // being told to.
    server_.on("POST", std::string(fake_mg::paths::kLoginAgent),
               fake_mg::Reply::json(R"({"token":"lookup-token-5a2e","type":"internal"})"));
    // `json_quote` brings its own quotation marks, so the raw text around the token has none.
    server_.on("POST", std::string(fake_mg::paths::kLoginPassword),
               fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":null,)"
                                    R"("mode":null,"token":{"access":)" + fake_mg::json_quote(access_) +
                                    R"(,"refresh":"refresh-token-9d03"},"last_four_phone_number":null})"));
    const std::string toml = "log_filter = \"Debug\"\n"
                             "api = \"127.0.0.1:" + std::to_string(server_.port()) + "\"\n"
                             "telemetry_enabled = false\n"
                             "single_user = true\n"
                             "login_as = [\"" + std::string(kUser) + "\", \"" + std::string(kPassword) + "\", \"\"]\n";
    ASSERT_NO_FATAL_FAILURE(harness_.install_agent(STARTUP_TEST_AGENT, toml));
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
  }

  std::filesystem::path platform_dir() const { return harness_.dir() / "platform"; }

  // Gives an empty string when there is no start line or the first one does not parse; the caller
  // has to check.
  std::string device_uuid() const {
    const auto lines = harness_.start_lines();
    const auto start = lines.empty() ? std::nullopt : tests::support::parse_start_line(lines.front());
    return start ? start->uuid : std::string();
  }

  // Judges the login by its effect: true once some request has carried the token from the password
  // reply.
  bool logged_in() const {
    const std::string bearer = "Bearer " + access_;
    const auto requests = server_.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& request) { return request.header("Authorization") == bearer; });
  }

  fake_mg::FakeMg server_;
  fake_mg::FakeWebSocket ws_{server_};
  // Expires an hour from now. Members are built in declaration order, so `server_` must come
  // before this.
  const std::string access_ = fake_mg::access_token(server_.account(), fake_mg::unix_now() + 3600);
  // Last, so that the agent ends before the service it talks to.
  tests::support::AgentHarness harness_{"mg-posture", MG_SCM};
  // Declared after `harness_` because its initialiser calls `harness_.dir()`.
  const std::filesystem::path required_file_ = harness_.dir() / "files" / "required.txt";
};

TEST_F(PostureProcessTest, PushedPolicyIsReportedAtOnce) {
  ASSERT_TRUE(tests::support::wait_until([&] { return logged_in(); })) << "no request with the session's token\n" << ::testing::PrintToString(harness_.log_lines());
  ASSERT_TRUE(ws_.wait_for_type("promote", 1));
  const std::string uuid = device_uuid();
  ASSERT_FALSE(uuid.empty());
  const std::string posture_path = std::string(fake_mg::paths::kPosture) + uuid + "/";
  // No report may precede the push, or the one found later would prove nothing about it.
  ASSERT_TRUE(server_.requests_to(posture_path).empty());

  // The registry constant is already escaped and only needs plain quotes; the file path goes
  // through `json_quote`.
  ws_.send(R"({"payload_id":"pp1","type":"posture.policy.changed","data":{"policy":{"schedule":"1m",)"
           R"("disk_encryption_requirements":[],"registry_key_requirements":[")" + std::string(kRegistryRequirement) +
           R"("],"file_requirements":[)" + fake_mg::json_quote(required_file_.string()) +
           R"(],"process_requirements":["any"]},"user_id":)" + fake_mg::json_quote(server_.account().user_id) + "}}");
  // The 30 s limit is shorter than the "1m" schedule, so a report held back until the first
  // scheduled run would come too late.
  ASSERT_TRUE(tests::support::wait_until([&] { return !server_.requests_to(posture_path).empty(); }, 30s))
      << "no posture report at " << posture_path;

  const auto reports = server_.requests_to(posture_path);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer " + access_);
  const std::string& body = reports[0].body;
  // The "]," right after the path shows that the list holds this file alone.
  EXPECT_THAT(body, HasSubstr(R"({"files":[)" + fake_mg::json_quote(required_file_.string()) + "],"));
  // The number 1 is reported as text with 16 hex digits.
  EXPECT_THAT(body, HasSubstr(R"("registry":{")" + std::string(kRegistryRequirement) + R"(":"0x0000000000000001"},)"));
  EXPECT_THAT(body, HasSubstr(R"("full_disk_encryption":false,)"));
  // The pattern must match the whole body, hence the leading ".*". Publisher and hash may be
  // empty, but the first path must start with "/".
  EXPECT_THAT(body, MatchesRegex(R"(.*"processes":\[\{"binary_path":"/[^"]+","publisher":"[^"]*","hash":"[^"]*"\}.*\]\}$)"));
}

}  // namespace
