/*
 * Sets up what the agent meets in an acceptance scenario: a service manager to run it, a WireGuard
 * peer in a second network namespace, a fake management service and, as the options ask, a relay
 * and name servers on the way to it. A scenario enters the private network, starts the world and
 * then talks to the agent through trays, which fold the messages they read into a local copy of
 * its state. The service's handlers work on the device's key alongside the scenario's thread,
 * under one mutex. Credentials are registered as they are made, and teardown stops the agent and
 * looks for them in the world's folder.
 */
#include "support/world.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fake_mg/tokens.hpp"

namespace acceptance {

namespace fs = std::filesystem;
namespace support = tests::support;

// Carries each TCP connection to `address`:`port` of the peer's namespace to
// the loopback's `port` of the world's own namespace (where the fake service
// listens), byte for byte both ways.
class ServiceRelay {
 public:
  // The address has to be on the peer's loopback before the listener can bind to it, and the
  // listener has to be there before the acceptor polls it. A socket stays in the namespace it was
  // made in, so the listener remains the peer's after in_named_network returns.
  ServiceRelay(const std::string& address, std::uint16_t port) : port_(port) {
    support::sh({"ip", "netns", "exec", std::string(support::TunnelPeer::kNamespace), "ip", "address", "add",
                 address + "/32", "dev", "lo"});
    support::in_named_network(std::string(support::TunnelPeer::kNamespace),
                              [&] { listener_ = support::TcpSocket::listen_on(address, port); });
    // The threads take the world's namespace: the one this thread is in.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The acceptor is joined first because it is the one that adds to carriers_; after that the list
  // can no longer grow while it is walked. Joining under the lock cannot deadlock, as carry does
  // not take the mutex.
  ~ServiceRelay() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& carrier : carriers_) carrier.join();
  }
  ServiceRelay(const ServiceRelay&) = delete;
  ServiceRelay& operator=(const ServiceRelay&) = delete;

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd ready{listener_.fd(), POLLIN, 0};
      // The timeout brings the loop back to stop_ about ten times a second while nobody connects;
      // a plain blocking accept would hold up the destructor's join.
      if (::poll(&ready, 1, 100) != 1) continue;
      const int outside = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (outside < 0) continue;
      const int inside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (inside < 0 || ::connect(inside, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(outside);
        if (inside >= 0) ::close(inside);
        continue;
      }
      std::lock_guard lock(mutex_);
      // Both descriptors go by value and belong to carry from here, which closes them. A finished
      // thread stays in the list until the destructor joins it.
      carriers_.emplace_back([this, outside, inside] { carry(outside, inside); });
    }
  }
  // Until either side ends (or the relay does): then both are closed.
  void carry(int a, int b) {
    std::array<char, 16384> buffer{};
    bool open = true;
    while (open && !stop_) {
      std::array<pollfd, 2> ready{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
      if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < 2 && open; ++i) {
        // Any event leads to a read, not just POLLIN: after a hang-up or an error the read returns
        // 0 or less, and that is what ends the connection.
        if (ready[i].revents == 0) continue;
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0) {
          open = false;
          break;
        }
        // send may take a part only: if it takes 10000 of 16384 bytes, the next round sends the
        // other 6384. MSG_NOSIGNAL makes a closed receiver an error here instead of a SIGPIPE,
        // which would end the whole test process.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          sent += w;
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t port_;
  support::TcpSocket listener_;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  // Guards carriers_. port_ and listener_ need no lock, as they are set before the acceptor starts
  // and only read afterwards.
  std::mutex mutex_;
  std::vector<std::thread> carriers_;
};

// A stub resolver on this machine's loopback, as most desktops have: each
// query it takes goes on to `upstream` from a socket of the stub's own,
// which carries no mark of the agent's (the holds refuse it as any other
// program's), and the answer comes back to the asker. A query the upstream
// does not answer within two seconds is dropped.
class LoopbackStub {
 public:
  // The upstream address is filled in before the thread starts, since forward reads it without a
  // lock. When the bind fails the test gets a failure and no thread is started, which is why the
  // destructor asks joinable first.
  LoopbackStub(const std::string& address, const std::string& upstream) {
    listener_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    (void)::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    upstream_.sin_family = AF_INET;
    upstream_.sin_port = htons(53);
    (void)::inet_pton(AF_INET, upstream.c_str(), &upstream_.sin_addr);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "stub resolver at " << address << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const auto& query : pending_) ::close(query.fd);
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackStub(const LoopbackStub&) = delete;
  LoopbackStub& operator=(const LoopbackStub&) = delete;

 private:
  // One query on its way to the upstream. Having a socket of its own, it needs no matching by DNS
  // id: the descriptor an answer arrives on tells which asker it is for.
  struct Pending {
    int fd;
    sockaddr_in asker;
    std::chrono::steady_clock::time_point due;
  };

  void serve() {
    std::array<std::uint8_t, 1500> buffer{};
    while (!stop_) {
      std::vector<pollfd> ready{{listener_, POLLIN, 0}};
      for (const auto& query : pending_) ready.push_back({query.fd, POLLIN, 0});
      if (::poll(ready.data(), ready.size(), 100) < 0) continue;
      if ((ready[0].revents & POLLIN) != 0) forward(buffer);
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = pending_.size(); i-- > 0;) {
        const Pending query = pending_[i];
        const bool answered = (ready[i + 1].revents & POLLIN) != 0;
        if (answered) {
          const ssize_t n = ::recv(query.fd, buffer.data(), buffer.size(), 0);
          if (n > 0) {
            (void)::sendto(listener_, buffer.data(), static_cast<std::size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&query.asker), sizeof query.asker);
          }
        }
        if (answered || now >= query.due) {
          ::close(query.fd);
          pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
  }

  // Passes one query on through a new socket, connected so that it takes datagrams from the
  // upstream alone. A query that cannot be sent is dropped without a word to the asker, who finds
  // out by its own timeout.
  void forward(std::array<std::uint8_t, 1500>& buffer) {
    sockaddr_in asker{};
    socklen_t length = sizeof asker;
    const ssize_t n =
        ::recvfrom(listener_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&asker), &length);
    if (n <= 0) return;
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out < 0) return;
    // Refused by the holds, the datagram never leaves ("No route to host").
    if (::connect(out, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0 ||
        ::send(out, buffer.data(), static_cast<std::size_t>(n), 0) != n) {
      ::close(out);
      return;
    }
    // From here the descriptor belongs to pending_: serve closes it once the query is answered or
    // due, and the destructor closes those that are left. A query taken at 10.0 s is due at 12.0
    // s.
    pending_.push_back({out, asker, std::chrono::steady_clock::now() + std::chrono::seconds(2)});
  }

  int listener_ = -1;
  sockaddr_in upstream_{};
  // Used by the serving thread, and by the destructor once that thread has been joined, so it has
  // no lock.
  std::vector<Pending> pending_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

namespace {

std::string str(std::string_view text) { return std::string(text); }

// Where `sh` finds the tools the world runs.
constexpr const char* kProgramFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// `length` random characters of `alphabet`.
std::string random_text(std::string_view alphabet, std::size_t length) {
  // One generator serves the scenario's thread and the service's handler threads, which make
  // tokens with it, hence the lock.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  // The distribution includes both ends, so 36 characters give indexes 0 to 35. The alphabet must
  // not be empty, as size() - 1 would then wrap round.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(generator)];
  return out;
}

std::string random_token(std::string_view prefix) {
  // 24 characters out of 36 make a chance match in the artefacts next to impossible, and pass the
  // minimum length that Secrets::add asks for.
  return str(prefix) + random_text("abcdefghijklmnopqrstuvwxyz0123456789", 24);
}

// A file that cannot be opened gives an empty string and no failure. Callers that must tell a
// missing file from an empty one look first, as dns_text does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The string value of `"key":"..."` in a flat JSON body; none when absent.
std::optional<std::string> json_string(const std::string& body, std::string_view key) {
  // A value with a backslash in it does not match. The handlers below then see the field as absent
  // and refuse the request.
  const std::regex pattern("\"" + str(key) + "\"\\s*:\\s*\"([^\"\\\\]*)\"");
  std::smatch match;
  if (!std::regex_search(body, match, pattern)) return std::nullopt;
  return match[1].str();
}

bool is_wireguard_key(const std::string& key) {
  // 32 bytes in base64: ten groups of three bytes give 40 characters, the last two bytes give 3
  // more and one '=' pads them, so 43 characters and the sign.
  static const std::regex pattern("^[A-Za-z0-9+/]{43}=$");
  return std::regex_match(key, pattern);
}

// The agent's files that are meant to hold secrets, protected: the
// encrypted database (and its journal) and the key file protecting its key.
bool is_protected_store(const fs::path& file) {
  const std::string name = file.filename().string();
  return name == "key" || name == "agent.db" || name == "agent.db-wal" || name == "agent.db-shm" ||
         name == "agent.db-journal";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A value of digits only (a one-time code) counts only where it stands
// alone: inside a longer number it is another number.
bool contains_secret(const std::string& text, const std::string& value) {
  // For the value 12345678, "code=12345678," is a hit and "912345678" is not, because a digit
  // stands right before it. A value with any other character in it counts wherever it is found.
  const bool digits = std::all_of(value.begin(), value.end(), is_digit);
  // A rejected hit does not settle it: the search goes on one character further, as a later
  // occurrence may stand alone.
  for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + 1)) {
    if (!digits) return true;
    const bool before = at > 0 && is_digit(text[at - 1]);
    const bool after = at + value.size() < text.size() && is_digit(text[at + value.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Two processes share a network namespace when their ns/net entries have the same inode. 0 means
// it could not be read, for instance because the process has ended, and must not be compared as if
// it were a namespace.
ino_t namespace_inode(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

// ---- Secrets ---------------------------------------------------------------

void Secrets::add(std::string_view what, std::string value) {
  // register_device_key passes an empty value when wg prints no key; there is nothing to look for
  // then.
  if (value.empty()) return;
  // So short a value would turn up by chance. It fails the test rather than being left out
  // quietly, because a secret that is not on the list would go unchecked.
  if (value.size() < 6) {
    ADD_FAILURE() << "secret " << what << " is too short to grep for";
    return;
  }
  std::lock_guard lock(mutex_);
  // A value known already keeps its first name, so that one leak is not reported under two.
  for (const auto& [name, known] : values_) {
    if (known == value) return;
  }
  values_.emplace_back(str(what), std::move(value));
}

// Returns a copy, so scan can take its time over the files without holding up handlers that
// register new tokens.
std::vector<std::pair<std::string, std::string>> Secrets::all() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// Looks for the registered values in the raw bytes of the regular files below root, so a
// compressed or encoded copy is not found; write_received_artefacts unpacks packages for that
// reason. `skip` goes by file name, in whichever folder the file lies. A file with two secrets in
// it gives two findings.
std::vector<Secrets::Finding> Secrets::scan(const fs::path& root, const std::vector<std::string>& skip) const {
  const auto values = all();
  std::vector<Finding> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    const std::string text = read_file(it->path());
    for (const auto& [what, value] : values) {
      if (contains_secret(text, value)) found.push_back({it->path(), what});
    }
  }
  return found;
}

// The file's name alone decides what is dropped, so a store the agent gains later has to be added
// to is_protected_store before its findings are let go.
std::vector<Secrets::Finding> find_secrets_in_artefacts(const Secrets& secrets, const fs::path& root) {
  auto found = secrets.scan(root);
  std::erase_if(found, [](const Secrets::Finding& f) { return is_protected_store(f.file); });
  return found;
}

// Names the first thing that is missing and stops there. Tools are looked for in the fixed folders
// and not in PATH, whose value may differ from what the world's commands are run with.
std::optional<std::string> why_not_runnable() {
  if (::geteuid() != 0) return "not running as root (it makes network namespaces and trays of a test account)";
  for (const char* tool : {"ip", "wg", "wireguard-go", "unzip"}) {
    const bool found = std::any_of(std::begin(kProgramFolders), std::end(kProgramFolders),
                                   [&](const char* folder) { return fs::exists(fs::path(folder) / tool); });
    if (!found) return std::string(tool) + " is missing (scripts/setup installs it)";
  }
  for (const char* built : {MARROWGATE_SERVICE, LIBTUN, MG_SCM}) {
    if (!fs::exists(built)) return std::string(built) + " is not built";
  }
  return std::nullopt;
}

// ---- Tray ------------------------------------------------------------------

Tray::Tray(mg_tray::TrayClient client, ipc::State greeting) : client_(std::move(client)), state_(std::move(greeting)) {
  // The greeting counts as the first state seen, so the list shows what the tray started from as
  // well as what followed.
  connections_seen_.push_back(state_.connection);
}

bool Tray::send(ipc::Message message) {
  // Raised before use, so that a message does not share its id with the one before it, whether or
  // not the send succeeds.
  next_id_ += 2;
  return client_.send({std::move(message), next_id_}).has_value();
}

// A State replaces the whole copy, a Connection or a Settings just its own part, and other
// messages change nothing. The first two also add to connections_seen_, which therefore can hold
// the same state twice in a row.
void Tray::apply(const ipc::MessageWrapper& wrapper) {
  if (const auto* whole = std::get_if<ipc::msg::State>(&wrapper.msg)) {
    state_ = *whole->value;
    connections_seen_.push_back(state_.connection);
  } else if (const auto* connection = std::get_if<ipc::msg::Connection>(&wrapper.msg)) {
    state_.connection = *connection->value;
    connections_seen_.push_back(state_.connection);
  } else if (const auto* settings = std::get_if<ipc::msg::Settings>(&wrapper.msg)) {
    state_.settings = settings->value;
  }
}

// Messages read on the way are applied too, not just the wanted one, so none of their news is
// lost. Applying comes before asking `wanted`, which lets a predicate judge state_ itself, as the
// one in wait_state does.
std::optional<ipc::MessageWrapper> Tray::receive(const std::function<bool(const ipc::MessageWrapper&)>& wanted,
                                                 std::chrono::milliseconds patience) {
  auto got = client_.receive_until(
      [&](const ipc::MessageWrapper& w) {
        apply(w);
        return wanted(w);
      },
      patience);
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::optional<ipc::State> Tray::wait_state(const std::function<bool(const ipc::State&)>& wanted, std::string_view what,
                                           std::chrono::milliseconds patience) {
  // The message that brought the wanted state may have been read by an earlier call and would not
  // come again, so the copy is looked at before waiting.
  if (wanted(state_)) return state_;
  if (receive([&](const ipc::MessageWrapper&) { return wanted(state_); }, patience)) return state_;
  ADD_FAILURE() << "the tray never saw: " << what << "; last connection state "
                << static_cast<int>(state_.connection.state);
  return std::nullopt;
}

std::optional<ipc::State> Tray::wait_connection(ipc::ConnectionState state, std::chrono::milliseconds patience) {
  return wait_state([state](const ipc::State& s) { return s.connection.state == state; },
                    "connection state " + std::to_string(static_cast<int>(state)), patience);
}

// Looks up the user's type first and sends the password after that. Nothing is returned when an
// answer is missing or the lookup fails, with the failure recorded; a refused password comes back
// as a LoginResult with its error, for the caller to judge.
std::optional<ipc::LoginResult> Tray::password_login(const std::string& email, const std::string& password) {
  auto type = ask<ipc::msg::UserType>(ipc::msg::QueryUserType{email});
  if (!type) {
    ADD_FAILURE() << "no answer to the user type lookup";
    return std::nullopt;
  }
  if (!type->value) {
    ADD_FAILURE() << "user type lookup failed: " << type->value.error();
    return std::nullopt;
  }
  auto result = ask<ipc::msg::LoginResult>(ipc::msg::Login{email, base::Secret(password)});
  if (!result) {
    ADD_FAILURE() << "no answer to the login";
    return std::nullopt;
  }
  return result->value;
}

std::optional<ipc::LoginResult> Tray::verify_mfa(const std::string& code) {
  auto result = ask<ipc::msg::LoginResult>(ipc::msg::VerifyMfa{base::Secret(code)});
  if (!result) {
    ADD_FAILURE() << "no answer to the one-time code";
    return std::nullopt;
  }
  return result->value;
}

bool Tray::login(const std::string& email, const std::string& password, const std::optional<std::string>& code) {
  auto result = password_login(email, password);
  if (!result) return false;
  if (result->challenge) {
    if (!code) {
      ADD_FAILURE() << "the login asked for a one-time code";
      return false;
    }
    // Takes the place of the first answer, so the error check below judges whichever step came
    // last.
    result = verify_mfa(*code);
    if (!result) return false;
  }
  if (result->error) {
    ADD_FAILURE() << "login refused: " << *result->error;
    return false;
  }
  // An answer without an error is not the end: the agent's state has to say so too, so that
  // callers go on with a tray whose copy shows the user signed in.
  return wait_state([](const ipc::State& s) { return s.identity.logged_in; }, "logged in").has_value();
}

// Waits for a state and not for an answer to this message: if the tray's copy says Connected
// already, it returns at once after sending.
bool Tray::connect() {
  if (!send(ipc::msg::Connect{})) return false;
  return wait_connection(ipc::ConnectionState::Connected).has_value();
}

bool Tray::disconnect() {
  if (!send(ipc::msg::Disconnect{})) return false;
  return wait_connection(ipc::ConnectionState::Disconnected).has_value();
}

// ---- World -----------------------------------------------------------------

World::World()
    : email_("alice@example.com"),
      password_("pw-" + random_text("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789", 16)),
      // Longer than a log time stamp's fraction of a second, so that a
      // chance match in the artefacts is next to impossible.
      mfa_code_(random_text("123456789", 1) + random_text("0123456789", 7)),
      network_(std::string("not entered")) {
  // Registered before there is an agent that could write them anywhere. At 19 and 8 characters
  // both pass the minimum in Secrets::add.
  secrets_.add("password", password_);
  secrets_.add("one-time code", mfa_code_);
}

// Has to come before start, because threads and processes take the namespace of the thread that
// starts them, and the service, the relay and the agent all belong in the private one. On failure
// network_ holds the reason, which makes start refuse and the destructor do nothing.
std::optional<std::string> World::enter_network() {
  network_ = support::PrivateNetwork::enter();
  if (const auto* why = std::get_if<std::string>(&network_)) return *why;
  return std::nullopt;
}

// Usable once start has made the harness; before that there is no folder to name.
const fs::path& World::dir() const { return harness_->dir(); }

// The order is that of need: the peer, the service, then the relay and name servers that lead to
// it, then the environment and settings that carry the addresses chosen on the way, and the agent
// last. A failed assertion only returns from here, so callers have to wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void World::start(WorldOptions options) {
  options_ = std::move(options);
  mfa_ = options_.mfa;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<support::PrivateNetwork>>(network_)) << "enter_network first";
  harness_ = std::make_unique<support::AgentHarness>("mg-accept", MG_SCM);
  // Trays of the test account reach the pipe folder through it.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const fs::path peer_dir = dir() / "peer";
  fs::create_directory(peer_dir);
  fs::permissions(peer_dir, fs::perms::owner_all);
  peer_ = std::make_unique<support::TunnelPeer>(peer_dir, options_.check_on_both_paths
                                                               ? support::TunnelPeer::CheckPaths::Both
                                                               : support::TunnelPeer::CheckPaths::TunnelOnly);
  // A constructor has no result to check, so any failure the test has recorded up to now ends the
  // start here.
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the peer did not come up";
  // Only the key the service hands out for this device may use the tunnel.
  peer_->remove_agent_peer();

  // A second thread serves the other requests while a deletion lags.
  service_ = std::make_unique<fake_mg::FakeMg>(
      fake_mg::FakeMg::Options{.threads = options_.peer_deletion_lag ? std::size_t{2} : std::size_t{1}});
  // Only the email is changed; the rest of the account, such as the token lifetime, stays as the
  // fake service has it.
  fake_mg::Account account = service_->account();
  account.email = email_;
  service_->set_account(account);
  telemetry_ = std::make_unique<fake_mg::TelemetrySink>(*service_);
  websocket_ = std::make_unique<fake_mg::FakeWebSocket>(*service_);
  // Done before the agent starts, so that its first request finds the routes in place.
  install_service_routes();
  // What the agent is told to call: the loopback, the relay's address in the peer's namespace, or
  // a name. The name resolves to kServiceAddress, which ServiceRelay sets up and listens on, so
  // service_by_name needs service_beyond_gateway as well.
  std::string service_host = "127.0.0.1";
  if (options_.service_beyond_gateway) {
    service_host = str(kServiceAddress);
    relay_ = std::make_unique<ServiceRelay>(service_host, service_->port());
  }
  if (options_.service_by_name) {
    service_host = str(kServiceName);
    const std::string ns = str(support::TunnelPeer::kNamespace);
    std::string servers = "nameserver " + str(kLanNameServer) + "\n";
    if (options_.link_local_name_server) {
      // Both ends' link-local addresses usable at once (no duplicate
      // detection to wait for).
      support::sh({"ip", "-6", "address", "add", "fe80::1/64", "dev", str(kLanInterface), "nodad"});
      support::sh({"ip", "-n", ns, "-6", "address", "add", str(kLinkLocalNameServer) + "/64", "dev", "mgveth1", "nodad"});
      support::in_named_network(ns, [&] {
        lan_dns_ = std::make_unique<base::net::testing::FakeDns>(
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(str(kLinkLocalNameServer) + "%mgveth1"), 53));
      });
      // A link-local address means something only together with an interface of the asker's own
      // namespace. So the agent's file names kLanInterface, while the server above is bound by way
      // of mgveth1, the peer's end.
      servers = "nameserver " + str(kLinkLocalNameServer) + "%" + str(kLanInterface) + "\n";
    } else {
      support::sh({"ip", "-n", ns, "address", "add", str(kLanNameServer) + "/32", "dev", "lo"});
      support::in_named_network(ns, [&] {
        lan_dns_ = std::make_unique<base::net::testing::FakeDns>(
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(str(kLanNameServer)), 53));
      });
    }
    lan_dns_->answer(service_host, {boost::asio::ip::make_address_v4(str(kServiceAddress))});
    if (options_.silent_first_name_server) {
      support::sh({"ip", "-n", ns, "address", "add", str(kSilentNameServer) + "/32", "dev", "lo"});
      support::in_named_network(ns, [&] {
        silent_dns_ = std::make_unique<base::net::testing::FakeDns>(
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(str(kSilentNameServer)), 53));
      });
      silent_dns_->silent(service_host);
      // Goes in front because a resolver asks the servers in the file's order: the silent one
      // comes first and the agent has to get past it to the one that answers.
      servers = "nameserver " + str(kSilentNameServer) + "\n" + servers;
    }
    // The agent's resolver file, for this world's mount namespace only.
    const fs::path resolv_conf = dir() / "resolv.conf";
    // The stub asks kLanNameServer, which gets its address in the branch without
    // link_local_name_server, so these two options do not go together. The text in `servers` is
    // left out here, and with it a silent first server.
    if (options_.local_stub) {
      stub_ = std::make_unique<LoopbackStub>(str(kLocalStub), str(kLanNameServer));
      std::ofstream(resolv_conf) << "nameserver " << kLocalStub << "\n";
      // Where the stub lists the servers it asks, as systemd-resolved does
      // (this world's /run is its own).
      fs::create_directories("/run/systemd/resolve");
      std::ofstream("/run/systemd/resolve/resolv.conf") << "nameserver " << kLanNameServer << "\n";
    } else {
      std::ofstream(resolv_conf) << servers;
    }
    // Mounted before the manager starts, so that the agent inherits it. The mount holds on to the
    // file itself and not to its name: a later change has to be written into this file, as one
    // renamed over it would not show at /etc/resolv.conf.
    ASSERT_EQ(::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }

  // Given to the manager, from which the agent takes its environment. SSL_CERT_FILE names the fake
  // service's own CA, which no system store knows.
  support::Environment environment = support::clean_environment()
                                         .set("MARROWGATE_PIPE_DIR", (dir() / "pipes").string())
                                         .set("SSL_CERT_FILE", service_->ca_file().string());
  if (!options_.tmpdir.empty()) environment.set("TMPDIR", options_.tmpdir.string());
  ASSERT_NO_FATAL_FAILURE(harness_->start_manager(std::move(environment)));
  std::string telemetry_url = telemetry_->url();
  telemetry_url.replace(telemetry_url.find("127.0.0.1"), 9, service_host);
  const std::string toml = "api = \"" + service_host + ":" + std::to_string(service_->port()) + "\"\n" +
                           "telemetry_endpoint = \"" + telemetry_url + "\"\n" + "log_filter = \"" +
                           options_.log_filter + "\"\n" +
                           options_.extra_toml;
  ASSERT_NO_FATAL_FAILURE(harness_->install_agent(MARROWGATE_SERVICE, toml));
  // The tray the agent starts for a signed-in user: a stand-in that does
  // nothing, so that its launch succeeds.
  const fs::path stub = harness_->bin_dir() / "Marrowgate Agent";
  std::ofstream(stub) << "#!/bin/sh\nexit 0\n";
  // Other accounts need to read it as well as run it, because the shell opens a script as the
  // account that started it.
  fs::permissions(stub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The folder has to exist before set_sessions writes into it, and the session has to be listed
  // before the agent starts, so that the agent finds the user signed in from the beginning.
  fs::create_directories(platform_dir());
  fs::permissions(platform_dir(), fs::perms::owner_all);
  if (options_.signed_in) set_sessions(R"([{"id": 1, "station": "Console", "user": "nobody"}])");
  // The service loads its tunnel library from its own folder.
  std::error_code ec;
  fs::copy_file(LIBTUN, harness_->bin_dir() / "libtun.so", ec);
  ASSERT_FALSE(ec) << "copy libtun.so: " << ec.message();
  ASSERT_NO_FATAL_FAILURE(start_agent());
}

// The handlers outlive this call, so they take its locals by value; they also hold `this`, which
// is why the destructor ends the service before the members they use are gone.
void World::install_service_routes() {
  namespace paths = fake_mg::paths;
  auto& server = *service_;
  const auto refused = fake_mg::Reply::json(R"({"detail":"Unable to log in with provided credentials."})", 400);
  // Each answer that signs in issues tokens of its own, all registered.
  auto issue_tokens = [this] {
    // The account is read anew for each token, so a lifetime changed during a scenario counts from
    // the next one on. A clock at 1000 and a lifetime of 300 make a token that expires at 1300.
    const std::string access =
        fake_mg::access_token(service_->account(), fake_mg::unix_now() + service_->account().token_lifetime.count());
    const std::string refresh = random_token("rt-");
    // Registered before the answer leaves, so that the agent does not hold a token the scan has
    // not heard of.
    secrets_.add("access token", access);
    secrets_.add("refresh token", refresh);
    return R"({"access":)" + fake_mg::json_quote(access) + R"(,"refresh":)" + fake_mg::json_quote(refresh) + "}";
  };

  server.on("POST", str(paths::kLoginAgent), [this, refused](const fake_mg::RecordedRequest& r) {
    // A body without an email gives an empty optional, which differs from email_ and is refused
    // like a wrong one.
    if (json_string(r.body, "email") != email_) return refused;
    const std::string token = random_token("lt-");
    secrets_.add("login token", token);
    return fake_mg::Reply::json(R"({"token":)" + fake_mg::json_quote(token) + R"(,"type":"internal"})");
  });
  server.on("POST", str(paths::kLoginPassword), [this, refused, issue_tokens](const fake_mg::RecordedRequest& r) {
    // Compared as JSON text, quotes included, with no space after the colon: a body written with a
    // space there would be refused.
    if (r.body.find("\"password\":" + fake_mg::json_quote(password_)) == std::string::npos) return refused;
    // The token field carries two different things: with a code asked for it is a plain challenge
    // string, otherwise the object with the access and refresh tokens. In the first case those are
    // issued by the kLoginMfa route, once the code is right.
    if (mfa_) {
      const std::string challenge = random_token("mt-");
      secrets_.add("challenge token", challenge);
      return fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":true,"user":null,)"
                                  R"("mode":"sms","token":)" +
                                  fake_mg::json_quote(challenge) + R"(,"last_four_phone_number":"4242"})");
    }
    return fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":null,)"
                                R"("mode":null,"token":)" +
                                issue_tokens() + R"(,"last_four_phone_number":null})");
  });
  server.on("POST", str(paths::kLoginMfa), [this, issue_tokens](const fake_mg::RecordedRequest& r) {
    if (json_string(r.body, "code") != mfa_code_) {
      return fake_mg::Reply::json(R"({"detail":"Invalid code."})", 401);
    }
    return fake_mg::Reply::json(issue_tokens());
  });
  server.on("POST", str(paths::kTokenRefresh),
            [issue_tokens](const fake_mg::RecordedRequest&) { return fake_mg::Reply::json(issue_tokens()); });

  // Built once, as nothing in it depends on the request. The interface address has to be the one
  // add_device_key allows for the device's key, since WireGuard drops packets that come from any
  // other.
  const std::string connect_answer =
      R"({"id":1,"interface":{"address":")" + str(kAgentTunnelAddress) + R"(","dns":[")" + str(kNameServer) +
      R"("],"mtu":)" + std::to_string(kMtu) + R"(,"dns_suffix":")" + str(kDnsSuffix) +
      R"(","public_key":null},"peer":{"public_key":")" + str(support::TunnelPeer::kPeerPublicKey) +
      R"(","endpoint":")" + str(support::TunnelPeer::kEndpoint) +
      R"(","allowed_ips":["0.0.0.0/0"]},"public_probe":"http://)" + str(support::TunnelPeer::kTunnelCheck) +
      R"(/","private_probe":")" + str(kPeerTunnelAddress) +
      R"(","is_quarantined":false,"is_teleported":false,"zone_id":"zone-1","zone_name":"Main"})";
  server.on("POST", str(paths::kPeerConnect), [this, connect_answer](const fake_mg::RecordedRequest& r) {
    const auto key = json_string(r.body, "public_key");
    // Turned away before any state changes, as the key goes on to wg as an argument.
    if (!key || !is_wireguard_key(*key)) return fake_mg::Reply::json(R"({"detail":"Invalid public key."})", 400);
    {
      std::lock_guard lock(key_mutex_);
      // exchange makes the readmission count for a single connect. The block gives the lock back
      // before add_device_key, which takes the same mutex.
      if (std::exchange(readmit_at_connect_, false)) {
        key_dropped_ = false;
        pending_key_.clear();
        admitted_key_.clear();
      }
    }
    // The peer gets the key before the answer goes out, so that it knows the device by the time
    // the agent brings its tunnel up.
    add_device_key(*key);
    return fake_mg::Reply::json(connect_answer);
  });
  // Without a lag no handler is put in here, and the key stays with the peer after a disconnect.
  if (options_.peer_deletion_lag) {
    server.on("POST", str(paths::kPeerDisconnect), [this, lag = *options_.peer_deletion_lag](const fake_mg::RecordedRequest& r) {
      std::this_thread::sleep_for(lag);
      if (const auto key = json_string(r.body, "public_key")) remove_device_key(*key);
      // Counted after the removal, so a scenario that sees the number rise can rely on the
      // deletion having been dealt with.
      ++peer_deletions_made_;
      return fake_mg::Reply::json("{}");
    });
  }
}

