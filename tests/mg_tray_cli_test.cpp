// The command line of mg-tray, as people and scripts use it: help, mistakes
// told before connecting, no agent, a pause the policy does not grant, and
// the password asked for on a terminal. The agent is a scripted stand-in on
// a socket of the test's own, answering each request with what the case
// needs.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/frame.hpp"
#include "ipc/message.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tests::support::Environment;
using tests::support::kPatience;
using tests::support::Outcome;
using tests::support::run;
using tests::support::TempDir;

// What the stand-in answers to one request: the messages it sends back.
using Answer = std::function<std::vector<ipc::Message>(const ipc::Message&)>;

// Returns a descriptor that the caller has to close, or -1 when a step failed. Binding creates a
// file at `path` that outlives the descriptor, so a second call for the same path fails until that
// file is removed.
int listening_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and at most one byte less than its size is copied, so the path keeps
  // its terminating zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly `n` bytes; false at the end of the stream or when `stop` is set.
bool read_exactly(int fd, std::uint8_t* out, std::size_t n, const std::atomic<bool>& stop) {
  // A stream may hand over a frame in pieces, so the loop goes on until all bytes are in. With n =
  // 0, an empty payload, it returns true without touching the descriptor.
  while (n > 0) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (stop) return false;
    // The 50 ms limit is what lets `stop` be noticed while the peer is silent; a plain blocking
    // read could keep the destructor's join waiting.
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll: go round again and look at `stop` first.
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, out, n);
    // Zero is the end of the stream, a negative value an error; both end the frame.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A stand-in for the agent's end of the pipe: one connection at a time,
// greeted with `greeting` as the agent greets each, and each request
// recorded and answered by `answer`; a FetchAzClientId also with the id, as
// the agent answers it once it has handled the requests before it.
class ScriptedAgent {
 public:
  // The default greeting is a default State, which some tests rely on for a user who is not signed
  // in.
  ScriptedAgent(std::filesystem::path socket, Answer answer, ipc::State greeting = {})
      : listener_(listening_socket(socket)), answer_(std::move(answer)), greeting_(std::move(greeting)) {
    // Started in the body, when all members are set up. Without a listener there is no thread, and
    // tests find that out through listening().
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  // The thread holds `this`, so a copy would have neither a thread nor a listener of its own.
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;
  // The order matters: tell the thread to stop, wait for it, and close the listener last, so that
  // the thread never polls a closed descriptor. The socket's file stays on disk.
  ~ScriptedAgent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // To be asserted before mg-tray runs; otherwise a failed bind would look like a fault of
  // mg-tray.
  bool listening() const { return listener_ >= 0; }

  // Returns a copy made under the lock, because the thread may be recording another request at
  // that moment. Requests are in the order of their arrival.
  std::vector<ipc::Message> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      // Wakes at least every 50 ms to look at stop_; errors and timeouts are treated alike.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      converse(fd);
      ::close(fd);
    }
  }

  // Talks to one client: the greeting first, unasked, then one round per request. It ends when the
  // client closes, a frame cannot be decoded, a send falls short or stop_ is set; serve() then
  // closes the descriptor.
  void converse(int fd) {
    std::vector<std::uint8_t> hello;
    ipc::append_frame(ipc::MessageWrapper{.msg = ipc::msg::State{greeting_}, .id = 1}, hello);
    // MSG_NOSIGNAL turns a client that has already gone into a failed send; a SIGPIPE would end
    // the whole test program.
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return;
    while (true) {
      std::uint8_t header[ipc::kFrameHeaderSize];
      if (!read_exactly(fd, header, sizeof header, stop_)) return;
      // The header is the payload's length with the highest byte first: 00 00 01 02 gives 1 * 256
      // + 2 = 258.
      const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                 (std::size_t{header[2]} << 8) | std::size_t{header[3]};
      std::vector<std::uint8_t> payload(length);
      if (!read_exactly(fd, payload.data(), length, stop_)) return;
      auto request = ipc::deserialize_message_wrapper(payload);
      if (!request) return;
      {
        // Recorded before the answer is sent, so once mg-tray has seen an answer, its request is
        // in requests(). The lock is released before answer_ runs, so a slow answer does not hold
        // up a reader.
        const std::lock_guard lock(mutex_);
        requests_.push_back(request->msg);
      }
      std::vector<std::uint8_t> out;
      // All messages for one request are gathered in a single buffer and go out together, in the
      // order given. They carry the fixed id 1, not the id of the request.
      for (ipc::Message& message : answer_(request->msg)) {
        ipc::append_frame(ipc::MessageWrapper{.msg = std::move(message), .id = 1}, out);
      }
      // This reply does carry the request's id, and it comes after whatever answer_ returned. As
      // requests are handled one after another, its arrival tells the client that the requests
      // before it have been dealt with, even those left without an answer.
      if (std::holds_alternative<ipc::msg::FetchAzClientId>(request->msg)) {
        ipc::append_frame(ipc::MessageWrapper{.msg = ipc::msg::AzClientId{"client-id"}, .id = request->id}, out);
      }
      // An empty answer sends nothing, and the conversation goes on to the next request.
      if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        return;
      }
    }
  }

  int listener_;
  Answer answer_;
  ipc::State greeting_;
  std::atomic<bool> stop_{false};
  // Guards requests_ alone; mutable so that the const requests() can take it.
  mutable std::mutex mutex_;
  std::vector<ipc::Message> requests_;
  std::thread thread_;
};

