#pragma once
// One "world" per acceptance test: the BUILT agent (marrowgate-service with
// libtun.so beside it) under mg-scm, inside a private network of the test's
// own, joined by a veth pair to a WireGuard peer (wireguard-go, name server,
// check servers), with the fake management service and its WebSocket and
// telemetry sink on the namespace's loopback, and trays of a test account.
//
//   agent's namespace (the test's private one)   namespace "mgpeer"
//     mg-scm, agent, fake service (127.0.0.1)      wireguard-go "wgpeer" 198.51.100.2/32
//     mgveth0 192.0.2.1/24  <-- veth -->  mgveth1 192.0.2.2/24 (default gateway)
//     tunnel address 198.51.100.1                  203.0.113.1:51820 endpoint, checks, 198.51.100.53 DNS
//
// Nothing leaves the two namespaces: the peer does not forward, and every
// probe the agent makes is answered inside (or not at all).
//
//   class TunnelTest : public acceptance::AcceptanceTest {};
//   TEST_F(TunnelTest, ...) {            // SetUp skips where the suite cannot run
//     ASSERT_NO_FATAL_FAILURE(start_world({.mfa = true}));
//     auto tray = world().tray();
//     ASSERT_TRUE(tray);
//     ASSERT_TRUE(tray->login(world().email(), world().password()));
//     ASSERT_TRUE(tray->connect());
//     EXPECT_TRUE(tests::support::ping(std::string(acceptance::World::kPeerTunnelAddress)));
//   }
//
// `AcceptanceTest::TearDown` stops the agent, greps every artefact of the run
// for the secrets registered with `world().secrets()` (the password, one-time
// codes, tokens the fake service issued, the device's private key) and
// removes namespaces, mounts and processes, also after a failure. Helpers that
// can fail record a test failure: call them under ASSERT_NO_FATAL_FAILURE or
// check what they return.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/testing/fake_dns.hpp"
#include "ipc/message.hpp"
#include "support/agent_harness.hpp"
#include "support/netns.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/telemetry_sink.hpp"
#include "support/fake_mg/websocket.hpp"
#include "support/tunnel_peer.hpp"
#include "tray_client.hpp"

