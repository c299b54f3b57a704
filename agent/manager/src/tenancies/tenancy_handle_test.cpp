// The handle: sends and requests, what an ended tenancy gives, the
// operations with logic of their own and the forwarding of tunnel events.

#include "manager/src/tenancies/tenancy_handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/async/task.hpp"
#include "base/codec/diagnostic.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::tenancies {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;

// A stand-in for a tenancy's loop: records every command's diagnostic form
// and answers the posture-policy request.
struct Recorder {
  // Guards `commands`, which the recorder's task appends to while the test reads.
  std::mutex mutex;
  std::vector<std::string> commands;
  std::optional<data_model::DevicePosturePolicy> policy;

  // Returns a copy, so matchers work on a fixed list without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return commands;
  }
};

base::async::Awaitable<void> record_commands(CommandReceiver receiver, std::shared_ptr<Recorder> recorder) {
  for (;;) {
    auto command = co_await receiver.recv();
    // The queue has closed, which ends the recorder's task.
    if (!command) co_return;
    {
      std::lock_guard lock(recorder->mutex);
      // Recorded before any reply is sent, so a caller that has its answer can rely on its command
      // being in the list.
      recorder->commands.push_back(base::codec::diagnostic(*command));
    }
    // Any other request is dropped unanswered at the end of the iteration, and its caller gets
    // `TenancyClosed`.
    if (auto* fetch = std::get_if<cmd::FetchDevicePosturePolicy>(&*command)) {
      std::move(fetch->reply).send(recorder->policy);
    }
  }
}

class HandleTest : public TenancyTest {
 protected:
  ApiClient client() {
    {
      auto guard = storage_.try_lock();
      storage::save_user(**guard, kAlice.sid, "alice");
    }
    clients::marrowgate::ApiClientOptions options;
    options.ca_file = server_.ca_file();
    auto made = run(clients::marrowgate::new_api_client(runtime_.executor(), storage_, server_.api_url(),
                                                        std::string(kUuid), kAlice.sid, clock_, options));
    // Drops what the setup logged, since the tests match the log's full contents.
    log_.clear();
    return std::move(made.value());
  }

  // A handle whose commands the recorder takes.
  TenancyHandle recorded() {
    auto [sender, receiver] = base::async::mpsc::channel<TenancyCommand>(kCommandQueueCapacity);
    recorder_task_ = base::async::spawn(runtime_.executor(), "recorder", record_commands(std::move(receiver), recorder_));
    return TenancyHandle(client(), Commands(std::move(sender)));
  }

  // A handle of a tenancy whose loop has ended.
  TenancyHandle ended() {
    // `receiver` is destroyed on return, so the queue is already closed when the test first uses
    // the handle.
    auto [sender, receiver] = base::async::mpsc::channel<TenancyCommand>(kCommandQueueCapacity);
    return TenancyHandle(client(), Commands(std::move(sender)));
  }

