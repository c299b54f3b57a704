// Tray requests of the running agent against the fake management service:
// a tray of a test account signs in, connects, pauses, changes settings and
// teleports, and the test checks what reached the service, what came back
// on the pipe and what the agent logged. These tests need root to connect
// as another account; without it they skip.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/codec/base64.hpp"
#include "ipc/frame.hpp"
#include "support/agent_harness.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/local_time.hpp"
#include "tray_client.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using mg_tray::TrayClient;

// The child process behind connect_as takes these ids before it connects, so trays from tray()
// belong to another account than mg_tray(), which runs as root. A login made through one is not a
// login for the other.
constexpr uid_t kTrayUid = 65534;
constexpr gid_t kTrayGid = 65534;

// The S256 transform of PKCE: hash the verifier, then encode the raw digest as URL-safe base64
// without padding. The 32 digest bytes are 256 bits, which at 6 bits a character take 43
// characters; that is the length the Azure test expects of the challenge.
std::string s256(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base::codec::base64_encode(std::span<const std::uint8_t>(digest), base::codec::kBase64UrlSafeNoPad);
}

// The value of `key` in a form body or query ("" when absent).
std::string form_value(std::string_view body, std::string_view key) {
  // The "=" belongs to the needle, so a search for "code" matches "code=ab" but not
  // "code_verifier=cd". The value comes back as it was sent, with no percent-decoding.
  const std::string needle = std::string(key) + "=";
  for (std::size_t at = 0; at < body.size();) {
    // find returns npos for the last pair, and min clamps that to the end of the body. For
    // "a=1&b=2" (7 characters) the first pass has end 3 and moves to 4, the second has end 7 and
    // moves to 8, which ends the loop. Given a whole URL, the text before the first '&' is one
    // pair, scheme and path included, so the first query parameter cannot be found by its key,
    // while later ones such as code_challenge can.
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string_view pair = body.substr(at, end - at);
    if (pair.starts_with(needle)) return std::string(pair.substr(needle.size()));
    at = end + 1;
  }
  return {};
}