namespace acceptance {

using namespace std::chrono_literals;

// Bound on every wait for something the agent does (a loaded CI machine).
inline constexpr std::chrono::milliseconds kPatience{30'000};

// Why this machine cannot run the suite (not root, no namespaces, wg or
// wireguard-go missing, the built agent missing); none when it can.
std::optional<std::string> why_not_runnable();

// Values that must never appear in an artefact of the run, and the grep.
class Secrets {
 public:
  // Thread-safe: the fake service's handlers register what they issue.
  // Values shorter than 6 characters are refused (they would match by
  // chance); empty ones are ignored.
  void add(std::string_view what, std::string value);
  std::vector<std::pair<std::string, std::string>> all() const;

  struct Finding {
    std::filesystem::path file;
    std::string what;  // the name given to `add`, never the value
  };
  // Every file under `root` (recursively) that holds one of the values,
  // skipping files whose name is in `skip`.
  std::vector<Finding> scan(const std::filesystem::path& root, const std::vector<std::string>& skip = {}) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// Every member has a default, so `{.mfa = true}` stays valid as members are
// added (keep it so).
struct WorldOptions {
  // The password login asks for a one-time code (`World::mfa_code()`); the
  // fake service refuses any other code with 401.
  bool mfa = false;
  // Lines appended to the agent.toml the world writes.
  std::string extra_toml{};
  // The tray's account is signed in to the machine (the session stand-in
  // lists it on the console) from the start, as a user at their desk is.
  bool signed_in = false;
  // The tunnel's public check answers from anywhere, as a real one does
  // (else only through the tunnel).
  bool check_on_both_paths = false;
  // The service takes the device's key out of the peer when asked to
  // delete the device's peer, this long after the request came (a deletion
  // that reaches it late), and answers then; without it a deletion changes
  // nothing at the peer.
  std::optional<std::chrono::milliseconds> peer_deletion_lag{};
  // The agent's TMPDIR (inherited when empty).
  std::filesystem::path tmpdir{};
  // The agent reaches the service (API, WebSocket, telemetry) at
  // `World::kServiceAddress`, beyond the LAN's gateway, as a real one is:
  // a relay in the peer's namespace carries each connection to the fake
  // service. Otherwise the agent reaches it on the loopback.
  bool service_beyond_gateway = false;
  // With `service_beyond_gateway`: the agent is given the service's host by
  // name (`World::kServiceName`), which the LAN's name server
  // (`World::kLanNameServer`, the only one of the agent's resolver file)
  // answers, as a real one is.
  bool service_by_name = false;
  // With `service_by_name`: the agent's resolver file names a stub resolver
  // on this machine's loopback (`World::kLocalStub`) that asks the LAN's
  // name server from sockets of its own, as most desktops' do; the stub's
  // own file lists that server, where systemd-resolved lists it.
  bool local_stub = false;
  // With `service_by_name`: a name server that never answers
  // (`World::kSilentNameServer`, beyond the gateway too) stands first in
  // the agent's resolver file, before the LAN's.
  bool silent_first_name_server = false;
  // With `service_by_name`: the LAN's name server is a link-local one on
  // the gateway's side of the link (`World::kLinkLocalNameServer`), the
  // only one of the agent's resolver file, named with its zone, as an IPv6
  // router's announcement gives it.
  bool link_local_name_server = false;
  // The agent's log filter: DEBUG lines as a developer reads them; "Any"
  // logs at INFO, as the agent does by default.
  std::string log_filter = "Debug";
};

class ServiceRelay;
class LoopbackStub;

// A tray of the test account on the agent's pipe. It keeps the state the
// agent last told it (`State`, updated by each `Connection`).
class Tray {
 public:
  explicit Tray(mg_tray::TrayClient client, ipc::State greeting);

  mg_tray::TrayClient& client() { return client_; }
  // The latest whole state, with later `Connection` messages applied.
  const ipc::State& state() const { return state_; }

  // Sends a message with a fresh id; false when the pipe failed.
  bool send(ipc::Message message);
  // Sends `request` and waits for the answer of type T with the same id
  // (requests answered with a whole `State` are answered unsolicited: send
  // them and `wait_state`).
  template <class T>
  std::optional<T> ask(ipc::Message request, std::chrono::milliseconds patience = kPatience) {
    const std::uint32_t id = next_id_ += 2;
    if (!client_.send({std::move(request), id})) return std::nullopt;
    auto got = receive([&](const ipc::MessageWrapper& w) { return w.id == id && std::holds_alternative<T>(w.msg); },
                       patience);
    if (!got) return std::nullopt;
    return std::get<T>(std::move(got->msg));
  }
  // The next message that `wanted` accepts; those before it update `state()`.
  std::optional<ipc::MessageWrapper> receive(const std::function<bool(const ipc::MessageWrapper&)>& wanted,
                                             std::chrono::milliseconds patience = kPatience);
  // Waits until `state()` satisfies `wanted` (checked at once, then after
  // each message); the state then, or none (and a test failure naming
  // `what`) after `patience`.
  std::optional<ipc::State> wait_state(const std::function<bool(const ipc::State&)>& wanted, std::string_view what,
                                       std::chrono::milliseconds patience = kPatience);
  std::optional<ipc::State> wait_connection(ipc::ConnectionState state,
                                            std::chrono::milliseconds patience = kPatience);
  // Every `Connection` state seen so far, in order (duplicates kept).
  const std::vector<ipc::Connection>& connections_seen() const { return connections_seen_; }

  // The user type lookup and the password login; the result as the agent
  // gave it (a challenge when the service asks for a code).
  std::optional<ipc::LoginResult> password_login(const std::string& email, const std::string& password);
  std::optional<ipc::LoginResult> verify_mfa(const std::string& code);
  // The whole login (with the world's code when challenged) until the state
  // says logged in.
  bool login(const std::string& email, const std::string& password, const std::optional<std::string>& code = {});
  // Connect, then wait for Connected; Disconnect, then wait for Disconnected.
  bool connect();
  bool disconnect();

 private:
  void apply(const ipc::MessageWrapper& wrapper);

  mg_tray::TrayClient client_;
  ipc::State state_;
  std::vector<ipc::Connection> connections_seen_;
  std::uint32_t next_id_ = 0;
};

class World {
 public:
  static constexpr uid_t kTrayUid = 65534;
  static constexpr gid_t kTrayGid = 65534;
  // A second unprivileged account for trays of another user (daemon).
  static constexpr uid_t kDaemonUid = 1;
  static constexpr gid_t kDaemonGid = 1;
  static constexpr std::string_view kPeerTunnelAddress = tests::support::TunnelPeer::kPeerTunnelAddress;
  static constexpr std::string_view kAgentTunnelAddress = tests::support::TunnelPeer::kAgentTunnelAddress;
  static constexpr std::string_view kEndpointAddress = tests::support::TunnelPeer::kEndpointAddress;
  static constexpr std::string_view kGateway = tests::support::TunnelPeer::kGateway;
  static constexpr std::string_view kNameServer = tests::support::TunnelPeer::kNameServer;
  static constexpr std::string_view kDnsSuffix = "corp.example";
  static constexpr int kMtu = 1420;
  // The agent's side of the veth pair.
  static constexpr std::string_view kLanInterface = "mgveth0";
  // Where the service answers with `service_beyond_gateway` (an address of
  // the peer's namespace that its test certificate names).
  static constexpr std::string_view kServiceAddress = "203.0.113.90";
  // The service's name with `service_by_name` (its test certificate names
  // it too), and the name server of the LAN that answers it, beyond the
  // gateway in the peer's namespace.
  static constexpr std::string_view kServiceName = "service.example";
  static constexpr std::string_view kLanNameServer = "203.0.113.53";
  static constexpr std::string_view kLocalStub = "127.0.0.53";
  static constexpr std::string_view kSilentNameServer = "203.0.113.54";
  static constexpr std::string_view kLinkLocalNameServer = "fe80::53";

  World();
  // Takes the world down: agent, trays' pipe, service, peer, namespaces and
  // every process left inside them.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // The test thread enters the private network; why it cannot, or none.
  std::optional<std::string> enter_network();
  // Everything up to a running agent (fatal failures when a part does not
  // come up): the peer, the fake service, mg-scm, the agent.
  void start(WorldOptions options);
  // Reads the device's private key from the tunnel's interface into the
  // secrets; false when there is no tunnel. TearDown does it too, but a test
  // that disconnects should do it while connected.
  bool register_device_key();
  // Writes what the service received that people keep (diagnostics
  // packages, unpacked; telemetry batches) under dir()/"received" and greps
  // every artefact for `secrets` (the agent may still run).
  std::vector<Secrets::Finding> find_in_artefacts(const Secrets& secrets);
  // Prints the agent's last log lines to standard error (TearDown does it
  // after a failure: 60 lines, or MG_ACCEPTANCE_LOG_LINES).
  void print_log_tail(std::size_t lines) const;
  // TearDown's work: registers the device's private key when the tunnel is
  // up, stops the agent and greps every artefact for the secrets.
  void check_secrets();

  // The test account and what it signs in with (random per world,
  // registered as secrets).
  const std::string& email() const { return email_; }
  const std::string& password() const { return password_; }
  const std::string& mfa_code() const { return mfa_code_; }
  // Whether the password login asks for the one-time code from now on
  // (`WorldOptions::mfa` until then).
  void require_mfa(bool on) { mfa_ = on; }

  fake_mg::FakeMg& service() { return *service_; }
  fake_mg::FakeWebSocket& websocket() { return *websocket_; }
  fake_mg::TelemetrySink& telemetry() { return *telemetry_; }
  tests::support::TunnelPeer& peer() { return *peer_; }
  // The LAN's name server with `service_by_name`, else none.
  base::net::testing::FakeDns* lan_dns() { return lan_dns_.get(); }
  tests::support::AgentHarness& harness() { return *harness_; }
  Secrets& secrets() { return secrets_; }
  // The run's folder (agent base, bin, pipes, peer files).
  const std::filesystem::path& dir() const;

  // The session stand-in: who is signed in to the machine, as
  // {"id": N, "station": "Console", "user": "nobody"} objects' JSON text.
  std::filesystem::path platform_dir() const;
  void set_sessions(const std::string& sessions_json_array);

  // The peer deletions the service has made (with `peer_deletion_lag`).
  std::size_t peer_deletions_made() const { return peer_deletions_made_; }
  // The peer forgets the device's key (a gateway re-keyed or moved), and the
  // service's answers do not give it back until `readmit_device_key`.
  void drop_device_key();
  void readmit_device_key();
  // The peer takes the device's key back at the agent's next connect
  // request, as a real service would, not before.
  void readmit_device_key_at_next_connect();

  // The agent under mg-scm.
  void start_agent();
  void stop_agent();
  // The uuid of the agent's last start line (waits for one).
  std::optional<std::string> agent_uuid(std::size_t starts = 1);

  // A tray of the test account, after its greeting; none (and a failure)
  // when the pipe does not take it.
  std::optional<Tray> tray(uid_t uid = kTrayUid, gid_t gid = kTrayGid);

  // The agent's log lines so far, and a wait for one holding `text`.
  std::vector<std::string> log_lines() const;
  bool wait_for_log(std::string_view text, std::chrono::milliseconds patience = kPatience) const;
  std::size_t count_log(std::string_view text) const;

  // Kernel state of the agent's namespace.
  // The tunnel's interface name ("" when there is none).
  std::string tunnel_interface() const;
  // `ip -4 route show table main` as lines.
  std::vector<std::string> routes() const;
  // `ip -o -4 addr show dev IFACE` / the MTU of IFACE (0 when missing).
  std::string addresses(const std::string& iface) const;
  int mtu(const std::string& iface) const;
  // `wg show IFACE` (empty when the interface is gone).
  std::string wg_show(const std::string& iface) const;
  // The DNS stand-in's file of an interface; none when absent.
  std::filesystem::path dns_file(const std::string& iface) const;
  std::optional<std::string> dns_text(const std::string& iface) const;

 private:
  void install_service_routes();
  void add_device_key(const std::string& key);
  void remove_device_key(const std::string& key);
  void kill_leftovers();
  void write_received_artefacts();

  WorldOptions options_;
  // Read by the fake service's thread.
  std::atomic<bool> mfa_ = false;
  std::string email_;
  std::string password_;
  std::string mfa_code_;
  Secrets secrets_;
  std::variant<std::unique_ptr<tests::support::PrivateNetwork>, std::string> network_;
  std::unique_ptr<tests::support::TempDir> dir_;
  std::unique_ptr<tests::support::TunnelPeer> peer_;
  std::unique_ptr<fake_mg::FakeMg> service_;
  std::unique_ptr<fake_mg::TelemetrySink> telemetry_;
  std::unique_ptr<fake_mg::FakeWebSocket> websocket_;
  std::unique_ptr<ServiceRelay> relay_;
  std::unique_ptr<base::net::testing::FakeDns> lan_dns_;
  std::unique_ptr<LoopbackStub> stub_;
  std::unique_ptr<base::net::testing::FakeDns> silent_dns_;
  std::unique_ptr<tests::support::AgentHarness> harness_;
  std::mutex key_mutex_;
  std::string admitted_key_;
  bool key_dropped_ = false;
  bool readmit_at_connect_ = false;
  std::string pending_key_;
  std::atomic<std::size_t> peer_deletions_made_ = 0;
  bool agent_running_ = false;
};

// The fixture: `start_world` builds the world; TearDown stops the agent,
// checks every artefact for the registered secrets and takes the world down.
class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void start_world(WorldOptions options = {});
  World& world() { return *world_; }

 private:
  std::unique_ptr<World> world_;
};

// The artefact check itself: every file under `root` but the encrypted
// database and the key file, as findings. (Used by TearDown; public so its
// own test can plant a secret.)
std::vector<Secrets::Finding> find_secrets_in_artefacts(const Secrets& secrets, const std::filesystem::path& root);

}  // namespace acceptance
