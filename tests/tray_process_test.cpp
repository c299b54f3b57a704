// The tray pipe of the running agent under mg-scm, spoken to by trays of a
// test account (a child process takes the account's uid, connects, and hands
// the connected socket back), byte for byte as the tray application would.
// These tests need root to connect as another account; without it they skip.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <iostream>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_harness.hpp"
#include "support/connection_flood.hpp"
#include "support/sanitizer.hpp"
#include "ipc/frame.hpp"
#include "tray_client.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using mg_tray::TrayClient;

constexpr const char* kService = tests::support::kAgentService;
// The test account: nobody, in nogroup.
constexpr uid_t kTrayUid = 65534;
constexpr gid_t kTrayGid = 65534;
constexpr const char* kAzureClientId = "9c0f1e2d-client";

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ' || text[i] == '|') {
      ++i;
      continue;
    }
    std::uint8_t byte = 0;
    std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    out.push_back(byte);
    i += 2;
  }
  return out;
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The resident set of a process in kB, from /proc.
std::optional<long> rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

bool is_state(const ipc::MessageWrapper& w) { return std::holds_alternative<ipc::msg::State>(w.msg); }

// The trays one account may keep at once.
constexpr int kTraysPerAccount = 8;

class TrayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "trays of a test account need root (fork, then setuid)";
    // The test account must reach the socket inside the test's folder.
    ASSERT_EQ(::chmod(harness_.dir().c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(harness_.start_manager(
        tests::support::clean_environment().set("MARROWGATE_PIPE_DIR", pipe_dir().string())));
  }

  std::filesystem::path pipe_dir() const { return harness_.dir() / "pipes"; }
  std::filesystem::path socket() const { return pipe_dir() / "com.zelkorin.mg"; }

  void start_agent() {
    ASSERT_NO_FATAL_FAILURE(harness_.install_agent(
        TRAY_TEST_AGENT, std::string("log_filter = \"Debug\"\nazure_client_id = \"") + kAzureClientId + "\"\n"));
    ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
  }

  // A tray of the test account, once the agent listens.
  std::optional<TrayClient> tray() {
    std::optional<TrayClient> client;
    tests::support::wait_until([&] {
      auto connected = TrayClient::connect_as(socket(), kTrayUid, kTrayGid);
      if (connected) client.emplace(std::move(*connected));
      return client.has_value();
    });
    if (!client) ADD_FAILURE() << "no tray connection to " << socket();
    return client;
  }

  // A tray of the test account that has had its greeting.
  std::optional<TrayClient> greeted_tray() {
    auto client = tray();
    if (!client || !greeting(*client)) return std::nullopt;
    return client;
  }

  // The first message, which must be a State.
  std::optional<ipc::State> greeting(TrayClient& client) {
    auto first = client.receive(10s);
    if (!first) {
      ADD_FAILURE() << "no greeting: " << first.error().message();
      return std::nullopt;
    }
    if (!is_state(*first)) {
      ADD_FAILURE() << "greeted with " << mg_tray::text_of(first->msg);
      return std::nullopt;
    }
    EXPECT_EQ(first->id % 2, 1u);
    return *std::get<ipc::msg::State>(first->msg).value;
  }

  std::vector<std::string> log_lines() const { return harness_.log_lines(); }

  bool log_has(const std::string& text) const {
    return tests::support::wait_until([&] {
      for (const auto& line : log_lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::size_t count_lines(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : log_lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string device_uuid() const {
    const auto lines = harness_.start_lines();
    const auto start = lines.empty() ? std::nullopt : tests::support::parse_start_line(lines.front());
    return start ? start->uuid : std::string();
  }

  pid_t agent_pid() const { return harness_.agent_pid(); }

  tests::support::AgentHarness harness_{"mg-tray", MG_SCM};
};

TEST_F(TrayProcessTest, ATrayIsGreetedWithTheStateOfItsAccount) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray_client = tray();
  ASSERT_TRUE(tray_client);
  TrayClient& client = *tray_client;
  auto state = greeting(client);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->identity.logged_in);
  EXPECT_EQ(state->identity.uuid, device_uuid());
  EXPECT_EQ(state->identity.hostname, host_name());
  EXPECT_TRUE(log_has(" INFO manager::adapters::client_interface: Client connected user=nobody@" + host_name() +
                      " pid=" + std::to_string(client.peer_pid())));
  // The socket everyone may use, in a folder only the agent may change.
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  EXPECT_THAT(harness_.manager().scm({"query", kService}).out, ::testing::StartsWith("state=STOPPED exit=0\n"));
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(TrayProcessTest, AnswersByteForByte) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray_client = greeted_tray();
  ASSERT_TRUE(tray_client);
  TrayClient& client = *tray_client;
  // FetchAzClientId with id 4.
  ASSERT_TRUE(client.send_bytes(hex("00 00 00 08 17 00 00 00 04 00 00 00")));
  auto payload = client.receive_frame(10s);
  ASSERT_TRUE(payload) << payload.error().message();
  const std::string id = kAzureClientId;
  std::vector<std::uint8_t> expected = hex("0E 00 00 00");
  expected.push_back(static_cast<std::uint8_t>(id.size()));
  expected.insert(expected.end(), 7, 0);
  expected.insert(expected.end(), id.begin(), id.end());
  for (std::uint8_t b : hex("04 00 00 00")) expected.push_back(b);
  EXPECT_EQ(*payload, expected);
}

TEST_F(TrayProcessTest, BadFramesAreSkippedAndAHugeOneEndsOnlyItsConnection) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray_client = greeted_tray();
  ASSERT_TRUE(tray_client);
  TrayClient& client = *tray_client;
  // A frame of length 0, one naming message index 31, then RequestState.
  ASSERT_TRUE(client.send_bytes(hex("00 00 00 00 | 00 00 00 08 1F 00 00 00 02 00 00 00 | "
                                    "00 00 00 08 07 00 00 00 06 00 00 00")));
  auto answer = client.receive(10s);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(is_state(*answer));
  EXPECT_EQ(answer->id % 2, 1u);
  EXPECT_TRUE(log_has(" WARN ipc: Unable to deserialize message: Io(Kind(UnexpectedEof))"));
  EXPECT_TRUE(log_has(" WARN ipc: Unable to deserialize message: Custom(\"invalid value: integer `31`, expected "
                      "variant index 0 <= i < 31\")"));

  auto other_client = greeted_tray();
  ASSERT_TRUE(other_client);
  TrayClient& other = *other_client;
  ASSERT_TRUE(client.send_bytes(hex("FF FF FF FF")));
  EXPECT_TRUE(client.wait_closed(10s));
  ASSERT_TRUE(other.send({ipc::msg::RequestState{}, 2}));
  auto served = other.receive(10s);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_TRUE(is_state(*served));
  EXPECT_TRUE(log_has(" WARN ipc: Closing client connection: frame of 4294967295 bytes announced, more than 1048576"));
}

TEST_F(TrayProcessTest, RequestsOfATrayAreAnsweredInOrderAndAnAccountKeepsItsNewestTrays) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  std::vector<TrayClient> trays;
  for (int i = 0; i < kTraysPerAccount; ++i) {
    auto next = greeted_tray();
    ASSERT_TRUE(next);
    trays.push_back(std::move(*next));
  }
  // Three requests in one write: their answers come in the same order.
  TrayClient& first = trays.front();
  std::vector<std::uint8_t> burst;
  for (const ipc::MessageWrapper& w : {ipc::MessageWrapper{ipc::msg::FetchAzClientId{}, 2},
                                       ipc::MessageWrapper{ipc::msg::RequestState{}, 4},
                                       ipc::MessageWrapper{ipc::msg::FetchAzClientId{}, 6}}) {
    ASSERT_TRUE(ipc::append_frame(w, burst));
  }
  ASSERT_TRUE(first.send_bytes(burst));
  auto a = first.receive(10s);
  auto b = first.receive(10s);
  auto c = first.receive(10s);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, (ipc::MessageWrapper{ipc::msg::AzClientId{kAzureClientId}, 2}));
  EXPECT_TRUE(is_state(*b));
  EXPECT_EQ(*c, (ipc::MessageWrapper{ipc::msg::AzClientId{kAzureClientId}, 6}));

  // One more of the account: its oldest is dropped, the newest served.
  ASSERT_TRUE(greeted_tray());
  EXPECT_TRUE(first.wait_closed(10s));
  EXPECT_TRUE(log_has(" WARN manager::adapters::client_interface: Dropped connection user_id=S-1-5-21-"));
  ASSERT_TRUE(trays[1].send({ipc::msg::FetchAzClientId{}, 8}));
  auto still = trays[1].receive(10s);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->id, 8u);
}