// A password account that any password signs in; the `Login` requests are
// kept by the stand-in.
std::vector<ipc::Message> password_account(const ipc::Message& request) {
  if (std::holds_alternative<ipc::msg::QueryUserType>(request)) {
    return {ipc::msg::UserType{ipc::LoginFlow{ipc::login_flow::Internal{}}}};
  }
  if (std::holds_alternative<ipc::msg::Login>(request)) return {ipc::msg::LoginResult{}};
  return {};
}

// Picks the passwords out of the recorded requests in the order they came. An empty result means
// that no Login was sent at all.
std::vector<std::string> passwords_sent(const ScriptedAgent& agent) {
  std::vector<std::string> passwords;
  for (const ipc::Message& request : agent.requests()) {
    if (const auto* login = std::get_if<ipc::msg::Login>(&request)) passwords.push_back(login->password.expose());
  }
  return passwords;
}

// The test's environment without what would steer mg-tray elsewhere.
Environment plain_environment() {
  // MARROWGATE_PIPE_DIR would choose another socket folder, and MG_TRAY_PASSWORD would supply a
  // password where a test expects a prompt or standard input to be used.
  return Environment::inherited().unset("MARROWGATE_PIPE_DIR").unset("MG_TRAY_PASSWORD").unset("MG_TRAY_CODE");
}

// Gives a test a folder for its sockets and a way to run mg-tray, but no agent: a test that needs
// one creates a ScriptedAgent with the greeting and answers of its case.
class MgTrayCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  std::filesystem::path path(const std::string& name) const { return temp_.path() / name; }
  // A socket path of the test's folder that nothing listens at.
  std::string nowhere() const { return path("nothing.sock").string(); }

  // The default environment is built anew at each call that leaves it out.
  Outcome tray(std::vector<std::string> args, const Environment& environment = plain_environment()) const {
    return run(MG_TRAY, args, environment);
  }

  // Removed from use after the test's own agents, which are locals of the test body and end before
  // the fixture does.
  TempDir temp_{"mg-tray-cli"};
};

// The --socket cases point at a path without a listener, where an attempt to connect ends with
// exit code 3. Exit code 0 and an empty standard error therefore show that help is settled before
// connecting.
TEST_F(MgTrayCli, HelpGoesToStandardOutput) {
  // After a command too, where it would otherwise be a user, a zone or a
  // text: help, never data.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"},
           {"-h"},
           {"help"},
           {"--socket", nowhere(), "--help"},
           {"--timeout", "3", "help"},
           {"--socket", nowhere(), "login", "--help"},
           {"--socket", nowhere(), "login", "alice@example.com", "-h"},
           {"--socket", nowhere(), "settings", "-h"},
           {"--socket", nowhere(), "teleport", "zone", "--help"},
           {"--socket", nowhere(), "debug-log", "--help"},
           {"--socket", nowhere(), "state", "--help"}}) {
    const Outcome outcome = tray(args);
    EXPECT_EQ(outcome.exit_code, 0) << args.back();
    EXPECT_THAT(outcome.out, StartsWith("usage: mg-tray ")) << args.back();
    EXPECT_THAT(outcome.out, HasSubstr("MARROWGATE_PIPE_DIR")) << args.back();
    EXPECT_EQ(outcome.err, "") << args.back();
  }
}