// Cuts the device off: the peer forgets its key, and keys that come with later connects are held
// back. admitted_key_ keeps the removed key so that readmit_device_key can restore it. Called
// before any key was admitted, it just sets the flag.
void World::drop_device_key() {
  std::lock_guard lock(key_mutex_);
  key_dropped_ = true;
  if (admitted_key_.empty()) return;
  support::sh({"wg", "set", "wgpeer", "peer", admitted_key_, "remove"});
}

// Ends what drop_device_key began. If the device had key A and has not connected since, A goes
// back in; if it connected with B meanwhile, B does.
void World::readmit_device_key() {
  std::string key;
  {
    std::lock_guard lock(key_mutex_);
    key_dropped_ = false;
    // A key the service was given meanwhile (a new one of the device's) wins.
    key = pending_key_.empty() ? admitted_key_ : pending_key_;
    pending_key_.clear();
    // Left in place, it would make add_device_key take the same key for one already admitted and
    // return without telling the peer.
    admitted_key_.clear();
  }
  if (!key.empty()) add_device_key(key);
}

// Nothing changes at the peer yet: the handler of the next connect request with a valid key does
// the readmission, and takes that request's key.
void World::readmit_device_key_at_next_connect() {
  std::lock_guard lock(key_mutex_);
  readmit_at_connect_ = true;
}

