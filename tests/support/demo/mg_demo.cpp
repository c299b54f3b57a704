// The demo's stand-ins, started by scripts/run (demo mode):
//
//   mg-demo service --ready FILE --ca-out FILE --connect-answer FILE
//                   --peer-netns NAME --peer-interface NAME --agent-address ADDR
//       The fake management service with one company, one user (MG_DEMO_EMAIL,
//       password MG_DEMO_PASSWORD) and one zone whose connect answer is the
//       file's JSON. Each connect lets the connecting device's key into the
//       peer (`wg set` inside the peer's namespace) in place of the one before.
//       MG_DEMO_DISCONNECT (Unrestricted, Pause or Never) is the control
//       policy's rule for disconnecting.
//       Once listening it writes the CA's certificate to the --ca-out file and
//       "port=N" to the --ready file.
//
//   mg-demo responders --dns ADDR --check ADDR --name NAME
//       Run inside the peer's namespace: a name server on ADDR:53 that
//       answers NAME with the check address, and a plain-HTTP check server
//       on port 80 of the check address that answers 204.
//
// Both run until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/net/testing/fake_dns.hpp"
#include "support/fake_mg/fake_mg.hpp"
#include "support/fake_mg/telemetry_sink.hpp"
#include "support/fake_mg/tokens.hpp"
#include "support/fake_mg/websocket.hpp"

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mg-demo: %s\n", what.c_str());
  std::exit(2);
}

// "--name value" pairs; every name in `wanted` must be given.
std::map<std::string, std::string> options(int argc, char** argv, const std::vector<std::string>& wanted) {
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) fail("expected --NAME VALUE, got " + name);
    out[name.substr(2)] = argv[i + 1];
  }
  for (const auto& name : wanted) {
    if (!out.contains(name)) fail("missing --" + name);
  }
  for (const auto& [name, value] : out) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) fail("unknown option --" + name);
  }
  return out;
}