// Each test gets a fake service and an agent harness of its own. SetUp starts only the manager;
// the test then scripts the replies the agent needs from the start, calls start_agent, and speaks
// to the agent through tray() or mg_tray(). Replies that matter only to a later step may be pushed
// while the agent runs.
class TrayRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so nothing
    // below runs without a manager.
    if (::geteuid() != 0) GTEST_SKIP() << "trays of a test account need root (fork, then setuid)";
    // The test account needs search permission on this folder to reach the socket below it.
    ASSERT_EQ(::chmod(harness_.dir().c_str(), 0755), 0);
    // The certificate file, the identity address and, later, the API port all come from server_,
    // so the agent's requests end at the fake. The wrapper is needed because a fatal failure
    // inside a helper returns only from that helper; without it the caller would go on with no
    // manager.
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager(tests::support::clean_environment()
                                                       .set("MARROWGATE_PIPE_DIR", (harness_.dir() / "pipes").string())
                                                       .set("SSL_CERT_FILE", server_.ca_file().string())
                                                       .set("MG_TEST_IDENTITY_URL", server_.identity_url())
                                                       .set("MG_TEST_LOG_TRACE", "1")));
  }

  // `extra` is appended to the configuration as it stands, so it must be whole lines, each with
  // its own newline, as the allow-list test passes them. The port is known only once server_
  // exists, which is why the text is built here.
  void start_agent(const std::string& extra = "") {
    ASSERT_NO_FATAL_FAILURE(harness_.install_agent(
        TRAY_TEST_AGENT, "log_filter = \"Debug\"\nazure_client_id = \"cid\"\napi = \"127.0.0.1:" +
                             std::to_string(server_.port()) + "\"\n" + extra));
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
  }

  // A tray of the test account that has had its greeting.
  std::optional<TrayClient> tray() {
    std::optional<TrayClient> client;
    // Connecting is retried until the agent listens. The result of the wait can be dropped because
    // `client` is set exactly when a connection succeeded.
    tests::support::wait_until([&] {
      auto connected = TrayClient::connect_as(harness_.dir() / "pipes" / "com.zelkorin.mg", kTrayUid, kTrayGid);
      if (connected) client.emplace(std::move(*connected));
      return client.has_value();
    });
    if (!client) {
      ADD_FAILURE() << "no tray connection";
      return std::nullopt;
    }
    // The greeting is taken off the connection here. Left in place, it would be the first State a
    // later ask or next sees and could pass for the answer to a request.
    auto first = client->receive(10s);
    if (!first || !std::holds_alternative<ipc::msg::State>(first->msg)) {
      ADD_FAILURE() << "no greeting";
      return std::nullopt;
    }
    return client;
  }

  // Sends `request` with `id` and waits for the first `T` that `wanted`
  // accepts (any when unset).
  template <class T>
  std::optional<T> ask(TrayClient& client, ipc::Message request, std::uint32_t id,
                       std::function<bool(const ipc::MessageWrapper&)> wanted = {}) {
    // A failed send records no failure of its own; the caller has to assert on the empty optional.
    if (!client.send({std::move(request), id})) return std::nullopt;
    return next<T>(client, std::move(wanted));
  }
  // The type is tested before `wanted` runs, so a predicate may call std::get<T> on the message
  // without checking it first. Messages that arrive before the match are not returned, which lets
  // a test look past updates it did not ask for.
  template <class T>
  std::optional<T> next(TrayClient& client, std::function<bool(const ipc::MessageWrapper&)> wanted = {}) {
    auto got = client.receive_until(
        [&](const ipc::MessageWrapper& w) { return std::holds_alternative<T>(w.msg) && (!wanted || wanted(w)); },
        15s);
    if (!got) {
      ADD_FAILURE() << "no answer: " << got.error().message();
      return std::nullopt;
    }
    // The predicate accepted only a message holding T, so this get cannot throw. The message is
    // moved out because `got` ends here.
    return std::get<T>(std::move(got->msg));
  }
  // For answers that carry the id of their request. A State does not: the agent sends it under an
  // odd id even when a tray asked for it, so waits for a State must go by content or order. The id
  // is captured by value since the function outlives this call.
  static std::function<bool(const ipc::MessageWrapper&)> with_id(std::uint32_t id) {
    return [id](const ipc::MessageWrapper& w) { return w.id == id; };
  }

  // Looks the user up and signs in with `password`.
  std::optional<ipc::LoginResult> password_login(TrayClient& client, const std::string& user,
                                                 const std::string& password) {
    // Uses up ids 2 and 4, so callers number their own requests from 6. The lookup has to come
    // first: the login that follows sends the service a token which the tray itself never
    // supplies.
    auto type = ask<ipc::msg::UserType>(client, ipc::msg::QueryUserType{user}, 2, with_id(2));
    if (!type) return std::nullopt;
    // Two kinds of failure are kept apart: an empty `type` means that no answer came, while an
    // error inside `value` is the agent's answer that the lookup failed. The second prints the
    // related log lines for diagnosis and still goes on to the login.
    if (!type->value) {
      ADD_FAILURE() << "lookup failed: " << type->value.error();
      for (const auto& line : harness_.log_lines()) {
        if (line.find("curl") != std::string::npos || line.find("querying") != std::string::npos) std::cerr << line;
      }
    }
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can be used only in
    // functions that return void.
    EXPECT_EQ(type->value, ipc::UserTypeResult(ipc::login_flow::Internal{}));
    auto result = ask<ipc::msg::LoginResult>(client, ipc::msg::Login{user, base::Secret(password)}, 4, with_id(4));
    if (!result) return std::nullopt;
    return result->value;
  }

  // Polls, since a line may reach the log after the answer has reached the tray. With DUMP_LOG set
  // in the environment, a search that fails prints the log, each line cut to 300 characters.
  bool log_has(const std::string& text) const {
    const bool found = tests::support::wait_until([&] {
      for (const auto& line : harness_.log_lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
    if (!found && std::getenv("DUMP_LOG")) {
      for (const auto& line : harness_.log_lines()) std::cerr << line.substr(0, 300) << "\n";
    }
    return found;
  }
  // Reads the log once and does not wait, so it speaks only for the lines written so far. Call it
  // after an answer or a log_has that shows the step in question is over.
  bool log_never_has(const std::string& text) const {
    for (const auto& line : harness_.log_lines()) {
      if (line.find(text) != std::string::npos) {
        ADD_FAILURE() << "logged: " << line;
        return false;
      }
    }
    return true;
  }

  // mg-tray run as root (an account of its own at the agent) against the
  // agent's pipe.
  tests::support::Outcome mg_tray(std::vector<std::string> args,
                                  const tests::support::Environment& environment =
                                      tests::support::clean_environment()) const {
    // The socket option goes in front, so callers pass just the command and its arguments. `args`
    // is a copy, which leaves the caller's list as it was.
    args.insert(args.begin(), {"--socket", (harness_.dir() / "pipes" / "com.zelkorin.mg").string()});
    return tests::support::run(MG_TRAY, args, environment);
  }

  // Signs root's account in with mg-tray and waits until the agent shows
  // the control policy and a tunnel wanted up (the sign-in asks for it).
  void sign_in_with_mg_tray() {
    // Unlike tray(), the login below is run once and not retried, so the socket has to exist
    // before it.
    ASSERT_TRUE(tests::support::wait_until(
        [&] { return std::filesystem::exists(harness_.dir() / "pipes" / "com.zelkorin.mg"); }));
    const auto login = mg_tray({"login", "alice@example.com"},
                               tests::support::clean_environment().set("MG_TRAY_PASSWORD", "pw"));
    ASSERT_EQ(login.exit_code, 0) << login.err;
    std::string state;
    // Both conditions must hold in the same output. The second is also true of empty output, so it
    // is the required policy text that keeps a failed `state` command from counting as ready.
    const bool ready = tests::support::wait_until([&] {
      state = mg_tray({"state"}).out;
      return state.find("policy: Some(") != std::string::npos &&
             state.find("connection: Disconnected") == std::string::npos;
    });
    ASSERT_TRUE(ready) << state;
  }

  // Declared before harness_, so it is built first and destroyed last: the service is there for as
  // long as the harness is.
  fake_mg::FakeMg server_;
  tests::support::AgentHarness harness_{"mg-trayreq", MG_SCM};
};

TEST_F(TrayRequestsTest, APasswordLoginSignsTheAccountInAndNeverLogsThePassword) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto client = tray();
  ASSERT_TRUE(client);
  auto result = password_login(*client, "alice@example.com", "Sw0rdfish-pw");
  ASSERT_TRUE(result);
  // Success is the default result, with neither an error nor a challenge set.
  EXPECT_EQ(*result, ipc::LoginResult{});
  auto lookups = server_.requests_to("/api/login/agent/");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].body, R"({"email":"alice@example.com"})");
  EXPECT_TRUE(lookups[0].header("X-Agent-Uuid").has_value());
  auto logins = server_.requests_to("/api/login/pw/");
  ASSERT_EQ(logins.size(), 1u);
  // The whole body is compared, so an extra or renamed field fails too. The tray sent only the
  // user and the password; the agent added the token.
  EXPECT_EQ(logins[0].body, R"({"password":"Sw0rdfish-pw","token":"login-token"})");
  // The LoginResult answers the request, while the change of identity arrives as a separate State,
  // so the test waits for one that shows the account logged in.
  auto state = next<ipc::msg::State>(*client, [](const ipc::MessageWrapper& w) {
    return std::get<ipc::msg::State>(w.msg).value->identity.logged_in;
  });
  EXPECT_TRUE(state);
  EXPECT_TRUE(log_has("Login alice@example.com via Internal succeeded"));
  // The log is at its most verbose: the pipe's reader shows each request.
  EXPECT_TRUE(log_has("TRACE ipc: read("));
  // Only the start of the password is searched for, so a cut-off copy in the log would be found as
  // well. The wait for the TRACE line above shows that request tracing was really on; without it,
  // this check could pass on a quiet log.
  EXPECT_TRUE(log_never_has("Sw0rdfish"));
}

