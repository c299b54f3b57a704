// Local accounts staying in their own lane, tried as an attacker would: each
// tray belongs to an unprivileged account of this machine (nobody, daemon)
// and talks to the built agent's pipe like any other tray.
//   - the allow list admits the account that is signed in, not a name the
//     tray types: a blocked account's lookup with an allowed name in the
//     login, and an allowed alias the service resolves to a blocked account,
//     stay signed out, also through the one-time code;
//   - Wi-Fi protection that the active user's company enforces stays on
//     when another account's tray switches it off;
//   - an account without a session cannot bring a tunnel up while another
//     account holds the active session;
//   - with nobody's session known, one account's tunnel holds the interface
//     and the other account is told it may not have one;
//   - a sign-in as another account on a connected tray ends the first
//     account's tunnel and registration before the second's is made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/flows.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/tokens.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/world.hpp"

namespace {

using acceptance::kPatience;
using acceptance::World;
using ipc::ConnectionState;
namespace paths = fake_mg::paths;

constexpr std::string_view kNotAllowed = "User not included in allowlist";

std::string str(std::string_view text) { return std::string(text); }

std::string random_text(std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  std::random_device device;
  std::string out(prefix);
  for (int i = 0; i < 20; ++i) out.push_back(kAlphabet[device() % kAlphabet.size()]);
  return out;
}

// Accounts of the management service with passwords, one-time codes and
// per-account control policies, served in place of the world's one account.
// A lookup name may be an alias of another account, as a service's may.
class ServiceAccounts {
 public:
  struct Account {
    fake_mg::Account identity;
    std::string password;
    std::optional<std::string> mfa_code;
    std::string wifi_protection = "default_false";
  };

  explicit ServiceAccounts(World& world) : world_(world) {}

  // The world's own account, then each added one, by email.
  void add(Account account) {
    std::lock_guard lock(mutex_);
    world_.secrets().add("password of " + account.identity.email, account.password);
    if (account.mfa_code) world_.secrets().add("code of " + account.identity.email, *account.mfa_code);
    const std::string email = account.identity.email;
    names_[email] = email;
    accounts_[email] = std::move(account);
  }
  void alias(const std::string& name, const std::string& email) {
    std::lock_guard lock(mutex_);
    names_[name] = email;
  }

  void install() {
    fake_mg::FakeMg& service = world_.service();
    const auto refused = fake_mg::Reply::json(R"({"detail":"Unable to log in with provided credentials."})", 400);
    service.on("POST", str(paths::kLoginAgent), [this, refused](const fake_mg::RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      auto name = names_.find(acceptance::json_member(r.body, "email").value_or(""));
      if (name == names_.end()) return refused;
      const std::string token = secret("login token", "lt-");
      login_tokens_[token] = name->second;
      return fake_mg::Reply::json(R"({"token":)" + fake_mg::json_quote(token) + R"(,"type":"internal"})");
    });
    service.on("POST", str(paths::kLoginPassword), [this, refused](const fake_mg::RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      auto email = login_tokens_.find(acceptance::json_member(r.body, "token").value_or(""));
      if (email == login_tokens_.end()) return refused;
      const Account& account = accounts_.at(email->second);
      if (acceptance::json_member(r.body, "password") != account.password) return refused;
      if (account.mfa_code) {
        const std::string challenge = secret("challenge token", "mt-");
        challenges_[challenge] = email->second;
        return fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":true,"user":null,)"
                                    R"("mode":"sms","token":)" + fake_mg::json_quote(challenge) +
                                    R"(,"last_four_phone_number":"4242"})");
      }
      return fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":null,)"
                                  R"("mode":null,"token":)" + issue_tokens(account) +
                                  R"(,"last_four_phone_number":null})");
    });
    service.on("POST", str(paths::kLoginMfa), [this](const fake_mg::RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      auto email = challenges_.find(acceptance::json_member(r.body, "token").value_or(""));
      if (email == challenges_.end() ||
          acceptance::json_member(r.body, "code") != accounts_.at(email->second).mfa_code) {
        return fake_mg::Reply::json(R"({"detail":"Invalid code."})", 401);
      }
      return fake_mg::Reply::json(issue_tokens(accounts_.at(email->second)));
    });
    // Each account's own control policy, told apart by its bearer token.
    service.on("GET", str(paths::kControlPolicy), [this](const fake_mg::RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      const std::string bearer = r.header("Authorization").value_or("");
      std::string wifi = "default_false";
      for (const auto& [token, email] : access_tokens_) {
        if (bearer.ends_with(token)) wifi = accounts_.at(email).wifi_protection;
      }
      return fake_mg::Reply::json(
          R"({"wifi_protection":")" + wifi +
          R"(","launch_on_login":"default_true","disconnect_on_quit":"default_false","allow_logout":true,)"
          R"("allow_disconnect":"Unrestricted","device_exemptions":[]})");
    });
  }

 private:
  std::string secret(std::string_view what, std::string_view prefix) {
    std::string value = random_text(prefix);
    world_.secrets().add(what, value);
    return value;
  }
  std::string issue_tokens(const Account& account) {
    const std::string access = fake_mg::access_token(account.identity, fake_mg::unix_now() + 3600);
    world_.secrets().add("access token", access);
    access_tokens_[access] = account.identity.email;
    return R"({"access":)" + fake_mg::json_quote(access) + R"(,"refresh":)" +
           fake_mg::json_quote(secret("refresh token", "rt-")) + "}";
  }

  World& world_;
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> login_tokens_;
  std::map<std::string, std::string> challenges_;
  std::map<std::string, std::string> access_tokens_;
};