TEST_F(TrayProcessTest, AThousandConnectionsOfOneAccountPushOutOnlyItsOwnTrays) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  // Root's tray, connected first.
  std::optional<TrayClient> root;
  ASSERT_TRUE(tests::support::wait_until([&] {
    auto connected = TrayClient::connect(socket());
    if (connected) root.emplace(std::move(*connected));
    return root.has_value();
  }));
  ASSERT_TRUE(greeting(*root));
  const pid_t agent = agent_pid();
  ASSERT_NE(agent, 0);

  // The test account opens a thousand connections and holds them.
  tests::support::ConnectionFlood flood(socket(), kTrayUid, kTrayGid, 1000);
  std::size_t most_descriptors = 0;
  const bool all_connected = tests::support::wait_until(
      [&] {
        most_descriptors = std::max(most_descriptors, tests::support::open_descriptors(agent));
        return flood.connected() == 1000;
      },
      120s);
  ASSERT_TRUE(all_connected) << flood.connected() << " connected";
  // Every one of them has reached the agent's accept loop once a tray that
  // connects now is greeted: connections are accepted in turn. (Their lines
  // are charged to the account's log budget, so they cannot be counted.)
  std::optional<TrayClient> later;
  ASSERT_TRUE(tests::support::wait_until([&] {
    auto connected = TrayClient::connect(socket());
    if (connected) later.emplace(std::move(*connected));
    return later.has_value();
  }));
  ASSERT_TRUE(greeting(*later));
  most_descriptors = std::max(most_descriptors, tests::support::open_descriptors(agent));
  EXPECT_LT(most_descriptors, 300u);
  std::cout << "agent descriptors at most " << most_descriptors << " during 1000 connections\n";

  // Root's tray is still served.
  ASSERT_TRUE(root->send({ipc::msg::FetchAzClientId{}, 2}));
  auto answer = root->receive_until([](const ipc::MessageWrapper& w) { return w.id == 2; }, 10s);
  ASSERT_TRUE(answer) << answer.error().message();
  // Only the flooding account lost connections (as many of their lines as
  // its log budget allows).
  EXPECT_GE(count_lines("Dropped connection"), 1u);
  for (const auto& line : log_lines()) {
    if (line.find("Dropped connection") != std::string::npos) {
      ASSERT_THAT(line, HasSubstr("-65534 pid=" + std::to_string(flood.pid())));
    }
  }

  // The flood ends; the account's own trays work again, as many as it may keep.
  flood.stop();
  std::vector<TrayClient> trays;
  for (int i = 0; i < kTraysPerAccount; ++i) {
    auto next = greeted_tray();
    ASSERT_TRUE(next);
    trays.push_back(std::move(*next));
  }
  for (std::size_t i = 0; i < trays.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(2 * i + 2);
    ASSERT_TRUE(trays[i].send({ipc::msg::FetchAzClientId{}, id}));
    auto got = trays[i].receive_until([&](const ipc::MessageWrapper& w) { return w.id == id; }, 10s);
    EXPECT_TRUE(got) << i << ": " << got.error().message();
  }
  ASSERT_TRUE(root->send({ipc::msg::FetchAzClientId{}, 4}));
  EXPECT_TRUE(root->receive_until([](const ipc::MessageWrapper& w) { return w.id == 4; }, 10s));
}