TEST_F(TrayRequestsTest, AOneTimeCodeFinishesALoginThatAsksForIt) {
  // `on` sets the standing reply of a path. This one turns the password step into a request for a
  // second factor, so no user is signed in yet.
  server_.on("POST", "/api/login/pw/",
             fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":true,"user":null,)"
                                  R"("mode":"sms","token":"mfa-access-tok","last_four_phone_number":"9876"})"));
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto client = tray();
  ASSERT_TRUE(client);
  auto result = password_login(*client, "alice@example.com", "pw");
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->challenge);
  EXPECT_EQ(result->challenge->mode, "sms");
  EXPECT_EQ(result->challenge->last_four_phone_number, "9876");
  EXPECT_EQ(result->challenge->token.expose(), "");

  // A pushed reply is used up by one request: the first code gets this 401, the second gets the
  // fake's usual answer. The pending login must therefore survive a wrong code, or the second
  // attempt would fail.
  server_.push("POST", "/api/login/mfa/", fake_mg::Reply::json(R"({"detail":"bad code"})", 401));
  auto wrong = ask<ipc::msg::LoginResult>(*client, ipc::msg::VerifyMfa{base::Secret(std::string("111111"))}, 6,
                                          with_id(6));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->value.error, "Wrong code. Try again.");
  auto right = ask<ipc::msg::LoginResult>(*client, ipc::msg::VerifyMfa{base::Secret(std::string("222222"))}, 8,
                                          with_id(8));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->value, ipc::LoginResult{});
  auto codes = server_.requests_to("/api/login/mfa/");
  ASSERT_EQ(codes.size(), 2u);
  // The tray sent nothing but the code. The token is the one from the service's reply to the
  // password, which the agent kept between the two steps.
  EXPECT_EQ(codes[1].body, R"({"code":"222222","token":"mfa-access-tok"})");
  EXPECT_TRUE(next<ipc::msg::State>(*client, [](const ipc::MessageWrapper& w) {
    return std::get<ipc::msg::State>(w.msg).value->identity.logged_in;
  }));
  EXPECT_TRUE(log_never_has("222222"));
  EXPECT_TRUE(log_never_has("mfa-access-tok"));
}

