/*
 * Sets up one agent in a closed world and gives tests the means to drive and inspect it. SetUp
 * enters a private network first, then makes the fake service, its telemetry sink, the service
 * manager and the agent's installed copy; the agent itself runs only once start_agent is called.
 * After that, tray() hands out connected clients, which pick their answers from the message stream
 * by predicate. The log and database helpers read files under the harness folder instead of asking
 * a tray.
 */
#include "support/agent_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "manager/src/platform/linux/machine_data_protection.hpp"
#include "manager/src/storage/key.hpp"
#include "support/sqlcipher_shell.hpp"

namespace tests::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent sends a State as news, without the request's id.
mg_tray::Result<ipc::State> Tray::request_state(std::chrono::milliseconds patience) {
  // States already on their way are not the answer.
  while (client_.receive(std::chrono::milliseconds(1))) {
  }
  if (auto sent = client_.send({ipc::msg::RequestState{}, next_id()}); !sent) return std::unexpected(sent.error());
  // With no predicate the first State to arrive is taken. The request still uses up an id: on a
  // fresh tray it goes out as 2, and the next message as 4.
  auto state = next<ipc::msg::State>({}, patience);
  if (!state) return std::unexpected(state.error());
  return *state->value;
}

mg_tray::Result<ipc::State> Tray::apply_settings(ipc::Settings settings) {
  // Like a tray, send the control policy shown with them: switches set under
  // another policy than the one in force go back to that policy's defaults.
  auto shown = request_state();
  if (!shown) return std::unexpected(shown.error());
  settings.policy = shown->settings.policy;
  if (auto sent = client_.send({ipc::msg::Settings{settings}, next_id()}); !sent) return std::unexpected(sent.error());
  // Nothing ties a State to the Settings message, so the switches themselves are the match: a
  // State that differs in one of the four is passed over. If none ever matches, the default
  // patience of 15 seconds runs out and the error is returned.
  auto state = next<ipc::msg::State>([&settings](const ipc::MessageWrapper& w) {
    const ipc::Settings& shown = std::get<ipc::msg::State>(w.msg).value->settings;
    return shown.disconnect_on_quit == settings.disconnect_on_quit &&
           shown.launch_on_login == settings.launch_on_login &&
           shown.desktop_notifications == settings.desktop_notifications &&
           shown.wifi_protection == settings.wifi_protection;
  });
  if (!state) return std::unexpected(state.error());
  return *state->value;
}

void AgentFixture::SetUp() {
  // Skipping returns with the optionals still empty; gtest then leaves out the test body, so
  // nothing dereferences them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private network namespace and trays of a test account";
  auto entered = PrivateNetwork::enter();
  if (const auto* why = std::get_if<std::string>(&entered)) GTEST_SKIP() << "needs a private network namespace: " << *why;
  network_ = std::move(std::get<std::unique_ptr<PrivateNetwork>>(entered));

  // The sink is built on the server, and both must exist before agent.toml is written below, which
  // holds their port and URL.
  server_.emplace();
  sink_.emplace(*server_);
  // No tunnel: a connect is refused until a test says otherwise, so that the
  // agent's own reconnects are requests the test sees.
  server_->on("POST", std::string(fake_mg::paths::kPeerConnect),
              fake_mg::Reply::json(R"({"detail":"Service unavailable"})", 503));
  harness_.emplace("mg-faults", MG_SCM);
  // Trays connect as uid 65534 and have to pass through this folder to reach the pipe below it.
  ASSERT_EQ(::chmod(harness_->dir().c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(harness_->start_manager(clean_environment()
                                                      .set("MARROWGATE_PIPE_DIR", (harness_->dir() / "pipes").string())
                                                      .set("MARROWGATE_PLATFORM_DIR", platform_dir().string())
                                                      .set("SSL_CERT_FILE", server_->ca_file().string())));
  ASSERT_NO_FATAL_FAILURE(harness_->install_agent(MARROWGATE_SERVICE,
                                                  "log_filter = \"Debug\"\n"
                                                  "api = \"127.0.0.1:" + std::to_string(server_->port()) + "\"\n"
                                                  "telemetry_endpoint = \"" + sink_->url() + "\"\n"
                                                  "ignore_probes = true\n"));
  // Without its tunnel library beside it the agent makes no tenancy.
  std::error_code error;
  // Has to follow install_agent, which creates the bin folder.
  fs::copy_file(LIBTUN, harness_->bin_dir() / fs::path(LIBTUN).filename(), fs::copy_options::overwrite_existing,
                error);
  ASSERT_FALSE(error) << "copying " << LIBTUN << ": " << error.message();
}

void AgentFixture::start_agent() { ASSERT_NO_FATAL_FAILURE(harness_->start_agent()); }

std::optional<Tray> AgentFixture::tray() {
  std::optional<mg_tray::TrayClient> client;
  wait_until([&] {
    auto connected = mg_tray::TrayClient::connect_as(pipe(), kTrayUid, kTrayGid);
    if (connected) client.emplace(std::move(*connected));
    return client.has_value();
  });
  if (!client) {
    ADD_FAILURE() << "no tray connection";
    return std::nullopt;
  }
  // The greeting is taken off the stream here; left there, it would be the first State that a
  // later next() without a predicate returns.
  auto first = client->receive(15s);
  if (!first || !std::holds_alternative<ipc::msg::State>(first->msg)) {
    ADD_FAILURE() << "no greeting";
    return std::nullopt;
  }
  return Tray(std::move(*client));
}

void AgentFixture::log_in(Tray& tray) {
  auto type = tray.ask<ipc::msg::UserType>(ipc::msg::QueryUserType{kTrayUser});
  // Two things can fail: the exchange with the agent, and the lookup whose outcome the answer
  // carries. Checking them apart keeps their messages apart.
  ASSERT_TRUE(type) << type.error().message();
  ASSERT_TRUE(type->value) << type->value.error();
  auto result = tray.ask<ipc::msg::LoginResult>(ipc::msg::Login{kTrayUser, base::Secret(std::string("Faults-pw-1"))});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->value, ipc::LoginResult{});
  auto state = tray.next<ipc::msg::State>(
      [](const ipc::MessageWrapper& w) { return std::get<ipc::msg::State>(w.msg).value->identity.logged_in; });
  ASSERT_TRUE(state) << state.error().message();
}

pid_t AgentFixture::agent_pid() const { return harness_->agent_pid(); }

bool AgentFixture::agent_running() const {
  return harness_->manager().scm({"query", kAgentService}).out.starts_with("state=RUNNING");
}

// Counts lines, not occurrences: a line holding the text twice adds one, and an empty text matches
// every line.
std::size_t AgentFixture::log_count(const std::string& text) const {
  const auto lines = harness_->log_lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::string AgentFixture::database_key() const {
  std::ifstream in(key_file(), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  manager::platform::MachineDataProtection protection(platform_dir() /
                                                      manager::platform::MachineDataProtection::kSecretFileName);
  auto key = manager::storage::unprotect_database_key(protection, text);
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure the
  // test goes on, marked as failed, with an empty string as the key.
  EXPECT_TRUE(key) << (key ? "" : key.error().message());
  return key ? key->expose() : std::string();
}

Outcome AgentFixture::query(const std::string& statements) const {
  return run_sqlcipher_shell(SQLCIPHER_SHELL, harness().dir(), database(), keyed(database_key(), statements));
}

}  // namespace tests::support