// Each mistake is told in one line, then the usage.
TEST_F(MgTrayCli, MistakesAreToldBeforeConnecting) {
  // The common part of the `settings` messages; each case adds the offending argument in quotes.
  const std::string settings_form =
      "settings takes NAME=true or NAME=false with a NAME of disconnect_on_quit, launch_on_login, wifi_protection or "
      "desktop_notifications, not ";
  struct Case {
    std::vector<std::string> args;
    std::string wrong;
  };
  // The table covers options before and after the command: "watch --timeout -1" takes "-1" as the
  // value, not as another option. In the case with "=false" the first setting is valid, so the
  // message has to name the second. Zero is refused as a timeout just as a negative number is.
  for (const Case& c : std::vector<Case>{
           {{"bogus"}, "no command \"bogus\""},
           {{}, "no command"},
           {{"--colour"}, "no option \"--colour\""},
           {{"--timeout", "soon", "state"}, "--timeout takes a whole number of seconds above 0, not \"soon\""},
           {{"--timeout", "0", "state"}, "--timeout takes a whole number of seconds above 0, not \"0\""},
           {{"watch", "--timeout", "-1"}, "--timeout takes a whole number of seconds above 0, not \"-1\""},
           {{"state", "--timeout"}, "--timeout takes SECONDS"},
           {{"login"}, "login takes USER, not 0 arguments"},
           {{"login", "alice@example.com", "extra"}, "login takes USER, not 2 arguments"},
           {{"state", "extra"}, "state takes no arguments, not 1 argument"},
           {{"pause", "now"}, "pause takes no arguments, not 1 argument"},
           {{"settings", "wifi_protection"}, settings_form + "\"wifi_protection\""},
           {{"settings", "wifi_protection=yes"}, settings_form + "\"wifi_protection=yes\""},
           {{"settings", "colour=true"}, settings_form + "\"colour=true\""},
           {{"settings", "launch_on_login=true", "=false"}, settings_form + "\"=false\""},
           {{"teleport", "zone"}, "teleport takes ZONE REASON [--challenge], not 1 argument"},
           {{"teleport", "zone", "lab", "--now"}, "teleport's third argument can only be --challenge, not \"--now\""},
           {{"teleport", "zone", "lab", "--challenge", "extra"}, "teleport takes ZONE REASON [--challenge], not 4 arguments"},
           {{"debug-log"}, "debug-log takes TEXT, not 0 arguments"},
           {{"debug-log", "one", "two"}, "debug-log takes TEXT, not 2 arguments"},
       }) {
    // The socket without a listener is put in front of every case. Had mg-tray tried to connect
    // first, the result would be exit code 3 and not 2. The case without arguments thus still
    // passes --socket and is told "no command".
    std::vector<std::string> line = {"--socket", nowhere()};
    line.insert(line.end(), c.args.begin(), c.args.end());
    const Outcome outcome = tray(line);
    EXPECT_EQ(outcome.exit_code, 2) << ::testing::PrintToString(c.args) << outcome.err;
    // The newline after the message makes it the complete first line; the usage is checked by its
    // beginning.
    EXPECT_THAT(outcome.err, StartsWith("mg-tray: " + c.wrong + "\nusage: mg-tray ")) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.out, "") << ::testing::PrintToString(c.args);
  }
}

// Exit code 3 is kept for a missing agent, apart from 2 for mistakes and 1 for refusals. Two ways
// of missing are covered: no socket file at all, and a file left behind by a listener that has
// closed.
TEST_F(MgTrayCli, WithoutAnAgentSaysWhereNoneListens) {
  const std::filesystem::path pipes = path("pipes");
  std::filesystem::create_directory(pipes);
  // A socket file whose listener has gone: connecting is refused.
  const std::filesystem::path stale = path("stale.sock");
  ::close(listening_socket(stale));
  // Closing the descriptor does not remove the file made by bind. Without the file, this case
  // would repeat the one of a path that does not exist.
  ASSERT_TRUE(std::filesystem::exists(stale));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment environment;
    std::string err;
  };
  // When the path comes from the environment, the message adds which variable led there; a path
  // given with --socket is reported without such a note.
  const std::vector<Case> cases = {
      {"the folder of the environment", {"state"}, plain_environment().set("MARROWGATE_PIPE_DIR", pipes.string()),
       "mg-tray: no agent listens at " + (pipes / "com.zelkorin.mg").string() +
           " (the pipe folder that MARROWGATE_PIPE_DIR names)\n"},
      {"a socket of the command line", {"--socket", nowhere(), "connect"}, plain_environment(),
       "mg-tray: no agent listens at " + nowhere() + "\n"},
      {"a socket nobody listens at any more", {"--socket", stale.string(), "state"}, plain_environment(),
       "mg-tray: no agent listens at " + stale.string() + "\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = tray(c.args, c.environment);
    EXPECT_EQ(outcome.exit_code, 3) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
  }
  // The default folder, where no agent of this machine listens.
  if (!std::filesystem::exists("/run/marrowgate/com.zelkorin.mg")) {
    // Checked just on machines without an agent's socket at the default path, since a live agent
    // would answer there. The variable is unset in plain_environment(), which the message says
    // too.
    EXPECT_EQ(tray({"state"}).err,
              "mg-tray: no agent listens at /run/marrowgate/com.zelkorin.mg "
              "(the default pipe folder, as MARROWGATE_PIPE_DIR is not set)\n");
  }
}

// A relative pipe folder would be taken from wherever mg-tray runs, not
// where the agent listens (which refuses one too); --socket makes the
// variable moot.
TEST_F(MgTrayCli, ARelativePipeFolderIsRefused) {
  // The same environment serves both halves of the test: refused with exit code 2 when the
  // variable is needed, and passed over when --socket is given, where the result is the ordinary
  // exit code 3.
  const Environment relative = plain_environment().set("MARROWGATE_PIPE_DIR", "rel/pipes");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"state"}, {"connect"}, {"watch"}}) {
    const Outcome outcome = tray(args, relative);
    EXPECT_EQ(outcome.exit_code, 2) << args[0];
    EXPECT_EQ(outcome.err, "mg-tray: MARROWGATE_PIPE_DIR is not an absolute path: 'rel/pipes'\n") << args[0];
    EXPECT_EQ(outcome.out, "") << args[0];
  }
  const Outcome given = tray({"--socket", nowhere(), "state"}, relative);
  EXPECT_EQ(given.exit_code, 3);
  EXPECT_EQ(given.err, "mg-tray: no agent listens at " + nowhere() + "\n");
}