  // Waits until the recorder holds `n` commands.
  std::vector<std::string> recorded_commands(std::size_t n) {
    // Waits for at least `n`; the list returned may be longer, and an exact matcher then fails.
    EXPECT_TRUE(eventually([&] { return recorder_->seen().size() >= n; }));
    return recorder_->seen();
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  base::async::Task<void> recorder_task_;
};

constexpr std::string_view kInactive =
    "ERROR manager::tenancies::tenancy_handle: Attempted to send message to inactive tenancy! SendError { .. }";

TEST_F(HandleTest, AnEndedTenancyTakesNothingAndAnswersNothing) {
  TenancyHandle handle = ended();
  EXPECT_FALSE(run(tenancy_handle_send(handle, cmd::Connect{})));
  EXPECT_THAT(log_.without_time(), ElementsAre(kInactive));

  log_.clear();
  auto connection = run(tenancy_connection_state(handle));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "Tenancy closed");
  EXPECT_FALSE(run(tenancy_pubkey(handle)));
  EXPECT_FALSE(run(tenancy_subscribe(handle)));
  EXPECT_FALSE(run(tenancy_fetch_settings(handle)));
  EXPECT_FALSE(run(tenancy_metadata(handle)));
  // The look-ups whose missing answer means something give it.
  EXPECT_EQ(run(tenancy_peer_id(handle)), std::nullopt);
  EXPECT_EQ(run(tenancy_fetch_posture_policy(handle)), std::nullopt);
  EXPECT_FALSE(run(tenancy_matches_user(handle, kAlice.sid)));
  auto metadata = run(send_metadata(handle));
  ASSERT_FALSE(metadata);
  EXPECT_EQ(clients::marrowgate::fmt_api_error(metadata.error()), "Tenancy closed");
  // One line for each of the calls since the clear: connection, pubkey, subscribe, settings,
  // metadata, peer id, posture policy, user match and `send_metadata`. A second line for any of
  // them would show here.
  EXPECT_EQ(log_.without_time().size(), 9u);
  for (const std::string& line : log_.without_time()) EXPECT_EQ(line, kInactive);
  // `send_metadata` gave up before its post, as it had no metadata to send.
  EXPECT_TRUE(server_.requests().empty());
}

// A loop that ends with the request still queued drops its reply.
TEST_F(HandleTest, ARequestDroppedUnansweredReportsTheClosedTenancy) {
  auto [sender, receiver] = base::async::mpsc::channel<TenancyCommand>(kCommandQueueCapacity);
  TenancyHandle handle(client(), Commands(std::move(sender)));
  auto request = base::async::spawn(runtime_.executor(), "request", tenancy_connection_state(handle));
  // Taking the command proves that it was queued; the temporary then dies with its reply sender.
  // That is why the line expected below is "Tenancy closed" and not the one about an inactive
  // tenancy.
  ASSERT_TRUE(eventually([&] { return receiver.try_recv().has_value(); }));
  auto answer = run(request.join());
  // The outer result is the join's, which must succeed; the inner one is the request's own, which
  // must fail.
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_THAT(log_.without_time(), ElementsAre("ERROR manager::tenancies::tenancy_handle: Tenancy closed"));
}

TEST_F(HandleTest, TunnelEventsAreForwardedInOrderAndALagIsCounted) {
  // Holds every forwarded command at once: the queue is drained only after the forwarder has
  // returned, and a full queue would keep it waiting forever.
  auto [sender, receiver] = base::async::mpsc::channel<TenancyCommand>(64);
  TenancyHandle handle(client(), Commands(std::move(sender)));
  auto [events, unused] = base::async::broadcast::channel<wireguard::WgEvent>(wireguard::kWgEventCapacity);
  // Subscribed before the first event is sent, so the listener falls behind by exactly the events
  // that do not fit.
  auto listener = events.subscribe();
  // One event more than the broadcast holds: event 1 is lost and 2 to 17 remain.
  for (std::uint64_t peer = 1; peer <= 17; ++peer) {
    (void)events.send(wireguard::wg_event::TrafficData{.data = {.tx = peer, .rx = 0}, .peer = peer});
  }
  {
    // Closing the broadcast ends the forwarder once it has read what is held.
    auto closing = std::move(events);
  }
  run(forward_tunnel_events(handle, std::move(listener)));

  // The first lag is logged at once with nothing left out before it, so the count is 1 + 0.
  EXPECT_THAT(log_.without_time(), ElementsAre(" WARN manager::tenancies::tenancy_handle: Dropped wg event! 1"));
  std::vector<std::uint64_t> peers;
  while (auto command = receiver.try_recv()) {
    auto& forwarded = std::get<cmd::TunnelEvent>(*command).value;
    peers.push_back(std::get<wireguard::wg_event::TrafficData>(forwarded).peer);
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t peer = 2; peer <= 17; ++peer) expected.push_back(peer);
  EXPECT_EQ(peers, expected);
}