TEST_F(TrayProcessTest, SixtyFourMegabytesOfTrayLogLinesGrowTheLogByLittle) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray_client = greeted_tray();
  ASSERT_TRUE(tray_client);
  TrayClient& client = *tray_client;
  const auto log_bytes = [&] {
    std::size_t n = 0;
    for (const auto& line : log_lines()) n += line.size();
    return n;
  };
  const std::size_t before = log_bytes();

  // 64 MiB as the largest lines a frame holds, then as 4 KiB lines, each
  // full of control characters that escaping would make larger.
  std::uint32_t id = 2;
  const auto flood = [&](std::size_t size, std::size_t count) {
    std::string text(size, '\x1b');
    std::vector<std::uint8_t> frame;
    for (std::size_t i = 0; i < count; ++i, id += 2) {
      frame.clear();
      if (!ipc::append_frame({ipc::msg::DebugLog{text}, id}, frame) || !client.send_bytes(frame)) return false;
    }
    return true;
  };
  ASSERT_TRUE(flood(ipc::kMaxPayloadSize - 64, 64));
  ASSERT_TRUE(flood(4096, 16384));
  // Requests are handled in order: once this is answered, the lines were.
  ASSERT_TRUE(client.send({ipc::msg::FetchAzClientId{}, id}));
  auto answer = client.receive_until([&](const ipc::MessageWrapper& w) { return w.id == id; }, 30s);
  ASSERT_TRUE(answer) << answer.error().message();

  const std::size_t grown = log_bytes() - before;
  std::cout << "the log grew by " << grown << " bytes\n";
  EXPECT_LT(grown, 4u << 20);
  EXPECT_TRUE(log_has("client-log-proxy: \\u{1b}\\u{1b}"));
  EXPECT_TRUE(log_has("...[truncated: " + std::to_string(ipc::kMaxPayloadSize - 64) + " bytes] user=nobody@"));
  EXPECT_TRUE(log_has(" log line(s) of this account's trays over its budget"));

  // Another tray is served as before.
  auto other = greeted_tray();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send({ipc::msg::FetchAzClientId{}, 2}));
  EXPECT_TRUE(other->receive(10s));
}