fake_mg::Account identity(const fake_mg::Account& base, std::string email, std::string user_id) {
  fake_mg::Account account = base;
  account.email = std::move(email);
  account.user_id = std::move(user_id);
  return account;
}

class LocalAccountsTest : public acceptance::AcceptanceTest {
 protected:
  // The service's accounts, the world's own (Alice) among them with the
  // control policy's `alice_wifi`.
  ServiceAccounts& accounts(std::string alice_wifi = "default_false") {
    if (!accounts_) {
      accounts_.emplace(world());
      accounts_->add(
          {.identity = world().service().account(), .password = world().password(), .mfa_code = std::nullopt,
           .wifi_protection = alice_wifi});
    }
    return *accounts_;
  }

  // A fresh State of the tray's account, asked for now.
  std::optional<ipc::State> fresh_state(acceptance::Tray& tray) {
    if (!tray.send(ipc::msg::RequestState{})) return std::nullopt;
    auto state = tray.receive([](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); });
    if (!state) return std::nullopt;
    return *std::get<ipc::msg::State>(state->msg).value;
  }

  std::optional<ipc::LoginResult> login(acceptance::Tray& tray, const std::string& looked_up,
                                        const std::string& claimed, const std::string& password) {
    auto type = tray.ask<ipc::msg::UserType>(ipc::msg::QueryUserType{looked_up});
    if (!type || !type->value) return std::nullopt;
    auto result = tray.ask<ipc::msg::LoginResult>(ipc::msg::Login{claimed, base::Secret(password)});
    if (!result) return std::nullopt;
    return result->value;
  }

  // Two accounts of the test's own, in this private mount namespace's
  // password file only; their uids.
  std::pair<uid_t, uid_t> own_accounts() {
    constexpr uid_t kFirst = 61100;
    const std::filesystem::path passwd = world().dir() / "passwd";
    {
      std::ifstream system("/etc/passwd");
      std::ofstream out(passwd);
      out << system.rdbuf();
      for (uid_t uid : {kFirst, kFirst + 1}) {
        out << "mgown" << uid << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
      }
    }
    EXPECT_EQ(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    return {kFirst, kFirst + 1};
  }

  std::optional<ServiceAccounts> accounts_;
};