void World::add_device_key(const std::string& key) {
  std::lock_guard lock(key_mutex_);
  if (key_dropped_) {
    // The connect is still answered as usual while the key waits here. A later one overwrites it,
    // so the last key sent counts.
    pending_key_ = key;
    return;
  }
  if (key == admitted_key_) return;
  // The server's thread was started inside the private network, so `wg`
  // finds the peer's socket in its /run.
  const auto added = support::try_sh(
      {"wg", "set", "wgpeer", "peer", key, "allowed-ips", str(kAgentTunnelAddress) + "/32"});
  if (added.exit_code != 0) {
    ADD_FAILURE() << "could not let the device's key into the peer: " << added.err;
    return;
  }
  // The old key goes after the new one is in, so a failed addition leaves admitted_key_ as it was.
  // WireGuard gives an allowed address to one peer at a time, so the new key has taken it over
  // from the old already.
  if (!admitted_key_.empty()) (void)support::try_sh({"wg", "set", "wgpeer", "peer", admitted_key_, "remove"});
  admitted_key_ = key;
}

void World::remove_device_key(const std::string& key) {
  std::lock_guard lock(key_mutex_);
  // A deletion that lags may arrive after the device has connected with another key. If A was
  // replaced by B meanwhile, the late request for A stops here and B stays admitted.
  if (key != admitted_key_) return;
  const auto removed = support::try_sh({"wg", "set", "wgpeer", "peer", key, "remove"});
  if (removed.exit_code != 0) ADD_FAILURE() << "could not take the device's key out of the peer: " << removed.err;
  admitted_key_.clear();
}

