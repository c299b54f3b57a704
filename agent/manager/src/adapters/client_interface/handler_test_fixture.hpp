#pragma once
// A tray connection's code against a scripted tenancy: the test answers each
// request the code under test sends to the tenancy, and publishes the
// tenancy's events itself, so that every interleaving is chosen by the test.
// The tenancy's client is real and talks to the fixture's fake management
// service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/timer.hpp"
#include "ipc/pipe_test_support.hpp"
#include "manager/src/adapters/client_interface/handler.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::adapters::client_interface::testing {

using namespace std::chrono_literals;
using platform::fake::FakePipe;
using tenancies::TenancyCommand;
using tenancies::TenancyEvent;
namespace cmd = tenancies::cmd;
namespace event = tenancies::event;

constexpr std::uint32_t kPid = 7;

class HandlerTest : public tenancies::testing::TenancyTest {
 protected:
  // `runtime`: kServingRuntime serves the connection on a loop of its own,
  // as the agent does, apart from the test's tenancy and its answers.
  explicit HandlerTest(base::async::RuntimeOptions runtime = kTestRuntime)
      : TenancyTest(fake_mg::FakeMg::Options{}, runtime) {
    config_.azure_client_id = "client-id";
  }

  void SetUp() override {
    // The real tenancy lends its client (no session); its queue is the test's.
    auto real = add(tenancies::testing::kAlice);
    tenancy_.emplace(real.client(), tenancies::Commands(commands_.first));
    connection_.emplace(ipc::open_pipe_connection(pipe_tasks_, base::async::serving_executor(runtime_.executor()),
                                                  pipe_.take_agent_side(),
                                                  tenancies::testing::kAlice.sid, kPid));
  }

  std::shared_ptr<ClientContext> context(RequestReceiver queue) {
    return std::make_shared<ClientContext>(std::string(tenancies::testing::kUuid),
                                           std::make_shared<const RuntimeConfig>(config_), *connection_, *tenancy_,
                                           tenancies::testing::kAlice, telemetry_,
                                           account_, std::move(queue));
  }
  std::shared_ptr<ClientContext> context() {
    return context(base::async::mpsc::channel<ipc::MessageWrapper>(kRequestQueueCapacity).second);
  }

  // The next command sent to the scripted tenancy (none after 10 s).
  std::optional<TenancyCommand> next_command() {
    static base::async::SystemClock real;
    auto got = run(base::async::timeout(real, 10s, commands_.second.recv()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  template <class C>
  std::optional<C> expect_command() {
    auto command = next_command();
    if (!command || !std::holds_alternative<C>(*command)) {
      ADD_FAILURE() << "expected another command than "
                    << (command ? base::codec::diagnostic(*command) : std::string("none"));
      return std::nullopt;
    }
    return std::move(std::get<C>(*command));
  }

  // Answers the event task's subscription with a receiver of `events_`.
  void answer_subscription() {
    if (auto sub = expect_command<cmd::EventSub>()) std::move(sub->reply).send(events_.first.subscribe());
  }

  // Answers the one request a State asks of the tenancy.
  void answer_state(ipc::ConnectionState state = ipc::ConnectionState::Disconnected) {
    if (auto request = expect_command<cmd::State>()) answer_state_from(std::move(*request), state);
  }
  // The same once the request has come in.
  void answer_state_from(cmd::State request, ipc::ConnectionState state = ipc::ConnectionState::Disconnected) {
    tenancies::StateView view;
    view.connection.state = state;
    std::move(request.reply).send(std::move(view));
  }

  void publish(TenancyEvent e) { ASSERT_TRUE(events_.first.send(std::move(e))); }

  // The next message written to the tray (none after 10 s).
  std::optional<ipc::MessageWrapper> written() { return ipc::testing::written_message(runtime_, pipe_); }

  base::async::Task<void> start_event_task(std::shared_ptr<ClientContext> ctx,
                                           std::optional<SubscribedSignal>* signal = nullptr) {
    auto [subscribed, subscribed_signal] = base::async::oneshot::channel<std::monostate>();
    if (signal) signal->emplace(std::move(subscribed_signal));
    return base::async::spawn(connection_->executor(), "events",
                              handle_tenancy_event(std::move(ctx), *tenancy_, kPid, std::move(subscribed)));
  }

  std::pair<base::async::mpsc::Sender<TenancyCommand>, tenancies::CommandReceiver> commands_ =
      base::async::mpsc::channel<TenancyCommand>(tenancies::kCommandQueueCapacity);
  std::pair<tenancies::EventSender, tenancies::EventReceiver> events_ =
      base::async::broadcast::channel<TenancyEvent>(tenancies::kEventCapacity);
  FakePipe pipe_;
  // The connection's reader and writer.
  base::async::TaskSet pipe_tasks_{runtime_.executor()};
  // The login state of the account, shared by every context made here.
  SharedUserClientState account_ = std::make_shared<base::async::RwLock<UserClientState>>();
  std::optional<tenancies::TenancyHandle> tenancy_;
  std::optional<ipc::PipeConnection> connection_;
};

}  // namespace manager::adapters::client_interface::testing