TEST_F(TrayRequestsTest, TwoTraysOfAnAccountShareItsLoginAndTheAllowListRefusesOthers) {
  ASSERT_NO_FATAL_FAILURE(start_agent("allowed_users = [\"alice@example.com\"]\n"));
  auto a = tray();
  auto b = tray();
  ASSERT_TRUE(a && b);
  auto type = ask<ipc::msg::UserType>(*a, ipc::msg::QueryUserType{"alice@example.com"}, 2, with_id(2));
  ASSERT_TRUE(type);
  // The refusal has to come from the agent's own list, so "bob" needs no lookup and no scripted
  // reply.
  auto refused = ask<ipc::msg::LoginResult>(*b, ipc::msg::Login{"bob", base::Secret(std::string("pw"))}, 4, with_id(4));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value.error, "User not included in allowlist");
  EXPECT_TRUE(log_has(" INFO manager::adapters::client_interface::message_handler: bob attempted login via Internal "
                      "but was not in the allowlist"));
  // The refusal has already been received, so a password request made on its way would be recorded
  // by now.
  EXPECT_TRUE(server_.requests_to("/api/login/pw/").empty());

  // Tray B logs in with the lookup tray A made.
  auto accepted =
      ask<ipc::msg::LoginResult>(*b, ipc::msg::Login{"alice@example.com", base::Secret(std::string("pw"))}, 6, with_id(6));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->value, ipc::LoginResult{});
  auto logins = server_.requests_to("/api/login/pw/");
  // The single request is alice's; bob's attempt added none.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(R"("token":"login-token")"));
}

TEST_F(TrayRequestsTest, AnAzureLoginExchangesTheCodeWithTheVerifierOfItsChallenge) {
  server_.on("POST", "/api/login/agent/", fake_mg::Reply::json(R"({"token":"t","type":"azure"})"));
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto client = tray();
  ASSERT_TRUE(client);
  auto type = ask<ipc::msg::UserType>(*client, ipc::msg::QueryUserType{"alice@example.com"}, 2, with_id(2));
  ASSERT_TRUE(type && type->value);
  // `external` points into `type`, so `type` must stay alive and unchanged while the redirect is
  // being read.
  const auto* external = std::get_if<ipc::login_flow::External>(&*type->value);
  ASSERT_TRUE(external);
  EXPECT_THAT(external->redirect, ::testing::StartsWith(server_.identity_url() + "/authorize?client_id=cid&"));
  const std::string challenge = form_value(external->redirect, "code_challenge");
  EXPECT_EQ(challenge.size(), 43u);

  auto result = ask<ipc::msg::LoginResult>(*client, ipc::msg::OAuthLogin{base::Secret(std::string("browser-code"))},
                                           4, with_id(4));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value, ipc::LoginResult{});
  auto exchanges = server_.requests_to("/common/oauth2/v2.0/token");
  ASSERT_EQ(exchanges.size(), 1u);
  // The verifier shows up only here, in the exchange. Hashing it must give the challenge from the
  // redirect, which proves that the agent kept the pair together between the lookup and the login.
  const std::string verifier = form_value(exchanges[0].body, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(s256(verifier), challenge);
  EXPECT_EQ(form_value(exchanges[0].body, "code"), "browser-code");
  // Two requests follow the browser's code: the exchange at the identity service, then a single
  // login at the management service.
  EXPECT_EQ(server_.requests_to("/api/login/ad/").size(), 1u);
  EXPECT_TRUE(log_never_has("browser-code"));
  EXPECT_TRUE(log_never_has(verifier));
}