fs::path World::platform_dir() const { return harness_->base_dir() / "platform"; }

void World::set_sessions(const std::string& sessions_json_array) {
  // Replaced in one step: the agent may read it at any time.
  const fs::path part = platform_dir() / "sessions.json.part";
  std::ofstream(part) << R"({"sessions": )" << sessions_json_array << "}";
  // The part file lies in the same folder because a rename replaces in one step only within one
  // file system. Its stream was a temporary, closed by the end of the statement above, so what
  // moves is complete.
  fs::rename(part, platform_dir() / "sessions.json");
}

void World::start_agent() {
  ASSERT_NO_FATAL_FAILURE(harness_->start_agent());
  // Reached only when the start succeeded, as a fatal failure returns above. check_secrets and the
  // destructor go by this flag to tell whether there is an agent to stop.
  agent_running_ = true;
}

void World::stop_agent() {
  // Cleared before the attempt, so that teardown does not repeat a stop that failed.
  agent_running_ = false;
  ASSERT_NO_FATAL_FAILURE(harness_->stop_agent());
}

// `starts` is how many start lines must be there before the last one is read. After one restart
// pass 2, or the line of the first run could be taken for that of the second.
std::optional<std::string> World::agent_uuid(std::size_t starts) {
  std::optional<std::string> uuid;
  support::wait_until(
      [&] {
        const auto lines = harness_->start_lines();
        if (lines.size() < starts) return false;
        if (auto start = support::parse_start_line(lines.back())) uuid = start->uuid;
        return uuid.has_value();
      },
      kPatience);
  if (!uuid) ADD_FAILURE() << "no start line number " << starts;
  return uuid;
}

