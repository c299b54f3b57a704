// The tray client against the agent's real pipe server on a Unix socket:
// what the server learns of the peer, and frames both ways.

#include "tray_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "ipc/server.hpp"
#include "manager/src/platform/fake/fake_accounts.hpp"
#include "manager/src/platform/linux/test_support.hpp"

namespace mg_tray {
namespace {

using namespace std::chrono_literals;
using manager::platform::fake::FakeAccounts;

constexpr uid_t kNobody = 65534;

// Runs the server on a runtime with its own worker threads, while the test's thread plays the tray
// with blocking calls and uses block_on for the server's side.
class TrayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must let another account reach the socket.
    ::chmod(temp_.path().c_str(), 0755);
    // The folder and pipe name given here must lead to the path that socket() spells out.
    auto endpoint = manager::platform::make_pipe_endpoint(ipc::kPipeName, temp_.path() / "pipes");
    auto [server, connections] = ipc::PipeServer::start(runtime_.executor(), endpoint, accounts_, clock_);
    server_.emplace(std::move(server));
    connections_.emplace(std::move(connections));
    // The accept loop opens the socket once it runs.
    (void)base::async::testing::eventually([this] { return std::filesystem::exists(socket()); });
  }

  // The deadline is on the manual clock, which these tests do not advance.
  void TearDown() override { runtime_.block_on(server_->stop(clock_.now() + 10s)); }

  std::filesystem::path socket() const { return temp_.path() / "pipes" / "com.zelkorin.mg"; }

  // Blocks until the server has accepted a connection, so a test connects its tray first.
  ipc::PipeConnection next_connection() { return std::move(*runtime_.block_on(connections_->recv())); }

  // Members are destroyed in reverse order: the server and its receiver go before the runtime they
  // run on, and the folder with the socket goes last.
  manager::platform::testing::TempDir temp_{"mg-tray"};
  base::async::Runtime runtime_{{.worker_threads = 2}};
  base::async::ManualClock clock_;
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::optional<ipc::PipeServer> server_;
  std::optional<ipc::ConnectionReceiver> connections_;
};

TEST_F(TrayClientTest, MessagesBothWays) {
  auto tray = TrayClient::connect(socket());
  ASSERT_TRUE(tray) << tray.error().message();
  ipc::PipeConnection connection = next_connection();
  // Client and server share this process, so the peer the server sees is the test itself.
  EXPECT_EQ(connection.uid(), FakeAccounts::sid_of(::geteuid()));
  EXPECT_EQ(connection.pid(), static_cast<std::uint32_t>(::getpid()));

  auto incoming = connection.take_incoming();
  ASSERT_TRUE(tray->send({ipc::msg::FetchAzClientId{}, 4}));
  auto request = runtime_.block_on(incoming->recv());
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (ipc::MessageWrapper{ipc::msg::FetchAzClientId{}, 4}));

  // The reply carries the request's number, 4, and the tray must get both the message and that
  // number back.
  ipc::pipe_send_reply(connection, ipc::msg::AzClientId{"client"}, 4);
  auto reply = tray->receive(10s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, (ipc::MessageWrapper{ipc::msg::AzClientId{"client"}, 4}));

  // The connection is still open and idle, so the short wait must end as Timeout, not as Closed.
  auto nothing = tray->receive(10ms);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ClientError::Kind::Timeout);
}

TEST_F(TrayClientTest, ConnectAsAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another account needs root";
  auto tray = TrayClient::connect_as(socket(), kNobody, kNobody);
  ASSERT_TRUE(tray) << tray.error().message();
  ipc::PipeConnection connection = next_connection();
  EXPECT_EQ(connection.uid(), FakeAccounts::sid_of(kNobody));
  // The child has exited by now, but the socket keeps the credentials of the process that
  // connected it.
  EXPECT_EQ(connection.pid(), static_cast<std::uint32_t>(tray->peer_pid()));
  // Shows that the connection was made by the child and not by the test process.
  EXPECT_NE(tray->peer_pid(), ::getpid());

  // The agent closing the connection is seen as such.
  { auto gone = std::move(connection); }
  // True needs the end of the connection itself: a mere timeout after ten seconds would give
  // false.
  EXPECT_TRUE(tray->wait_closed(10s));
}

TEST_F(TrayClientTest, NoAgentNoConnection) {
  // Nothing was created at this path, so the connect step itself fails and no client comes back.
  auto tray = TrayClient::connect(temp_.path() / "none");
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().kind, ClientError::Kind::Connect);
}

}  // namespace
}  // namespace mg_tray