// Builds a Connection with a state and, if given, the time until which it is paused; all other
// fields keep their defaults.
ipc::Connection connection(ipc::ConnectionState state, std::optional<ipc::LocalDateTime> until = std::nullopt) {
  ipc::Connection connection;
  connection.state = state;
  connection.reconnect_deadline = until;
  return connection;
}

TEST_F(MgTrayCli, PauseSaysWhatTheAgentDid) {
  const auto until = ipc::LocalDateTime::from_parts(2026, 3, 5, 14, 7, 9);
  // Without this check an invalid date would leave the optional empty, and the "paused" case would
  // quietly turn into the case of no pause granted.
  ASSERT_TRUE(until);
  struct Case {
    const char* name;
    ipc::Connection answer;
    std::string out;
    int exit_code;
    std::string err = "";
  };
  // The answer's state and deadline decide together. Disconnected with a deadline is a pause;
  // Disconnected or Disconnecting without one means that the tunnel went down but no pause was
  // granted, still exit code 0. Connected means that the request changed nothing, which is a
  // refusal with exit code 1.
  const std::vector<Case> cases = {
      {"paused", connection(ipc::ConnectionState::Disconnected, until),
       "paused until 2026-03-05T14:07:09\n", 0},
      {"no pause granted: disconnected", connection(ipc::ConnectionState::Disconnected),
       "disconnected: the control policy grants no pause\n", 0},
      {"no pause granted: disconnecting", connection(ipc::ConnectionState::Disconnecting),
       "disconnected: the control policy grants no pause\n", 0},
      // A refusal, as every refusal, on standard error alone.
      {"refused", connection(ipc::ConnectionState::Connected), "", 1,
       "mg-tray: pause refused: the agent kept the connection (Connected)\n"},
  };
  // The greeting must show a signed-in user, because mg-tray refuses a pause for a signed-out one
  // before asking the agent.
  ipc::State signed_in;
  signed_in.identity.logged_in = true;
  signed_in.connection = connection(ipc::ConnectionState::Connected);
  for (const Case& c : cases) {
    const std::filesystem::path socket = path(std::string("pause-") + std::to_string(&c - cases.data()) + ".sock");
    const ScriptedAgent agent(
        socket,
        [&c](const ipc::Message& request) -> std::vector<ipc::Message> {
          // A pause travels as a Disconnect; what sets it apart is the deadline in the Connection
          // that comes back.
          if (std::holds_alternative<ipc::msg::Disconnect>(request)) return {ipc::msg::Connection{c.answer}};
          return {};
        },
        signed_in);
    ASSERT_TRUE(agent.listening());
    const Outcome outcome = tray({"--socket", socket.string(), "pause"});
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
}

// Every connection starts with the agent's State; what a request changed
// comes after it, from the request's answer or a newer State that the
// tenancy sent first. A refusal is an error, never an answer.
TEST_F(MgTrayCli, TellsWhatTheRequestLeftOrThatItWasRefused) {
  ipc::State greeting;
  greeting.identity.logged_in = true;
  greeting.connection = connection(ipc::ConnectionState::Connected);
  // Gives a State that differs from the greeting in just what `change` touches, so the result of a
  // case can come from that difference alone.
  const auto with = [&](auto change) {
    ipc::State state = greeting;
    change(state);
    return ipc::Message(ipc::msg::State{state});
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<ipc::Message> answer;
    int exit_code;
    std::string printed;  // a part of standard output, or "" for none
    std::string error;    // the start of standard error
  };
  const std::vector<Case> cases = {
      {"a change of settings",
       {"settings", "wifi_protection=true"},
       {with([](ipc::State& s) { s.settings.wifi_protection = true; })},
       0, "wifi_protection: true", ""},
      {"a logout", {"logout"}, {with([](ipc::State& s) { s.identity.logged_in = false; })}, 0, "logged_in: false", ""},
      {"a logout refused: no answer", {"logout"}, {}, 1, "", "mg-tray: logout refused: "},
      {"a disconnect refused", {"disconnect"}, {ipc::msg::Connection{connection(ipc::ConnectionState::Connected)}}, 1,
       "", "mg-tray: disconnect refused: the agent kept the connection (Connected)\n"},
      {"a disconnect shown by a newer State",
       {"disconnect"},
       {with([](ipc::State& s) { s.connection = connection(ipc::ConnectionState::Disconnected); })},
       0, "connection: Disconnected\n", ""},
  };
  for (const Case& c : cases) {
    const std::filesystem::path socket = path("answer-" + std::to_string(&c - cases.data()) + ".sock");
    const ScriptedAgent agent(
        socket,
        [&c](const ipc::Message& request) -> std::vector<ipc::Message> {
          // Nothing extra for this request, since converse() adds the id itself. Returning
          // c.answer here would send the case's messages a second time, and would give the "no
          // answer" case nothing different to test.
          if (std::holds_alternative<ipc::msg::FetchAzClientId>(request)) return {};
          return c.answer;
        },
        greeting);
    ASSERT_TRUE(agent.listening());
    // Bounds each run to five seconds, so that a result which never comes ends the case in a
    // failure.
    std::vector<std::string> line = {"--socket", socket.string(), "--timeout", "5"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    const Outcome outcome = tray(line);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name << ": " << outcome.err;
    if (c.printed.empty()) {
      EXPECT_EQ(outcome.out, "") << c.name;
    } else {
      EXPECT_THAT(outcome.out, HasSubstr(c.printed)) << c.name;
    }
    EXPECT_THAT(outcome.err, StartsWith(c.error)) << c.name;
    // Counts lines on standard error: exactly one for a refusal, so no usage text follows it, and
    // none when no error is expected.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), c.error.empty() ? 0 : 1) << c.name;
  }
}

// connect and disconnect tell the Connection their request left in one line,
// as state does; a tunnel the agent keeps Disabled says why, from the
// accounts with an active session that the Connection lists.
TEST_F(MgTrayCli, ConnectAndDisconnectTellTheConnectionInALine) {
  // Fills in a gateway and a peer id in every case, although no expected line mentions them. As
  // the output is compared whole, printing either would fail the test.
  const auto with_users = [](ipc::ConnectionState state, std::vector<std::pair<std::uint32_t, std::string>> users) {
    ipc::Connection c = connection(state);
    c.active_users = std::move(users);
    c.local_gateway = "192.0.2.1";
    c.peer_id = 7;
    return c;
  };
  ipc::Connection connected = with_users(ipc::ConnectionState::Connected, {{1, "alice@WORKGROUP"}});
  connected.zone_name = "Demo Zone";
  connected.iface_ip = "198.51.100.1";
  struct Case {
    const char* name;
    std::string command;
    ipc::Connection answer;
    std::string out;
  };
  // The reason for Disabled follows from the number of active users: two make the tunnel nobody's,
  // a single one makes it that account's alone, and none leaves another account's tunnel as the
  // reason. The connected and disconnected cases list alice as well, to show that users are named
  // for Disabled alone.
  const std::vector<Case> cases = {
      {"connecting", "connect", with_users(ipc::ConnectionState::Connecting, {}), "connection: Connecting\n"},
      {"connected", "connect", connected, "connection: Connected, zone Demo Zone, address 198.51.100.1\n"},
      {"disabled: two active sessions", "connect",
       with_users(ipc::ConnectionState::Disabled, {{1, "alice@WORKGROUP"}, {2, "bob@WORKGROUP"}}),
       "connection: Disabled (the tunnel is nobody's while 2 accounts have active sessions: alice@WORKGROUP, "
       "bob@WORKGROUP)\n"},
      {"disabled: another account's session", "connect",
       with_users(ipc::ConnectionState::Disabled, {{2, "bob@WORKGROUP"}}),
       "connection: Disabled (the tunnel is for the account with the active session alone: bob@WORKGROUP)\n"},
      {"disabled: no session known", "connect", with_users(ipc::ConnectionState::Disabled, {}),
       "connection: Disabled (another account's tunnel holds the machine's routes)\n"},
      {"disconnected", "disconnect", with_users(ipc::ConnectionState::Disconnected, {{1, "alice@WORKGROUP"}}),
       "connection: Disconnected\n"},
  };
  ipc::State signed_in;
  signed_in.identity.logged_in = true;
  signed_in.connection = connection(ipc::ConnectionState::Connected);
  for (const Case& c : cases) {
    const std::filesystem::path socket = path("line-" + std::to_string(&c - cases.data()) + ".sock");
    const ScriptedAgent agent(
        socket,
        [&c](const ipc::Message& request) -> std::vector<ipc::Message> {
          // Both commands get the same scripted Connection, so the printed line depends on the
          // answer and not on which request was sent.
          if (std::holds_alternative<ipc::msg::Connect>(request) || std::holds_alternative<ipc::msg::Disconnect>(request)) {
            return {ipc::msg::Connection{c.answer}};
          }
          return {};
        },
        signed_in);
    ASSERT_TRUE(agent.listening());
    const Outcome outcome = tray({"--socket", socket.string(), c.command});
    EXPECT_EQ(outcome.exit_code, 0) << c.name << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.out) << c.name;
    EXPECT_EQ(outcome.err, "") << c.name;
  }
}

// A tray offers no Connect or pause to a signed-out user; the agent would
// take a Connect without a word, and answer a pause's Disconnect with the
// tunnel down it already was: mg-tray refuses both without asking.
TEST_F(MgTrayCli, ConnectOrPauseWhileSignedOutIsRefused) {
  for (const std::string command : {"connect", "pause"}) {
    const std::filesystem::path socket = path("signed-out-" + command + ".sock");
    const ScriptedAgent agent(socket, [](const ipc::Message& request) -> std::vector<ipc::Message> {
      if (std::holds_alternative<ipc::msg::Connect>(request)) {
        return {ipc::msg::Connection{connection(ipc::ConnectionState::Connecting)}};
      }
      if (std::holds_alternative<ipc::msg::Disconnect>(request)) {
        return {ipc::msg::Connection{connection(ipc::ConnectionState::Disconnected)}};
      }
      return {};
    });
    ASSERT_TRUE(agent.listening());
    const Outcome outcome = tray({"--socket", socket.string(), command});
    EXPECT_EQ(outcome.exit_code, 1) << command;
    EXPECT_EQ(outcome.out, "") << command;
    EXPECT_EQ(outcome.err, "mg-tray: " + command + " refused: no account is signed in (mg-tray login USER first)\n");
    // The error text alone would not show that the agent was left out, so the recorded requests
    // are searched too. Requests of other kinds are allowed.
    EXPECT_TRUE(std::ranges::none_of(agent.requests(), [](const ipc::Message& m) {
      return std::holds_alternative<ipc::msg::Connect>(m) || std::holds_alternative<ipc::msg::Disconnect>(m);
    })) << command;
  }
}

// The State, and what a logout left, as one line per part in the agent's
// log form, but the connection's in a few words (`watch` shows the whole
// record): each part can be found, and read, on its own.
TEST_F(MgTrayCli, TheStateIsALineForEachPart) {
  // The zone id, gateway, peer id and active user are set although the connection line shows none
  // of them; the exact comparison of that line would reveal them.
  ipc::State greeting;
  greeting.identity.logged_in = true;
  greeting.connection = connection(ipc::ConnectionState::Connected);
  greeting.connection.iface_ip = "198.51.100.1";
  greeting.connection.zone_name = "Demo Zone";
  greeting.connection.zone_id = "zone-7";
  greeting.connection.local_gateway = "192.0.2.1";
  greeting.connection.peer_id = 7;
  greeting.connection.active_users = {{1, "alice@example.com"}};
  ipc::State logged_out = greeting;
  logged_out.identity.logged_in = false;
  // Replaces the connection as a whole, so the zone and the address of the greeting are gone and
  // must not appear in the line after the logout.
  logged_out.connection = connection(ipc::ConnectionState::Disconnected, ipc::LocalDateTime::from_parts(2026, 3, 5, 14, 7, 9));
  logged_out.connection.is_quarantined = true;
  logged_out.connection.is_teleported = true;
  struct Case {
    std::string command;
    std::vector<std::string> starts;
  };
  // Position counts: the first entry is the entire connection line, the others are the beginnings
  // of the lines that follow in this order.
  const std::vector<Case> cases = {
      {"state",
       {"connection: Connected, zone Demo Zone, address 198.51.100.1", "branding: None", "settings: Settings {",
        "identity: Identity { logged_in: true", "traffic: None"}},
      {"logout",
       {"connection: Disconnected, paused until 2026-03-05T14:07:09, quarantined, teleported", "branding: None",
        "settings: Settings {", "identity: Identity { logged_in: false", "traffic: None"}},
  };
  for (const Case& c : cases) {
    const std::filesystem::path socket = path(c.command + ".sock");
    const ScriptedAgent agent(
        socket,
        [&](const ipc::Message& request) -> std::vector<ipc::Message> {
          // `state` sends no Logout and so prints the greeting; `logout` gets the changed State.
          if (std::holds_alternative<ipc::msg::Logout>(request)) return {ipc::msg::State{logged_out}};
          return {};
        },
        greeting);
    ASSERT_TRUE(agent.listening());
    const Outcome outcome = tray({"--socket", socket.string(), c.command});
    EXPECT_EQ(outcome.exit_code, 0) << c.command << ": " << outcome.err;
    std::vector<std::string> lines;
    // Cuts the output at its newlines: "a\nb\n" gives "a" and "b", with `at` going 0, 2, 4. Text
    // after the last newline is not collected, so a final line without one makes the count below
    // too small.
    for (std::size_t at = 0, end; (end = outcome.out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(outcome.out.substr(at, end - at));
    }
    // Fatal because the loop below uses the same index for both vectors.
    ASSERT_EQ(lines.size(), c.starts.size()) << c.command << ":\n" << outcome.out;
    EXPECT_EQ(lines[0], c.starts[0]) << c.command;
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith(c.starts[i])) << c.command;
  }
}

// The scripts read mg-tray's output through one reader beside the tool
// (the demo's check and the performance table wait for Connected and a
// sign-in with it): it reads what the tool prints now, for each state.
TEST_F(MgTrayCli, TheScriptsReaderReadsTheStateAndTheSignInAsPrinted) {
  // Runs one function of the reader script with `output` on its standard input. With `bash -c`,
  // the first argument after the command text becomes $0, so the script's path reaches `source`
  // without being pasted into the command.
  const auto read = [this](const std::string& function, const std::string& output) {
    const std::filesystem::path printed = path("printed");
    // One file serves all calls, so it is truncated first. The temporary stream is closed at the
    // end of the statement, before bash opens the file.
    std::ofstream(printed, std::ios::trunc) << output;
    return tests::support::run_with_input("/bin/bash", {"-c", "source \"$0\" && " + function, MG_TRAY_OUTPUT_READER},
                                          plain_environment(), printed);
  };
  const std::pair<ipc::ConnectionState, std::string> states[] = {{ipc::ConnectionState::Connected, "Connected"},
                                                                 {ipc::ConnectionState::Connecting, "Connecting"},
                                                                 {ipc::ConnectionState::Disconnected, "Disconnected"}};
  for (const auto& [state, name] : states) {
    ipc::State greeting;
    greeting.identity.logged_in = true;
    greeting.connection = connection(state);
    greeting.connection.zone_name = "Demo Zone";
    const std::filesystem::path socket = path("state.sock");
    std::filesystem::remove(socket);
    // Answers no request: the greeting already holds the State that mg-tray prints.
    const ScriptedAgent agent(socket, [](const ipc::Message&) { return std::vector<ipc::Message>{}; }, greeting);
    ASSERT_TRUE(agent.listening());
    const Outcome shown = tray({"--socket", socket.string(), "state"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const Outcome connection_read = read("mg_tray_connection", shown.out);
    EXPECT_EQ(connection_read.exit_code, 0) << connection_read.err;
    // The reader must give the bare state even though the printed line goes on with the zone.
    EXPECT_EQ(connection_read.out, name + "\n") << shown.out;
  }

  const std::filesystem::path socket = path("login.sock");
  const ScriptedAgent agent(socket, password_account);
  ASSERT_TRUE(agent.listening());
  // The password comes from the environment, so this sign-in needs neither a prompt nor standard
  // input.
  const Outcome login = tray({"--socket", socket.string(), "login", "alice@example.com"},
                             plain_environment().set("MG_TRAY_PASSWORD", "pw"));
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(read("mg_tray_logged_in", login.out).exit_code, 0) << login.out;
  // The opposite check: a reader that accepted any text as a sign-in would pass the line above as
  // well.
  EXPECT_NE(read("mg_tray_logged_in", "error: wrong password\n").exit_code, 0);
}

// With a file as standard input, the password is its line without the newline, spaces kept. Both
// output streams are compared whole, so a "Password: " prompt on either would fail the test.
TEST_F(MgTrayCli, LoginTakesThePasswordFromStandardInputWithoutAPrompt) {
  const std::filesystem::path socket = path("agent.sock");
  const ScriptedAgent agent(socket, password_account);
  ASSERT_TRUE(agent.listening());
  const std::filesystem::path input = path("input");
  std::ofstream(input) << "pw from a script\n";
  const Outcome outcome =
      tests::support::run_with_input(MG_TRAY, {"--socket", socket.string(), "login", "alice@example.com"},
                                     plain_environment(), input);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "logged in\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_THAT(passwords_sent(agent), ::testing::ElementsAre("pw from a script"));
}

// mg-tray on a terminal of the test's own: the test holds the terminal's
// other end and a descriptor of the terminal itself, so that it sees the
// echo setting while mg-tray waits and after it has ended.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const Environment& environment) {
    // On failure pid_ stays -1 and started() tells the test.
    if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) return;
    // argv_text and env_text own the characters that argv and envp point at, so they must stay
    // alive and unchanged until execve has run.
    std::vector<std::string> argv_text = {MG_TRAY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const std::vector<std::string> env_text = environment.entries();
    std::vector<char*> argv;
    for (const std::string& arg : argv_text) argv.push_back(const_cast<char*>(arg.c_str()));
    // execve finds the end of the arguments, and likewise of the environment below, by this null
    // pointer.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    // The child never leaves this block: execve replaces it, or _exit ends it with 126 for the
    // terminal or 127 for the program. _exit skips the cleanup inherited from the test program,
    // which belongs to the parent.
    if (pid_ == 0) {
      ::close(master_);
      // A session of its own with the terminal as its controlling one, so
      // that the terminal's Ctrl-C reaches it.
      if (::login_tty(terminal_) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Ends a program that wait() has not collected, for instance after a failed assertion. The check
  // of exit_code_ keeps the signal from going to an id that has been collected and may since
  // belong to another process; the waitpid leaves no zombie behind.
  ~Terminal() {
    if (pid_ > 0 && exit_code_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (terminal_ >= 0) ::close(terminal_);
  }

  // Tells that the fork worked, not that mg-tray itself could be run; that failure shows as exit
  // code 126 or 127 from wait().
  bool started() const { return pid_ > 0; }

  // Reads what the program wrote until `text` has appeared (true) or the
  // patience is spent.
  bool wait_for(const std::string& text) {
    // A fixed end time, on a clock that does not jump, bounds the whole wait however many pieces
    // the text arrives in.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    // Searches everything shown so far, so text that arrived during an earlier wait is found at
    // once, and so is text split over two reads.
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      read_some(100ms);
    }
    return true;
  }

  void type(const std::string& text) const {
    // Writing to the master side is what typing at a keyboard would be: the terminal handles echo,
    // line ends and Ctrl-C before the program reads anything.
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Asks the terminal for its current settings through the test's own descriptor, which works
  // after the program has ended too. If they cannot be read, the answer is false.
  bool echoing() const {
    termios settings{};
    return ::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

  // Waits for the program's end, reading what it writes meanwhile; its exit
  // code as `Outcome::exit_code` has it.
  int wait() {
    // Reading goes on while waiting, since a program that writes more than the terminal can buffer
    // would block and never end. If the patience runs out, exit_code_ is still -1 and that is
    // returned.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (exit_code_ < 0 && std::chrono::steady_clock::now() < give_up) {
      read_some(50ms);
      int status = 0;
      // WNOHANG makes this a quick look: it returns 0 while the program runs, and its id once it
      // has ended.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal becomes 128 plus its number, as shells report it: SIGINT, which is 2,
        // gives 130.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // Collects output still lying in the terminal when the program ended; without this, a last
    // line such as "logged in" could be missing from shown().
    while (read_some(0ms)) {
    }
    return exit_code_;
  }

  // Everything the program wrote to the terminal, and the terminal's echo.
  const std::string& shown() const { return shown_; }

 private:
  // One step of reading: appends at most 1024 bytes to shown_ and returns true, or returns false
  // when nothing came within `patience` or the read failed. With 0 ms it takes just what is
  // already there.
  bool read_some(std::chrono::milliseconds patience) {
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
    char buffer[1024];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    shown_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int master_ = -1;
  // Kept open for the whole life of the object, so the terminal and its settings survive mg-tray's
  // exit and echoing() can still examine them.
  int terminal_ = -1;
  pid_t pid_ = -1;
  // Negative until the program has been collected; wait() and the destructor both use that to tell
  // whether it still has to be waited for.
  int exit_code_ = -1;
  std::string shown_;
};

TEST_F(MgTrayCli, LoginOnATerminalAsksForThePasswordWithoutEchoingIt) {
  const std::filesystem::path socket = path("agent.sock");
  const ScriptedAgent agent(socket, password_account);
  ASSERT_TRUE(agent.listening());
  Terminal terminal({"--socket", socket.string(), "login", "alice@example.com"}, plain_environment());
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.echoing());

  // Waiting for the prompt fixes the moment of the next check: by the time a user is asked to
  // type, echo must be off already.
  ASSERT_TRUE(terminal.wait_for("Password: ")) << terminal.shown();
  EXPECT_FALSE(terminal.echoing()) << "echo stays on while the password is typed";
  // The newline completes the line, which is what hands the typed text to the program.
  terminal.type("typed-secret-41\n");
  EXPECT_EQ(terminal.wait(), 0) << terminal.shown();

  EXPECT_THAT(terminal.shown(), HasSubstr("logged in"));
  // With echo on, the terminal would have sent the typed text back, and it would be in shown().
  EXPECT_THAT(terminal.shown(), Not(HasSubstr("typed-secret-41")));
  // The setting belongs to the terminal and not to the process, so mg-tray has to restore it
  // before it ends.
  EXPECT_TRUE(terminal.echoing()) << "the terminal is left without echo";
  // The password arrives at the agent once and without the newline that ended it.
  EXPECT_THAT(passwords_sent(agent), ::testing::ElementsAre("typed-secret-41"));
}

TEST_F(MgTrayCli, CtrlCAtThePasswordPromptLeavesTheTerminalEchoing) {
  const std::filesystem::path socket = path("agent.sock");
  const ScriptedAgent agent(socket, password_account);
  ASSERT_TRUE(agent.listening());
  Terminal terminal({"--socket", socket.string(), "login", "alice@example.com"}, plain_environment());
  ASSERT_TRUE(terminal.started());

  ASSERT_TRUE(terminal.wait_for("Password: ")) << terminal.shown();
  // Makes sure that echo is really off at this point; otherwise finding it on at the end would
  // prove nothing.
  ASSERT_FALSE(terminal.echoing());
  // No newline is needed: the terminal itself turns this byte into a SIGINT for its foreground
  // processes. That reaches mg-tray because the terminal is its controlling one.
  terminal.type("\x03");  // the terminal's interrupt character
  // 128 + 2 = 130, whether the signal ends the program or it exits with that code after tidying
  // up; wait() reports both alike.
  EXPECT_EQ(terminal.wait(), 128 + SIGINT) << terminal.shown();
  EXPECT_TRUE(terminal.echoing()) << "the terminal is left without echo";
  // Breaking off at the prompt must not send a Login, not even one with an empty password.
  EXPECT_TRUE(passwords_sent(agent).empty());
}

}  // namespace