std::optional<Tray> World::tray(uid_t uid, gid_t gid) {
  const fs::path socket = dir() / "pipes" / "com.zelkorin.mg";
  std::optional<mg_tray::TrayClient> client;
  // Tried again until it succeeds or patience runs out, since the socket may not be there yet just
  // after a start.
  support::wait_until(
      [&] {
        auto connected = mg_tray::TrayClient::connect_as(socket, uid, gid);
        if (connected) client.emplace(std::move(*connected));
        return client.has_value();
      },
      kPatience);
  if (!client) {
    ADD_FAILURE() << "the agent's pipe did not take a tray";
    return std::nullopt;
  }
  // The greeting is a whole State; a Connection broadcast may come first.
  auto first = client->receive_until(
      [](const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); }, kPatience);
  if (!first) {
    ADD_FAILURE() << "the tray got no greeting: " << first.error().message();
    return std::nullopt;
  }
  return Tray(std::move(*client), *std::get<ipc::msg::State>(first->msg).value);
}

std::vector<std::string> World::log_lines() const { return harness_->log_lines(); }

// Counts lines and not occurrences: a line with the text in it twice counts once. The log is read
// afresh at each call.
std::size_t World::count_log(std::string_view text) const {
  const auto lines = log_lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A line logged before the call satisfies it too. To wait for a further occurrence, compare
// count_log with the number expected.
bool World::wait_for_log(std::string_view text, std::chrono::milliseconds patience) const {
  if (support::wait_until([&] { return count_log(text) > 0; }, patience)) return true;
  ADD_FAILURE() << "the agent never logged: " << text;
  return false;
}

std::string World::tunnel_interface() const { return support::TunnelPeer::agent_interface(); }

std::vector<std::string> World::routes() const {
  std::vector<std::string> lines;
  std::istringstream text(support::sh({"ip", "-4", "route", "show", "table", "main"}));
  // Spaces at the end of a line are cut off, so that scenarios can compare whole routes.
  for (std::string line; std::getline(text, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string World::addresses(const std::string& iface) const {
  return support::try_sh({"ip", "-o", "-4", "addr", "show", "dev", iface}).out;
}

int World::mtu(const std::string& iface) const {
  // Not /sys/class/net: that sysfs shows the machine's own namespace.
  const std::string text = support::try_sh({"ip", "-o", "link", "show", "dev", iface}).out;
  std::smatch match;
  static const std::regex kMtuField(" mtu ([0-9]+) ");
  // An interface that does not exist gives no text to match and so 0; " mtu 1280 " gives 1280.
  return std::regex_search(text, match, kMtuField) ? std::stoi(match[1].str()) : 0;
}

std::string World::wg_show(const std::string& iface) const {
  const auto shown = support::try_sh({"wg", "show", iface});
  return shown.exit_code == 0 ? shown.out : std::string();
}

fs::path World::dns_file(const std::string& iface) const {
  return harness_->base_dir() / "platform" / "dns" / (iface + ".conf");
}

std::optional<std::string> World::dns_text(const std::string& iface) const {
  const fs::path file = dns_file(iface);
  if (!fs::exists(file)) return std::nullopt;
  return read_file(file);
}

void World::write_received_artefacts() {
  // What the agent sent the service that is kept or shown to people: the
  // diagnostics packages (unpacked, as their deflated entries would hide a
  // secret from the grep) and the telemetry batches.
  const fs::path out = dir() / "received";
  // Lies inside the world's folder, so that the scan of that folder takes these files in with the
  // agent's own.
  fs::create_directories(out);
  std::size_t n = 0;
  auto keep = [&](const std::string& bytes) {
    // The number runs on through uploads and telemetry, so no file overwrites another: after
    // upload-0 and upload-1 comes telemetry-2.
    const fs::path file = out / ("upload-" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << bytes;
    // The four bytes a zip file with entries begins with; any other content is kept just as it
    // came.
    if (!bytes.starts_with(std::string_view("PK\x03\x04", 4))) return;
    const auto unpacked =
        support::try_sh({"unzip", "-qq", "-o", file.string(), "-d", file.string() + ".unpacked"});
    if (unpacked.exit_code != 0) ADD_FAILURE() << "cannot unpack the package " << file << ": " << unpacked.err;
  };
  for (const auto& request : service_->requests()) {
    if (!request.path.starts_with(fake_mg::paths::kUpload) && !request.path.starts_with(fake_mg::paths::kDebugReport)) {
      continue;
    }
    // The decoded form is preferred when there is one, as the scan cannot see through an encoding.
    const std::string& body = request.decoded_body.empty() ? request.body : request.decoded_body;
    if (auto parts = request.multipart()) {
      for (const auto& part : *parts) keep(part.content);
    } else {
      keep(body);
    }
  }
  for (const auto& batch : telemetry_->batches()) {
    std::ofstream(out / ("telemetry-" + std::to_string(n++)), std::ios::binary) << batch.json;
  }
}

// Asks WireGuard for the key the tunnel really uses, so it can learn one only while the interface
// exists. False means that no key was learned, which happens in scenarios without a tunnel and is
// no failure by itself.
bool World::register_device_key() {
  const std::string iface = tunnel_interface();
  if (iface.empty()) return false;
  const auto key = support::try_sh({"wg", "show", iface, "private-key"});
  if (key.exit_code != 0) return false;
  std::string value = key.out;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  secrets_.add("device private key", value);
  return !value.empty();
}

void World::print_log_tail(std::size_t lines) const {
  if (!harness_) return;
  const auto all = log_lines();
  // Keeps the unsigned subtraction from wrapping: 200 lines with 60 asked for start at 140, while
  // 20 lines start at 0.
  const std::size_t from = all.size() > lines ? all.size() - lines : 0;
  std::cerr << "---- the agent's last " << (all.size() - from) << " log lines ----\n";
  for (std::size_t i = from; i < all.size(); ++i) std::cerr << all[i].substr(0, 400) << "\n";
}

std::vector<Secrets::Finding> World::find_in_artefacts(const Secrets& secrets) {
  // Both are made in start. If that failed before it got so far, there is nothing received to
  // write and just the folder is searched.
  if (service_ && telemetry_) write_received_artefacts();
  return find_secrets_in_artefacts(secrets, dir());
}

// Reads the device's key while a tunnel may still be up, then stops the agent so that its files no
// longer change, and searches last.
void World::check_secrets() {
  if (!harness_) return;
  (void)register_device_key();
  if (agent_running_) {
    agent_running_ = false;
    // Goes to the manager directly and records a plain failure, so that the search below still
    // takes place when the agent does not stop.
    const auto stopped = harness_->manager().scm({"stop", support::kAgentService});
    if (stopped.exit_code != 0 || !harness_->manager().wait_for_state(support::kAgentService, "state=STOPPED")) {
      ADD_FAILURE() << "the agent did not stop";
    }
  }
  for (const auto& finding : find_in_artefacts(secrets_)) {
    ADD_FAILURE() << "the " << finding.what << " appears in " << finding.file;
  }
}

void World::kill_leftovers() {
  // Whatever still runs in the two namespaces was started by this test (the
  // agent leaves its tunnel's wireguard-go running when it stops connected);
  // this process and its own children go their own way.
  const ino_t ours = namespace_inode("/proc/thread-self/ns/net");
  const ino_t peers = namespace_inode("/run/netns/" + str(support::TunnelPeer::kNamespace));
  const pid_t self = ::getpid();
  std::vector<pid_t> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_digit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == self) continue;
    const ino_t ns = namespace_inode(entry.path().string() + "/ns/net");
    // A process that has ended or cannot be read gives 0. Without the first test it would match
    // `peers` whenever the peer's namespace is missing, as that is 0 then too.
    if (ns == 0 || (ns != ours && ns != peers)) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The program's name stands in parentheses and may hold spaces or a ')' itself, so the fields
    // are read from the last one on: "412 (a) b) S 7" gives state S and parent 7.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == self) continue;
    }
    left.push_back(pid);
  }
  for (const pid_t pid : left) ::kill(pid, SIGTERM);
  // Signal 0 is not delivered and just tells whether the process exists. The wait ends as soon as
  // all are gone; whatever remains after five seconds gets the SIGKILL.
  support::wait_until(
      [&] {
        return std::none_of(left.begin(), left.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; });
      },
      std::chrono::seconds(5));
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

World::~World() {
  // Also keeps kill_leftovers from running outside a private network, where the processes that
  // share this thread's namespace would be the machine's own.
  if (!std::holds_alternative<std::unique_ptr<support::PrivateNetwork>>(network_)) return;
  if (harness_ && agent_running_) (void)harness_->manager().scm({"stop", support::kAgentService});
  kill_leftovers();
  // The agent's side goes first, while the service and the peer are still there for it. The relay
  // and name servers follow, then the websocket and telemetry parts, which were built on the
  // service, then the service itself and the peer.
  harness_.reset();
  relay_.reset();
  stub_.reset();
  silent_dns_.reset();
  lan_dns_.reset();
  websocket_.reset();
  telemetry_.reset();
  service_.reset();
  peer_.reset();
  // Assigning the text destroys the PrivateNetwork; it goes last because the members above live in
  // it.
  network_ = std::string("left");
}

// ---- AcceptanceTest --------------------------------------------------------

void AcceptanceTest::SetUp() {
  if (auto why = why_not_runnable()) GTEST_SKIP() << "the acceptance suite cannot run here: " << *why;
  world_ = std::make_unique<World>();
  if (auto why = world_->enter_network()) GTEST_SKIP() << "needs a private network namespace: " << *why;
}

void AcceptanceTest::start_world(WorldOptions options) { ASSERT_NO_FATAL_FAILURE(world_->start(std::move(options))); }

void AcceptanceTest::TearDown() {
  // gtest calls TearDown after a skip in SetUp as well, and then there may be no world. A world
  // that was entered but not started has no harness, and check_secrets returns at once.
  if (!world_) return;
  // Comes before check_secrets, which stops the agent and may add failures of its own, so the tail
  // shows the log as the scenario left it.
  if (HasFailure()) {
    const char* lines = std::getenv("MG_ACCEPTANCE_LOG_LINES");
    // strtoul makes 0 of a text that is no number, and then no log lines are printed.
    world_->print_log_tail(lines != nullptr ? std::strtoul(lines, nullptr, 10) : 60);
  }
  world_->check_secrets();
  world_.reset();
}

}  // namespace acceptance