TEST_F(HandleTest, OnlyALoggedOutResultLogsTheTenancyOut) {
  TenancyHandle handle = recorded();
  struct Case {
    ApiResult<void> result;
    bool logs_out;
  };
  const std::vector<Case> cases = {
      {std::unexpected(ApiError::logged_out()), true},
      {std::unexpected(ApiError::forbidden()), false},
      {std::unexpected(ApiError::unauthorized()), false},
      {ApiResult<void>{}, false},
  };
  for (const Case& c : cases) {
    // The generation is the current one, so only the kind of result decides whether a LogOut is
    // sent.
    auto passed = run(logout_on_failure(handle, handle.client().session_generation(), c.result));
    EXPECT_EQ(passed, c.result);
  }
  // A barrier: every send above was queued before it.
  run(tenancy_handle_send(handle, cmd::Connect{}));
  // A LogOut from any other case would stand before Connect and break the match, even if the wait
  // ended at two commands.
  EXPECT_THAT(recorded_commands(2), ElementsAre("LogOut(Server)", "Connect"));
}

TEST_F(HandleTest, PostureIsSentOnlyUnderAPolicy) {
  TenancyHandle handle = recorded();
  auto collect = [](data_model::DevicePosturePolicy policy) -> base::async::Awaitable<data_model::Posture> {
    data_model::Posture posture;
    // Copies the policy's files into the posture, so the check below shows that the collector was
    // given the recorder's policy.
    posture.files = policy.file_requirements;
    co_return posture;
  };

  EXPECT_EQ(run(tenancy_collect_posture(handle, collect)), std::nullopt);
  // Having no policy counts as success, and the empty request list below shows that nothing was
  // posted.
  EXPECT_TRUE(run(tenancy_send_posture(handle, collect)));
  EXPECT_EQ(lines_with("Not sending posture data because we have no policy").size(), 1u);
  EXPECT_TRUE(server_.requests().empty());

  recorder_->policy = posture_policy("5m", {"C:\\a"}, {});
  EXPECT_EQ(run(tenancy_collect_posture(handle, collect))->files, std::vector<std::string>{"C:\\a"});
  // Logged out: the post fails without reaching the service, and the
  // tenancy is logged out.
  auto sent = run(tenancy_send_posture(handle, collect));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ApiError::Kind::LoggedOut);
  // The fifth command: each of the two collects and two sends above fetched the policy first, and
  // LogOut follows them.
  EXPECT_THAT(recorded_commands(5), Contains("LogOut(Server)"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HandleTest, LoginsTellTheTenancyWhoLoggedIn) {
  TenancyHandle handle = recorded();
  ASSERT_TRUE(run(tenancy_login_agent(handle, "alice@example.com")));
  ASSERT_TRUE(run(tenancy_login_password(handle, "login-token", "hunter2")));
  ASSERT_TRUE(run(tenancy_verify_mfa(handle, "mfa-token", "123456")));
  ASSERT_TRUE(run(tenancy_ad_login(handle, "id-token", false)));
  // Makes the next single sign-on fail, to show that a failed login sends no LoggedIn.
  server_.push("POST", std::string(fake_mg::paths::kLoginAd), fake_mg::Reply::json("{}", 401));
  EXPECT_FALSE(run(tenancy_ad_login(handle, "id-token", true)));
  run(tenancy_handle_send(handle, cmd::Connect{}));
  // Neither the login-agent step nor the refused sign-on left a command. Connect comes last and
  // marks the end of what the logins queued.
  EXPECT_THAT(recorded_commands(4),
              ElementsAre("LoggedIn(Internal)", "LoggedIn(Internal)", "LoggedIn(Azure)", "Connect"));
  // The refused sign-on did not end the session that the earlier logins set up.
  EXPECT_TRUE(run(tenancy_is_logged_in(handle)));
  EXPECT_EQ(run(tenancy_username(handle)), server_.account().email);
}

}  // namespace
}  // namespace manager::tenancies