// The tunnel interface's public key ("" without an interface).
std::string interface_key(const std::string& iface) {
  const auto shown = tests::support::try_sh({"wg", "show", iface, "public-key"});
  std::string key = shown.exit_code == 0 ? shown.out : std::string();
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

// The interface's index ("" without one): a new one is another interface.
std::string interface_index(const std::string& iface) {
  const std::string line = tests::support::try_sh({"ip", "-o", "link", "show", "dev", iface}).out;
  return line.substr(0, line.find(':'));
}

// Reads the interface's key again and again on a thread of its own, until
// destroyed; every distinct reading in order.
class KeyCapture {
 public:
  explicit KeyCapture(std::string iface)
      : thread_([this, iface = std::move(iface)] {
          while (!stop_.load()) {
            const std::string key = interface_key(iface);
            {
              std::lock_guard lock(mutex_);
              ++samples_;
              if (seen_.empty() || seen_.back() != key) seen_.push_back(key);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  KeyCapture(const KeyCapture&) = delete;
  KeyCapture& operator=(const KeyCapture&) = delete;
  ~KeyCapture() { stop(); }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::size_t samples_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(LocalAccountsTest, TheAllowListAdmitsTheAccountThatIsSignedInNotTheNameTyped) {
  ASSERT_NO_FATAL_FAILURE(start_world({.extra_toml = "allowed_users = ['alice@example.com', 'ally@example.com']\n"}));
  ASSERT_EQ(world().email(), "alice@example.com");
  ServiceAccounts& service = accounts();
  const std::string mallory_password = random_text("pw-");
  const std::string mallory_code = std::to_string(10'000'000 + std::random_device()() % 90'000'000);
  service.add({.identity = identity(world().service().account(), "mallory@example.com",
                                    "5c1e0a7b-2d3f-4e5a-8b6c-7d8e9f0a1b2c"),
               .password = mallory_password,
               .mfa_code = mallory_code});
  // The service knows Mallory also as "ally": the alias is on the list.
  service.alias("ally@example.com", "mallory@example.com");
  service.install();

  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ipc::LoginResult refused;
  refused.error = str(kNotAllowed);

  // Mallory's lookup, Alice's name in the login, Mallory's password.
  EXPECT_EQ(login(*tray, "mallory@example.com", world().email(), mallory_password), refused);
  EXPECT_TRUE(world().service().requests_to(paths::kLoginPassword).empty());
  // The same, finished with Mallory's one-time code.
  auto coded = tray->ask<ipc::msg::LoginResult>(ipc::msg::VerifyMfa{base::Secret(mallory_code)});
  ASSERT_TRUE(coded);
  EXPECT_TRUE(coded->value.error);
  auto state = fresh_state(*tray);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->identity.logged_in);

  // The allowed alias the service signs in as Mallory, through the code:
  // the service's own name for the user decides, and its session is closed.
  auto challenged = login(*tray, "ally@example.com", "ally@example.com", mallory_password);
  ASSERT_TRUE(challenged);
  ASSERT_TRUE(challenged->challenge) << (challenged->error ? *challenged->error : "no challenge");
  coded = tray->ask<ipc::msg::LoginResult>(ipc::msg::VerifyMfa{base::Secret(mallory_code)});
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->value, refused);
  EXPECT_TRUE(world().service().wait_for_requests_to(paths::kLogout, 1, kPatience));
  state = fresh_state(*tray);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->identity.logged_in);
  EXPECT_TRUE(world().wait_for_log("mallory@example.com attempted login via Internal but was not in the allowlist"));
  EXPECT_TRUE(world().service().requests_to(paths::kPeerConnect).empty());
  EXPECT_EQ(world().tunnel_interface(), "");

  // Alice herself is let in.
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  EXPECT_EQ(tray->state().identity.username, world().email());
}

// Nobody sits at the machine, signed in to a company that enforces Wi-Fi
// protection; daemon, an account without a session, signs in to a company
// that does not, and switches protection off from its tray.
TEST_F(LocalAccountsTest, AnotherAccountCannotLiftTheProtectionTheActiveUsersCompanyEnforces) {
  ASSERT_NO_FATAL_FAILURE(start_world({.signed_in = true}));
  // Alice's company enforces protection; Dave's leaves it to him.
  ServiceAccounts& service = accounts("enforce_true");
  const std::string dave_password = random_text("pw-");
  service.add({.identity = identity(world().service().account(), "dave@example.com",
                                    "0d9c8b7a-6f5e-4d3c-2b1a-0f9e8d7c6b5a"),
               .password = dave_password,
               .mfa_code = std::nullopt});
  service.install();

  auto user = world().tray();
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->login(world().email(), world().password()));
  ASSERT_TRUE(user->wait_state(
      [](const ipc::State& s) {
        return s.settings.wifi_protection && s.settings.policy &&
               s.settings.policy->wifi_protection == ipc::PolicySetting::EnforceTrue;
      },
      "Wi-Fi protection enforced"));
  // Without the driver beside the agent, the system firewall blocks.
  const auto profiles = world().platform_dir() / "firewall_profiles";
  const std::vector<std::string> blocking{"1 1", "2 1", "4 1"};
  ASSERT_TRUE(tests::support::wait_until([&] { return tests::support::read_lines(profiles) == blocking; }, kPatience))
      << ::testing::PrintToString(tests::support::read_lines(profiles));

  auto other = world().tray(World::kDaemonUid, World::kDaemonGid);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->login("dave@example.com", dave_password));
  ASSERT_TRUE(other->wait_state([](const ipc::State& s) { return s.settings.policy.has_value(); },
                                "dave's control policy"));
  // Off, twice, each time with another switch changed so that the State
  // showing it is known to come after the decision.
  for (int i = 0; i < 2; ++i) {
    ipc::Settings off = other->state().settings;
    off.wifi_protection = false;
    off.desktop_notifications = !off.desktop_notifications;
    ASSERT_TRUE(other->send(ipc::msg::Settings{off}));
    ASSERT_TRUE(other->wait_state([&](const ipc::State& s) { return s.settings == off; }, "dave's settings"));
  }
  EXPECT_FALSE(other->state().settings.wifi_protection);
  EXPECT_EQ(tests::support::read_lines(profiles), blocking);
  EXPECT_EQ(world().count_log("Error setting wifi protection"), 0u);
  auto state = fresh_state(*user);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->settings.wifi_protection);
}