TEST_F(TrayRequestsTest, DisconnectUnderTheControlPolicy) {
  server_.on("GET", "/api/devices/policy/me/",
             fake_mg::Reply::json(R"({"wifi_protection":"enforce_true","launch_on_login":"default_true",)"
                                  R"("disconnect_on_quit":"default_false","allow_logout":true,)"
                                  R"("allow_disconnect":"Pause","device_exemptions":[]})"));
  // The tunnel's interface address as the agent takes it: an address alone.
  server_.on("POST", "/api/zones/peers/connect/",
             fake_mg::Reply::json(R"({"id":1,"interface":{"address":"10.64.0.2","dns":["10.64.0.1"],"mtu":1420,)"
                                  R"("dns_suffix":"corp.example","public_key":null},)"
                                  R"("peer":{"public_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
                                  R"("endpoint":"127.0.0.1:51820","allowed_ips":["10.64.0.0/16"]},)"
                                  R"("public_probe":"127.0.0.1","private_probe":"10.64.0.1","is_quarantined":false,)"
                                  R"("is_teleported":false,"zone_id":"zone-1","zone_name":"Main"})"));
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto client = tray();
  ASSERT_TRUE(client);
  ASSERT_TRUE(password_login(*client, "alice@example.com", "pw"));
  // The policy arrives after the login. Waiting for it makes sure that the Disconnect below is
  // judged under "Pause".
  ASSERT_TRUE(next<ipc::msg::State>(*client, [](const ipc::MessageWrapper& w) {
    return std::get<ipc::msg::State>(w.msg).value->settings.policy.has_value();
  }));
  auto connecting = ask<ipc::msg::Connection>(*client, ipc::msg::Connect{}, 10);
  ASSERT_TRUE(connecting);
  EXPECT_NE(connecting->value->state, ipc::ConnectionState::Disconnected);
  // The login itself asked for the tunnel, so it may be up already.
  if (connecting->value->state != ipc::ConnectionState::Connected) {
    EXPECT_TRUE(next<ipc::msg::Connection>(*client, [](const ipc::MessageWrapper& w) {
      return std::get<ipc::msg::Connection>(w.msg).value->state == ipc::ConnectionState::Connected;
    }));
  }
  // Taken before the request, so the agent's delay can only lengthen the measured pause. The
  // bounds fit a pause of 30 seconds with clocks cut to whole seconds: asked at 100.9 is stored as
  // 100, and a deadline set at 101.1 falls at 131.1, which is 31 ahead.
  const std::time_t asked = std::time(nullptr);
  // Connection messages without a deadline are passed over, so a report from before the pause is
  // not taken for the answer, and the optional can be dereferenced below.
  auto paused = ask<ipc::msg::Connection>(*client, ipc::msg::Disconnect{}, 12, [](const ipc::MessageWrapper& w) {
    return std::get<ipc::msg::Connection>(w.msg).value->reconnect_deadline.has_value();
  });
  ASSERT_TRUE(paused);
  const auto ahead = tests::support::seconds_until(*paused->value->reconnect_deadline, asked);
  EXPECT_GE(ahead, 29);
  EXPECT_LE(ahead, 32);
  EXPECT_TRUE(log_has("Tunnel paused for "));
}