TEST_F(TrayProcessTest, ATrayThatDoesNotReadLosesTheOldestReplies) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto tray_client = greeted_tray();
  ASSERT_TRUE(tray_client);
  TrayClient& client = *tray_client;
  // Far more States than the socket holds, asked for a few at a time so
  // that none is lost on the way in; the tray reads nothing meanwhile.
  std::size_t asked = 1;  // the greeting
  for (std::uint32_t id = 2; asked < 800; id += 2) {
    std::vector<std::uint8_t> requests;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ipc::append_frame({ipc::msg::RequestState{}, id}, requests));
    ASSERT_TRUE(client.send_bytes(requests));
    asked += 8;
    ASSERT_TRUE(tests::support::wait_until([&] { return count_lines("message_handler: STATE ") >= asked; }));
  }
  std::size_t received = 0;
  while (client.receive(2s)) ++received;
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, asked);
  // The writer says what it dropped, unless the tray's own requests spent its
  // account's log budget first: then the next line that fits says how many
  // lines were left out.
  EXPECT_TRUE(tests::support::wait_until([&] {
    if (log_has(" WARN ipc: Writer dropped ")) return true;
    std::vector<std::uint8_t> line;
    if (ipc::append_frame({ipc::msg::DebugLog{"after"}, 0}, line)) (void)client.send_bytes(line);
    return log_has(" log line(s) of this account's trays over its budget");
  }, 120s));
}

TEST_F(TrayProcessTest, ConnectingAndLeavingAThousandTimesCostsNoMemory) {
  if (tests::support::kAddressSanitizer) GTEST_SKIP() << "RSS says nothing under AddressSanitizer: its quarantine keeps freed memory";
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const auto cycle = [&](int times) {
    for (int i = 0; i < times; ++i) {
      if (!greeted_tray()) return false;
    }
    return true;
  };
  // Warm up: afterwards the tenancy exists, the allocator has its caches,
  // and telemetry holds the most records it keeps (512; two per tray).
  ASSERT_TRUE(cycle(300));
  const pid_t pid = agent_pid();
  ASSERT_NE(pid, 0);
  const auto before = rss_kb(pid);
  ASSERT_TRUE(cycle(1000));
  const auto after = rss_kb(pid);
  ASSERT_TRUE(before && after);
  EXPECT_LE(*after - *before, 1024) << "RSS " << *before << " kB -> " << *after << " kB";
  std::cout << "agent RSS over 1000 trays: " << *before << " kB -> " << *after << " kB\n";
}

TEST_F(TrayProcessTest, TheFirstInstanceOwnsThePipe) {
  // A live listener already on the pipe.
  std::filesystem::create_directory(pipe_dir());
  ::chmod(pipe_dir().c_str(), 0755);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  ASSERT_NO_FATAL_FAILURE(start_agent());
  EXPECT_TRUE(log_has("ERROR ipc: failed to open new socket: another process listens on " + socket().string()));
  EXPECT_TRUE(log_has(" WARN manager::adapters::client_interface: server stopped accepting clients"));
  ASSERT_NO_FATAL_FAILURE(harness_.stop_agent());
  EXPECT_THAT(harness_.manager().scm({"query", kService}).out, ::testing::StartsWith("state=STOPPED exit=0\n"));
  // The other process's socket is left alone.
  EXPECT_TRUE(std::filesystem::exists(socket()));

  // Its process gone, the socket file stays behind: the agent replaces it.
  ::close(listener);
  ASSERT_NO_FATAL_FAILURE(harness_.start_agent());
  EXPECT_TRUE(greeted_tray());
}

}  // namespace