// Nobody holds the machine's active session; daemon, a service account with
// a login of its own, asks for a tunnel.
TEST_F(LocalAccountsTest, AnAccountWithoutASessionCannotBringATunnelUp) {
  ASSERT_NO_FATAL_FAILURE(start_world({.signed_in = true}));
  ASSERT_TRUE(world().wait_for_log(R"(Active users: [(1, "nobody@)"));
  const auto routes_before = world().routes();

  auto other = world().tray(World::kDaemonUid, World::kDaemonGid);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->login(world().email(), world().password()));
  ASSERT_TRUE(other->send(ipc::msg::Connect{}));
  ASSERT_TRUE(other->wait_connection(ConnectionState::Disabled));
  EXPECT_TRUE(world().service().requests_to(paths::kPeerConnect).empty());
  EXPECT_EQ(world().tunnel_interface(), "");
  EXPECT_EQ(world().routes(), routes_before);

  // The account at the machine may.
  auto user = world().tray();
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->login(world().email(), world().password()));
  ASSERT_TRUE(user->connect());
  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress)));
  EXPECT_EQ(world().service().requests_to(paths::kPeerConnect).size(), 1u);
  auto others = fresh_state(*other);
  ASSERT_TRUE(others);
  EXPECT_EQ(others->connection.state, ConnectionState::Disabled);
}

// Nobody's session is known (a headless machine: no session file entry, no
// utmp record). Two local accounts of the test's own sign in to two
// accounts of the service and connect: the first one's tunnel keeps the
// interface for the whole time, the second's tray is told it may not hold
// a tunnel, and the service registers only the first one's key.
TEST_F(LocalAccountsTest, WithNoSessionKnownOneAccountsTunnelHoldsTheInterface) {
  ASSERT_NO_FATAL_FAILURE(start_world());
  world().set_sessions("[]");
  ASSERT_TRUE(world().wait_for_log("No active users, enabled: true"));
  const auto [first_uid, second_uid] = own_accounts();
  ServiceAccounts& service = accounts();
  const std::string dave_password = random_text("pw-");
  service.add({.identity = identity(world().service().account(), "dave@example.com",
                                    "0d9c8b7a-6f5e-4d3c-2b1a-0f9e8d7c6b5a"),
               .password = dave_password,
               .mfa_code = std::nullopt});
  service.install();

  auto first = world().tray(first_uid, first_uid);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->login(world().email(), world().password()));
  ASSERT_TRUE(first->connect());
  const std::string iface = world().tunnel_interface();
  ASSERT_NE(iface, "");
  const std::string first_key = interface_key(iface);
  ASSERT_NE(first_key, "");
  KeyCapture capture(iface);

  auto second = world().tray(second_uid, second_uid);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->login("dave@example.com", dave_password));
  ASSERT_TRUE(second->send(ipc::msg::Connect{}));
  EXPECT_TRUE(second->wait_connection(ConnectionState::Disabled));
  // A while longer, as a tunnel that took the interface would have by now.
  const std::size_t told_at = capture.samples();
  EXPECT_TRUE(tests::support::wait_until([&] { return capture.samples() >= told_at + 120; }, kPatience));
  auto seconds = fresh_state(*second);
  ASSERT_TRUE(seconds);
  EXPECT_EQ(seconds->connection.state, ConnectionState::Disabled);
  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress)));
  auto firsts = fresh_state(*first);
  ASSERT_TRUE(firsts);
  EXPECT_EQ(firsts->connection.state, ConnectionState::Connected);
  capture.stop();
  const std::size_t registrations = world().service().requests_to(paths::kPeerConnect).size();
  const std::size_t lost = world().count_log("adapter lost its configuration");
  std::cout << capture.samples() << " readings of the interface's key, " << capture.seen().size()
            << " runs of one value; " << registrations << " peer registrations; " << lost
            << " \"adapter lost its configuration\" lines\n";
  EXPECT_THAT(capture.seen(), ::testing::ElementsAre(first_key)) << capture.samples() << " readings";
  EXPECT_EQ(registrations, 1u);
  EXPECT_EQ(lost, 0u);
}