TEST_F(TrayRequestsTest, ATrayCannotLiftAnEnforcedSetting) {
  server_.on("GET", "/api/devices/policy/me/",
             fake_mg::Reply::json(R"({"wifi_protection":"enforce_true","launch_on_login":"default_true",)"
                                  R"("disconnect_on_quit":"default_false","allow_logout":true,)"
                                  R"("allow_disconnect":"Never","device_exemptions":[]})"));
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto client = tray();
  ASSERT_TRUE(client);
  ASSERT_TRUE(password_login(*client, "alice@example.com", "pw"));
  // Both parts are needed: a State from before the policy came would give the test nothing
  // enforced to lift.
  auto enforced = next<ipc::msg::State>(*client, [](const ipc::MessageWrapper& w) {
    const auto& settings = std::get<ipc::msg::State>(w.msg).value->settings;
    return settings.policy && settings.wifi_protection;
  });
  ASSERT_TRUE(enforced);
  // Starts from the settings the agent reported and changes one field, so wifi_protection is the
  // only thing the request tries to alter.
  ipc::Settings lifted = enforced->value->settings;
  lifted.wifi_protection = false;
  auto after = ask<ipc::msg::State>(*client, ipc::msg::Settings{lifted}, 20);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->value->settings.wifi_protection);
  EXPECT_EQ(after->value->settings.policy, enforced->value->settings.policy);

  // Never: the disconnect is refused and the tray told the unchanged state.
  auto kept = ask<ipc::msg::Connection>(*client, ipc::msg::Disconnect{}, 22);
  ASSERT_TRUE(kept);
  // Either state would mean that the disconnect had been carried out or begun, so both are ruled
  // out.
  EXPECT_NE(kept->value->state, ipc::ConnectionState::Disconnected);
  EXPECT_NE(kept->value->state, ipc::ConnectionState::Disconnecting);
  EXPECT_TRUE(log_has("Denied client's request for disconnect"));
}

TEST_F(TrayRequestsTest, TeleportTargetsAChallengeAndTheMove) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto client = tray();
  ASSERT_TRUE(client);
  ASSERT_TRUE(password_login(*client, "alice@example.com", "pw"));
  // One 502, then the usual reply. The tray asks once, yet two requests are counted below: the
  // agent itself tried again, and the tray sees only the list.
  server_.push("GET", "/api/zones/peers/teleport/targets/", fake_mg::Reply::text("busy", 502));
  auto targets = ask<ipc::msg::TeleportTargets>(*client, ipc::msg::QueryTeleportTargets{}, 30);
  ASSERT_TRUE(targets);
  EXPECT_FALSE(targets->value.empty());
  EXPECT_EQ(server_.requests_to("/api/zones/peers/teleport/targets/").size(), 2u);

  auto challenge = ask<ipc::msg::TeleportChallenge>(*client, ipc::msg::RequestTeleportChallenge{}, 32);
  ASSERT_TRUE(challenge && challenge->value);
  // The challenge's token goes back unchanged with the code. It is copied out of its wrapper
  // because it is used twice, in the request and in the search of the log.
  const std::string token = challenge->value->token.expose();
  auto result = ask<ipc::msg::TeleportResult>(
      *client,
      ipc::msg::PeerTeleport{.zone_id = targets->value.front().id,
                             .reason = "lab",
                             .code = base::Secret(std::string("735911")),
                             .token = base::Secret(token)},
      34);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->value);
  EXPECT_TRUE(log_has("Teleport request " + targets->value.front().id + ": Ok(())"));
  auto sent = server_.requests_to("/api/zones/peers/teleport/");
  ASSERT_FALSE(sent.empty());
  EXPECT_THAT(sent.back().body, HasSubstr("735911"));
  EXPECT_TRUE(log_never_has("735911"));
  // An empty text is found in every line, so searching for an empty token would fail at the first
  // one.
  if (!token.empty()) EXPECT_TRUE(log_never_has(token));
}