std::string env_or_fail(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') fail(std::string(name) + " is not set");
  return value;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` beside `path` and renames it there, so a reader never sees
// half of it.
void write_file(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = path.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

// Blocks SIGINT and SIGTERM (before any thread starts, so every thread
// inherits the mask) and returns the set to wait on.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void wait_for_stop(const sigset_t& set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

// The string value of `"key":"..."` in a flat JSON body; none when absent or
// escaped (no value the demo needs has escapes).
std::optional<std::string> json_string(const std::string& body, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const auto at = body.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = body.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  std::string value = body.substr(start, end - start);
  if (value.find('\\') != std::string::npos) return std::nullopt;
  return value;
}

// A WireGuard public key: 32 bytes in standard base64.
bool is_wireguard_key(const std::string& key) {
  if (key.size() != 44 || key.back() != '=') return false;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    const char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// Runs `argv` (no shell) and gives whether it exited with 0.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int serve(int argc, char** argv) {
  auto opts = options(argc, argv, {"ready", "ca-out", "connect-answer", "peer-netns", "peer-interface",
                                   "agent-address"});
  const std::string email = env_or_fail("MG_DEMO_EMAIL");
  const std::string password = env_or_fail("MG_DEMO_PASSWORD");
  const std::string connect_answer = read_file(opts["connect-answer"]);
  const char* disconnect_setting = std::getenv("MG_DEMO_DISCONNECT");
  const std::string disconnect = disconnect_setting != nullptr && *disconnect_setting != '\0' ? disconnect_setting
                                                                                               : "Unrestricted";
  if (disconnect != "Unrestricted" && disconnect != "Pause" && disconnect != "Never") {
    fail("MG_DEMO_DISCONNECT must be Unrestricted, Pause or Never, not " + disconnect);
  }
  const sigset_t stop = block_stop_signals();

  // Only the key of the device that connected last may use the tunnel.
  // Declared before the server, whose thread uses them until it stops.
  std::mutex key_mutex;
  std::string admitted_key;
  const std::vector<std::string> wg = {"ip", "netns", "exec", opts["peer-netns"], "wg", "set", opts["peer-interface"],
                                       "peer"};

  fake_mg::FakeMg server;
  fake_mg::Account account = server.account();
  account.email = email;
  account.first_name = "Demo";
  account.last_name = "User";
  account.company_name = "Demo Company";
  server.set_account(account);
  fake_mg::TelemetrySink telemetry(server);
  fake_mg::FakeWebSocket websocket(server);

  server.on("GET", std::string(fake_mg::paths::kControlPolicy),
            fake_mg::Reply::json(R"({"wifi_protection":"default_false","launch_on_login":"default_true",)"
                                 R"("disconnect_on_quit":"default_false","allow_logout":true,"allow_disconnect":")" +
                                 disconnect + R"(","device_exemptions":[]})"));

  const auto refused = fake_mg::Reply::json(R"({"detail":"Unable to log in with provided credentials."})", 400);
  server.on("POST", std::string(fake_mg::paths::kLoginAgent), [email, refused](const fake_mg::RecordedRequest& r) {
    if (json_string(r.body, "email") != email) return refused;
    return fake_mg::Reply::json(R"({"token":"login-token","type":"internal"})");
  });
  // The default answer signs anyone in; the demo's user needs its password.
  auto login = [&server, password, refused](const fake_mg::RecordedRequest& r) {
    if (r.body.find("\"password\":" + fake_mg::json_quote(password)) == std::string::npos) return refused;
    const std::int64_t exp = fake_mg::unix_now() + server.account().token_lifetime.count();
    return fake_mg::Reply::json(R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":null,)"
                                R"("mode":null,"token":{"access":)" +
                                fake_mg::json_quote(fake_mg::access_token(server.account(), exp)) +
                                R"(,"refresh":"refresh-token"},"last_four_phone_number":null})");
  };
  server.on("POST", std::string(fake_mg::paths::kLoginPassword), login);

  server.on("POST", std::string(fake_mg::paths::kPeerConnect), [&, connect_answer](const fake_mg::RecordedRequest& r) {
    const auto key = json_string(r.body, "public_key");
    if (!key || !is_wireguard_key(*key)) return fake_mg::Reply::json(R"({"detail":"Invalid public key."})", 400);
    std::lock_guard lock(key_mutex);
    if (*key != admitted_key) {
      auto add = wg;
      add.insert(add.end(), {*key, "allowed-ips", opts["agent-address"] + "/32"});
      if (!run(add)) {
        std::fprintf(stderr, "mg-demo: could not add the device's key to the peer\n");
        return fake_mg::Reply::json(R"({"detail":"The zone is unavailable."})", 503);
      }
      if (!admitted_key.empty()) {
        auto remove = wg;
        remove.insert(remove.end(), {admitted_key, "remove"});
        (void)run(remove);
      }
      admitted_key = *key;
    }
    return fake_mg::Reply::json(connect_answer);
  });

  write_file(opts["ca-out"], read_file(server.ca_file()));
  write_file(opts["ready"], "port=" + std::to_string(server.port()) + "\ntelemetry=" + telemetry.url() + "\n");
  wait_for_stop(stop);
  return 0;
}

// Answers each HTTP request with 204, one request per connection.
void serve_checks(int listener, int stop_fd) {
  for (;;) {
    pollfd ready[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
    if ((ready[1].revents & POLLIN) != 0) return;
    if ((ready[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd in{connection, POLLIN, 0};
      if (::poll(&in, 1, 2000) <= 0) break;
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
      constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
  }
}

int responders(int argc, char** argv) {
  auto opts = options(argc, argv, {"dns", "check", "name"});
  boost::system::error_code error;
  const auto dns_address = boost::asio::ip::make_address_v4(opts["dns"], error);
  if (error) fail("--dns is not an IPv4 address: " + opts["dns"]);
  const auto check_address = boost::asio::ip::make_address_v4(opts["check"], error);
  if (error) fail("--check is not an IPv4 address: " + opts["check"]);
  const sigset_t stop = block_stop_signals();

  base::net::testing::FakeDns dns(boost::asio::ip::udp::endpoint(dns_address, 53));
  dns.answer(opts["name"], {check_address});

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(80);
  at.sin_addr.s_addr = htonl(check_address.to_uint());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 16) != 0) {
    fail("check server at " + opts["check"] + ": " + std::strerror(errno));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  std::thread checks([&] { serve_checks(listener, pipe_fds[0]); });
  wait_for_stop(stop);
  (void)::write(pipe_fds[1], "x", 1);
  checks.join();
  ::close(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "service") return serve(argc, argv);
  if (mode == "responders") return responders(argc, argv);
  std::fprintf(stderr, "usage: mg-demo service|responders --NAME VALUE ...\n");
  return 2;
}