// Alice is connected; Dave signs in on her tray without signing her out.
// Her registration goes from the service (with her own token, before her
// session ends), her tunnel is taken down before Dave's configuration is
// asked for, his tunnel is made anew with his own, and what the tray was
// told last is what a fresh State says.
TEST_F(LocalAccountsTest, ASignInAsAnotherAccountOnAConnectedTrayEndsTheFirstAccountsTunnel) {
  ASSERT_NO_FATAL_FAILURE(start_world({.signed_in = true, .peer_deletion_lag = std::chrono::milliseconds(0)}));
  ServiceAccounts& service = accounts();
  const std::string dave_password = random_text("pw-");
  service.add({.identity = identity(world().service().account(), "dave@example.com",
                                    "0d9c8b7a-6f5e-4d3c-2b1a-0f9e8d7c6b5a"),
               .password = dave_password,
               .mfa_code = std::nullopt});
  service.install();

  auto tray = world().tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(tray->login(world().email(), world().password()));
  ASSERT_TRUE(tray->connect());
  const std::string iface = world().tunnel_interface();
  ASSERT_NE(iface, "");
  const std::string alices_interface = interface_index(iface);
  const auto alices_connects = world().service().requests_to(paths::kPeerConnect);
  ASSERT_EQ(alices_connects.size(), 1u);
  const std::string alices_bearer = alices_connects[0].header("Authorization").value_or("");

  ASSERT_TRUE(tray->login("dave@example.com", dave_password));
  ASSERT_TRUE(tray->wait_state(
      [](const ipc::State& s) {
        return s.identity.username == "dave@example.com" && s.connection.state == ConnectionState::Connected &&
               s.settings.policy.has_value();
      },
      "Dave connected"));
  // Dave's own registration, after Alice's was deleted with her token.
  const auto connects = world().service().requests_to(paths::kPeerConnect);
  ASSERT_EQ(connects.size(), 2u);
  const auto daves = std::max_element(connects.begin(), connects.end(), [](const auto& a, const auto& b) {
    return a.received_at < b.received_at;
  });
  EXPECT_NE(daves->header("Authorization"), alices_bearer);
  EXPECT_NE(daves->body.find(R"("user":"dave@example.com")"), std::string::npos) << daves->body;
  const auto deletions = world().service().requests_to(paths::kPeerDisconnect);
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].header("Authorization"), alices_bearer);
  EXPECT_LT(deletions[0].received_at, daves->received_at);
  EXPECT_EQ(world().peer_deletions_made(), 1u);
  ASSERT_TRUE(world().service().wait_for_requests_to(paths::kLogout, 1, kPatience));
  const auto ended = world().service().requests_to(paths::kLogout);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].header("Authorization"), alices_bearer);
  EXPECT_LT(deletions[0].received_at, ended[0].received_at);
  // Alice's interface went; Dave's is another, made for his configuration.
  EXPECT_NE(interface_index(iface), alices_interface);
  EXPECT_TRUE(tests::support::ping(str(World::kPeerTunnelAddress)));

  ipc::State told = tray->state();
  auto fresh = fresh_state(*tray);
  ASSERT_TRUE(fresh);
  told.traffic.reset();
  fresh->traffic.reset();
  EXPECT_EQ(told, *fresh);
}

}  // namespace