TEST_F(TrayRequestsTest, MgTrayReadsThePasswordFromTheEnvironmentNeverTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::string socket = (harness_.dir() / "pipes" / "com.zelkorin.mg").string();
  ASSERT_TRUE(tests::support::wait_until([&] { return std::filesystem::exists(socket); }));
  const auto without = tests::support::run(MG_TRAY, {"--socket", socket, "login", "alice@example.com"},
                                           tests::support::clean_environment());
  // Exit code 2 marks a command that lacked its password; a request refused by the policy ends
  // with 1 instead.
  EXPECT_EQ(without.exit_code, 2) << without.err;
  EXPECT_THAT(without.err, HasSubstr("MG_TRAY_PASSWORD"));
  // mg-tray has already exited, so this shows that it gave up before any password reached the
  // service.
  EXPECT_TRUE(server_.requests_to("/api/login/pw/").empty());

  const auto with = tests::support::run(MG_TRAY, {"--socket", socket, "login", "alice@example.com"},
                                        tests::support::clean_environment().set("MG_TRAY_PASSWORD", "env-pw-77"));
  EXPECT_EQ(with.exit_code, 0) << with.err;
  EXPECT_EQ(with.out, "logged in\n");
  auto logins = server_.requests_to("/api/login/pw/");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_THAT(logins[0].body, HasSubstr(R"("password":"env-pw-77")"));

  const auto line = tests::support::run(MG_TRAY, {"--socket", socket, "debug-log", "from\nthe tray"},
                                        tests::support::clean_environment());
  EXPECT_EQ(line.exit_code, 0) << line.err;
  // The newline in the argument is logged as a backslash and an "n", which keeps a tray's text on
  // one log line. The user is root because mg-tray runs under the test's own account.
  EXPECT_TRUE(log_has("client-log-proxy: from\\nthe tray user=root@"));
}

// mg-tray prints what its request made of the agent's state, never the
// greeting every connection starts with.
TEST_F(TrayRequestsTest, MgTrayPrintsTheStateItsRequestLeft) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_NO_FATAL_FAILURE(sign_in_with_mg_tray());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> printed;
  };
  // The cases run in order against one agent, each on the state the last one left: the bare
  // `settings` must still print what the second case set, and `logout` comes last because it ends
  // the sign-in. "connection: Disconnect" is cut short to match both Disconnected and
  // Disconnecting, and "connection: Connect" likewise covers Connecting and Connected.
  const std::vector<Case> cases = {
      {{"settings", "wifi_protection=true"}, {"wifi_protection: true"}},
      {{"settings", "wifi_protection=false", "disconnect_on_quit=true"},
       {"wifi_protection: false", "disconnect_on_quit: true"}},
      {{"settings"}, {"wifi_protection: false", "disconnect_on_quit: true"}},
      {{"disconnect"}, {"connection: Disconnect"}},
      {{"connect"}, {"connection: Connect"}},
      {{"logout"}, {"logged_in: false"}},
  };
  for (const Case& c : cases) {
    const auto outcome = mg_tray(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.exit_code, 0) << name << ": " << outcome.err;
    for (const std::string& text : c.printed) EXPECT_THAT(outcome.out, HasSubstr(text)) << name;
  }
}

// A request the control policy refuses fails: exit code 1, one line on
// standard error, nothing that could pass for an answer.
TEST_F(TrayRequestsTest, MgTrayFailsWhenThePolicyRefuses) {
  // Set before the agent starts, so the sign-in already fetches the policy that forbids both
  // commands. sign_in_with_mg_tray waits until it is in force.
  server_.on("GET", "/api/devices/policy/me/",
             fake_mg::Reply::json(R"({"wifi_protection":"default_false","launch_on_login":"default_true",)"
                                  R"("disconnect_on_quit":"default_false","allow_logout":false,)"
                                  R"("allow_disconnect":"Never","device_exemptions":[]})"));
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_NO_FATAL_FAILURE(sign_in_with_mg_tray());
  struct Case {
    const char* command;
    const char* said;
  };
  for (const Case& c : {Case{"logout", "mg-tray: logout refused: "}, Case{"disconnect", "mg-tray: disconnect refused: "}}) {
    const auto outcome = mg_tray({c.command});
    EXPECT_EQ(outcome.exit_code, 1) << c.command;
    EXPECT_EQ(outcome.out, "") << c.command;
    EXPECT_THAT(outcome.err, ::testing::StartsWith(c.said)) << c.command;
    // Counting newlines checks for exactly one line, ended properly; the prefix check above would
    // accept more text after it.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << c.command << ": " << outcome.err;
  }
  // The refusals must also have changed nothing: the account is still signed in, and the shortened
  // text rules out both Disconnected and Disconnecting.
  const auto state = mg_tray({"state"});
  EXPECT_THAT(state.out, HasSubstr("logged_in: true"));
  EXPECT_THAT(state.out, Not(HasSubstr("connection: Disconnect")));
}

}  // namespace
