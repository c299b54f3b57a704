// The tasks of one tray connection against a scripted tenancy: the test
// answers each request the code under test sends to the tenancy, and
// publishes the tenancy's events itself, so that every interleaving is
// chosen by the test.

#include "manager/src/adapters/client_interface/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "ipc/pipe_test_support.hpp"
#include "manager/src/adapters/client_interface/handler_test_fixture.hpp"
#include "manager/src/adapters/client_interface/message_handler.hpp"
#include "manager/src/platform/fake/fake_pipe.hpp"
#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::adapters::client_interface {
namespace {

using namespace std::chrono_literals;
using ipc::testing::frame_of;
using platform::fake::FakePipe;
using tenancies::TenancyCommand;
using tenancies::TenancyEvent;
namespace cmd = tenancies::cmd;
namespace event = tenancies::event;

using ipc::kTrayLogBurst;
using testing::HandlerTest;
using testing::kPid;

// Runs the rows through one event task, one at a time: publish the event, give the tenancy's
// answers it needs, read the message that comes out. Because the task is shared, a request or
// message left over from one row would turn up in the next and fail it there.
TEST_F(HandlerTest, EachEventBecomesItsMessage) {
  auto task = start_event_task(context());
  answer_subscription();

  // The same value goes into the event and into the expected message, so the comparison shows that
  // a broadcast payload reaches the tray unchanged.
  ipc::LoginResult login;
  login.error = "Wrong password. Try again or click Forgot password.";
  const struct {
    const char* name;
    TenancyEvent event;
    ipc::Message expected;
    // The message is a State built from the tenancy's answers, which the test must give before it
    // can read anything; just its type is then compared, not its contents.
    bool needs_state = false;
    // The task asks the tenancy for its connection first. The default view the test answers with
    // is what yields the default Connection in the row.
    bool needs_connection = false;
    // A State follows the message.
    bool state_follows = false;
  } cases[] = {
      {"LoggedOut", event::LoggedOut{}, ipc::msg::Logout{}, false, false, true},
      {"TrafficData", event::TrafficData{.data = {.tx = 5, .rx = 9}, .peer = 3},
       ipc::msg::TrafficData{ipc::TrafficData{.rx = 9, .tx = 5}}},
      {"BroadcastToClients", event::BroadcastToClients{ipc::msg::LoginResult{login}}, ipc::msg::LoginResult{login}},
      {"ConnectionStateUpdate", event::ConnectionStateUpdate{}, ipc::msg::Connection{ipc::Connection{}}, false, true},
      {"StateUpdate", event::StateUpdate{}, ipc::msg::State{}, true},
      {"LoggedIn", event::LoggedIn{}, ipc::msg::State{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.event);
    if (c.needs_connection) {
      if (auto request = expect_command<cmd::ConnectionState>()) std::move(request->reply).send(tenancies::ConnectionView{});
    }
    if (c.needs_state) answer_state();
    auto message = written();
    ASSERT_TRUE(message);
    // What the agent sends unasked has an odd id, while an answer repeats the even id of its
    // request, so the two cannot be confused.
    EXPECT_EQ(message->id % 2, 1u);
    if (c.needs_state) {
      EXPECT_TRUE(std::holds_alternative<ipc::msg::State>(message->msg));
    } else {
      EXPECT_EQ(message->msg, c.expected);
    }
    // After LoggedOut the task asks the tenancy a second time, hence a second round of answers:
    // the Logout is read first, then the State.
    if (c.state_follows) {
      answer_state();
      auto state = written();
      ASSERT_TRUE(state);
      EXPECT_TRUE(std::holds_alternative<ipc::msg::State>(state->msg)) << base::codec::diagnostic(state->msg);
    }
  }
  EXPECT_TRUE(log_.contains("TRACE manager::adapters::client_interface: Handling event TrafficData { data: "
                            "TrafficData { tx: 5, rx: 9 }, peer: 3 } Some(\"S-1-5-21-1-2-3-1001\") pid=7"));
  // The subscription is still open, so the task would go on waiting for events if it were not
  // ended here.
  task.abort();
}

TEST_F(HandlerTest, ATrayThatFallsBehindGetsAFreshStateAndGoesOn) {
  auto task = start_event_task(context());
  answer_subscription();

  // While the task waits for the tenancy's answers for a State, the tenancy
  // publishes 20 events: 4 more than the broadcast keeps.
  publish(event::StateUpdate{});
  // Keeping this request unanswered holds the event task inside the building of its State, so it
  // takes no events while the loop below overfills the broadcast.
  auto first = expect_command<cmd::State>();
  ASSERT_TRUE(first);
  // The broadcast holds 16 events: of the texts "0" to "19", "0" to "3" are pushed out and "4" to
  // "19" remain.
  for (std::uint32_t i = 0; i < 20; ++i) {
    publish(event::BroadcastToClients{ipc::msg::DebugLog{std::to_string(i)}});
  }
  answer_state_from(std::move(*first));
  auto state = written();
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<ipc::msg::State>(state->msg));

  // The lag: logged, a fresh State, then the 16 events still held.
  answer_state(ipc::ConnectionState::Connected);
  auto fresh = written();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(std::holds_alternative<ipc::msg::State>(fresh->msg));
  // Connected is asked for in the second answer alone, which tells the fresh State from the one
  // written before it.
  EXPECT_EQ(std::get<ipc::msg::State>(fresh->msg).value->connection.state, ipc::ConnectionState::Connected);
  EXPECT_TRUE(log_.contains(
      " WARN manager::adapters::client_interface: Tray fell 4 event(s) behind its tenancy; sending a fresh State"));
  // Starts at 4, the first event still held. The events that survived the lag are forwarded after
  // the fresh State, in their order, not skipped because of it.
  for (std::uint32_t i = 4; i < 20; ++i) {
    auto message = written();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->msg, ipc::Message(ipc::msg::DebugLog{std::to_string(i)}));
  }
  EXPECT_FALSE(task.is_finished());
  task.abort();
}

// In single-user mode bob's tray shares alice's tenancy; its ShowWindows
// make the events her tray falls behind. The line that says so is bob's:
// her account's budget is left whole.
TEST_F(HandlerTest, AFallBehindIsChargedToTheAccountWhoseRequestsMadeTheEvents) {
  // Two contexts on one tenancy that differ in their log budgets. The event task gets alice's, so
  // a line charged simply to the task's own tray would be paid by her.
  auto alices = context();
  alices->log_budget = std::make_shared<TrayLogBudget>(clock_, "alice");
  auto bobs = context();
  bobs->log_budget = std::make_shared<TrayLogBudget>(clock_, "bob");
  auto task = start_event_task(alices);
  answer_subscription();

  publish(event::StateUpdate{});
  auto first = expect_command<cmd::State>();
  ASSERT_TRUE(first);
  for (std::uint32_t i = 0; i < 20; ++i) {
    // The request goes through the real handler, not straight to publish, so that bob's budget is
    // noted as the requester of the command. The ids run 2, 4, up to 40, even as a tray's requests
    // are.
    ASSERT_TRUE(run(handle_client_message(bobs, {ipc::msg::ShowWindow{}, 2 * i + 2})));
    auto broadcast = expect_command<cmd::BroadcastToClients>();
    ASSERT_TRUE(broadcast);
    // The test plays the tenancy here: it takes the command bob's request became and publishes its
    // value as the event that alice's task will miss.
    publish(event::BroadcastToClients{std::move(broadcast->value)});
  }
  answer_state_from(std::move(*first));
  ASSERT_TRUE(written());
  answer_state();
  auto fresh = written();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(std::holds_alternative<ipc::msg::State>(fresh->msg));
  EXPECT_TRUE(log_.contains(
      " WARN manager::adapters::client_interface: Tray fell 4 event(s) behind its tenancy; sending a fresh State"));
  // Asks for the whole burst in one go, so even a single line charged to alice beforehand would
  // make it fail.
  EXPECT_TRUE(alices->log_budget->take(kTrayLogBurst).allowed) << "alice's budget paid for bob's events";
  task.abort();
}

TEST_F(HandlerTest, TheEventTaskEndsWithItsTenancyOrItsEvents) {
  {
    auto task = start_event_task(context());
    answer_subscription();
    { auto gone = std::move(events_.first); }
    // A join that gives a value means the task returned by itself; an aborted one would give an
    // error.
    EXPECT_TRUE(run(task.join()));
  }
  {
    // The first block has given away the event sender, which does no harm here: this task never
    // gets as far as a subscription.
    auto task = start_event_task(context());
    // A tenancy that has ended answers nothing: the task ends, nothing sent.
    auto sub = expect_command<cmd::EventSub>();
    // Destroying the command destroys its reply sender with it, which is how the task learns that
    // no answer will come.
    ASSERT_TRUE(sub);
    { auto dropped = std::move(*sub); }
    EXPECT_TRUE(run(task.join()));
    EXPECT_TRUE(pipe_.unreceived().empty());
  }
}

TEST_F(HandlerTest, InitialStateWaitsUntilTheEventTaskListens) {
  auto ctx = context();
  std::optional<SubscribedSignal> signal;
  // Hands out the receiving end of the signal that the event task sends once it listens; the
  // initial-State task below waits on it.
  auto events = start_event_task(ctx, &signal);
  auto initial = base::async::spawn(runtime_.executor(), "initial", send_initial_state_task(ctx, std::move(*signal)));
  // The subscription comes first, whatever the order the tasks run in.
  answer_subscription();
  // The State is asked for after the subscription is answered. Built earlier, it could miss a
  // change that came before the task listened, and no event would make up for it.
  answer_state();
  auto state = written();
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::holds_alternative<ipc::msg::State>(state->msg));
  EXPECT_TRUE(run(initial.join()));
  events.abort();
}

TEST_F(HandlerTest, OneRequestAtATimeInOrder) {
  auto [queue_tx, queue_rx] = base::async::mpsc::channel<ipc::MessageWrapper>(kRequestQueueCapacity);
  auto ctx = context(std::move(queue_rx));
  base::async::TaskSet workers(runtime_.executor());
  // All the workers share the one receiver in the context, so it is the lock around it, not the
  // number of workers, that decides how many requests are handled at once.
  for (std::size_t i = 0; i < kWorkers; ++i) workers.spawn("worker", client_worker(i, ctx, kPid));
  // Three requests fit in the queue of four, so try_send succeeds whether or not a worker has
  // taken one yet.
  ASSERT_TRUE(queue_tx.try_send({ipc::msg::FetchAzClientId{}, 2}));
  ASSERT_TRUE(queue_tx.try_send({ipc::msg::RequestState{}, 4}));
  ASSERT_TRUE(queue_tx.try_send({ipc::msg::FetchAzClientId{}, 6}));

  auto first = written();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ipc::MessageWrapper{ipc::msg::AzClientId{"client-id"}, 2}));
  // The State waits for the tenancy; the request behind it waits too.
  auto asked = expect_command<cmd::State>();
  ASSERT_TRUE(asked);
  // Three other workers are free, yet request 6 has no answer: the one handling request 4 keeps
  // the lock while it waits for the tenancy.
  EXPECT_TRUE(pipe_.unreceived().empty());
  answer_state_from(std::move(*asked));
  auto state = written();
  ASSERT_TRUE(state);
  ASSERT_TRUE(std::holds_alternative<ipc::msg::State>(state->msg));
  // RequestState is not answered under its own id: the State goes out as a push with an odd id.
  EXPECT_NE(state->id, 4u);
  EXPECT_EQ(state->id % 2, 1u);
  auto last = written();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (ipc::MessageWrapper{ipc::msg::AzClientId{"client-id"}, 6}));

  // The queue closed and empty: every worker ends.
  { auto closed = std::move(queue_tx); }
  // Closing the sender makes recv give nothing. The worker holding the lock then leaves and frees
  // it, and the next one finds the same, until all have ended.
  run(workers.join_all());
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(log_.contains(fmt::format("Worker {} started handling messages pid=7", i)));
    EXPECT_TRUE(log_.contains(fmt::format("Worker {} stopped handling messages pid=7", i)));
  }
}

TEST_F(HandlerTest, AnErrorOfTheHandlerIsLoggedAndTheWorkerGoesOn) {
  auto [queue_tx, queue_rx] = base::async::mpsc::channel<ipc::MessageWrapper>(kRequestQueueCapacity);
  auto ctx = context(std::move(queue_rx));
  // A single worker, so the later reply to request 6 proves that this one survived the error and
  // not that another took over.
  auto worker = base::async::spawn(runtime_.executor(), "worker", client_worker(0, ctx, kPid));
  ASSERT_TRUE(queue_tx.try_send({ipc::msg::RequestState{}, 4}));
  // The tenancy ends while the State is built.
  auto asked = expect_command<cmd::State>();
  ASSERT_TRUE(asked);
  { auto ended = std::move(commands_.second); }
  { auto dropped = std::move(*asked); }
  // This request is answered without the tenancy, so it still works after the tenancy has ended.
  ASSERT_TRUE(queue_tx.try_send({ipc::msg::FetchAzClientId{}, 6}));
  auto reply = written();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (ipc::MessageWrapper{ipc::msg::AzClientId{"client-id"}, 6}));
  EXPECT_TRUE(log_.contains(" WARN manager::adapters::client_interface: Error handling client message Tenancy closed"));
  worker.abort();
}

// Calls the handler directly, without queue or worker. Both calls must succeed: a message the
// handler has no use for is a WARN in the log, not an error to the caller.
TEST_F(HandlerTest, RequestsAreLoggedRedactedAndOthersUnhandled) {
  auto ctx = context();
  EXPECT_TRUE(run(handle_client_message(ctx, {ipc::msg::Login{"alice", "hunter2"}, 2})));
  EXPECT_TRUE(run(handle_client_message(ctx, {ipc::msg::Ping{}, 4})));
  EXPECT_TRUE(log_.contains("DEBUG manager::adapters::client_interface::message_handler: Message Login { username: "
                            "\"alice\", password: redacted }"));
  EXPECT_TRUE(log_.contains(" WARN manager::adapters::client_interface::message_handler: Unhandled message Ping from "
                            "alice@WORKGROUP"));
  // Looks through all the captured lines, not just the Message line, so the password may not slip
  // out through another one either.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// More requests than either queue holds: the loader moves each in turn,
// waiting for room rather than losing any.
TEST_F(HandlerTest, QueueLoaderMovesRequestsAndEndsWithTheConnection) {
  auto [incoming_tx, incoming_rx] = base::async::mpsc::channel<ipc::MessageWrapper>(ipc::kIncomingCapacity);
  auto [queue_tx, queue_rx] = base::async::mpsc::channel<ipc::MessageWrapper>(kRequestQueueCapacity);
  // Stands in for the event task. It sleeps for an hour of the test's clock, so that its end below
  // can be put down to the loader's abort.
  auto events = base::async::spawn(runtime_.executor(), "events", [](base::async::ClockRef clock) -> base::async::Awaitable<void> {
    co_await base::async::sleep(clock, std::chrono::hours(1));
  }(clock_));
  auto loader = base::async::spawn(runtime_.executor(), "loader",
                                   client_queue_loader(std::move(incoming_rx), std::move(queue_tx), events.abort_handle()));
  constexpr std::uint32_t kRequests = 40;
  // The sender is a parameter and not a capture: a coroutine keeps its parameters in its frame,
  // while captures would be gone with the temporary lambda.
  auto sender = base::async::spawn(
      runtime_.executor(), "tray",
      [](base::async::mpsc::Sender<ipc::MessageWrapper> tx) -> base::async::Awaitable<void> {
        for (std::uint32_t id = 1; id <= kRequests; ++id) {
          if (!co_await tx.send({ipc::msg::Ping{}, id})) co_return;
        }
      }(std::move(incoming_tx)));
  // Comparing the ids in sequence catches a lost request as well as two that changed places.
  for (std::uint32_t id = 1; id <= kRequests; ++id) {
    auto request = run(queue_rx.recv());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, id);
  }
  // The sender's end is the end of the incoming queue.
  EXPECT_TRUE(run(sender.join()));
  EXPECT_TRUE(run(loader.join()));
  EXPECT_TRUE(log_.contains("TRACE manager::adapters::client_interface: Queue loader stopped handling messages"));
  auto aborted = run(events.join());
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, base::async::TaskError::Kind::Aborted);
  // The loader owned the queue's sender, so its end closes the queue; with all 40 requests taken,
  // recv gives nothing, which is also what ends the workers.
  EXPECT_FALSE(run(queue_rx.recv()));
}

TEST_F(HandlerTest, QueueLoaderStopsWhenNobodyTakesRequests) {
  auto [incoming_tx, incoming_rx] = base::async::mpsc::channel<ipc::MessageWrapper>(ipc::kIncomingCapacity);
  auto [queue_tx, queue_rx] = base::async::mpsc::channel<ipc::MessageWrapper>(kRequestQueueCapacity);
  { auto gone = std::move(queue_rx); }
  // Queued before the loader runs, so that it has a request in hand when it finds the receiver
  // gone. With an empty queue it would just wait, as the sender is still open.
  ASSERT_TRUE(incoming_tx.try_send({ipc::msg::Ping{}, 1}));
  run(client_queue_loader(std::move(incoming_rx), std::move(queue_tx), {}));
  EXPECT_TRUE(log_.contains(
      "ERROR manager::adapters::client_interface: Stopped handling client messages SendError { .. }"));
}

TEST(UserClientStateTest, OneStatePerAccount) {
  UserClientStates states;
  auto alice = get_user_client_state(states, tenancies::testing::kAlice);
  EXPECT_EQ(get_user_client_state(states, tenancies::testing::kAlice), alice);
  EXPECT_NE(get_user_client_state(states, tenancies::testing::kBob), alice);
  // Three lookups for alice and one for bob leave two entries: looking up a known account adds
  // none.
  EXPECT_EQ(states.size(), 2u);
}

class ServedHandlerTest : public HandlerTest {
 protected:
  ServedHandlerTest() : HandlerTest(kServingRuntime) {}
};

// A tray's whole handler on the loop serving its connection, as the agent
// starts it, while the tenancy's answers and events come from another
// thread (the test's): the tray's answers and the tenancy's pushes each
// come in their own order, interleaved as the loop ran them.
TEST_F(ServedHandlerTest, ATrayOnItsOwnLoopIsAnsweredWhileItsTenancyPushes) {
  base::async::TaskSet connection_tasks(runtime_.executor());
  ipc::PipeConnection connection = std::move(*connection_);
  connection_.reset();
  // The handler must be kept in a variable: its destructor aborts the connection's tasks and
  // closes the pipe. Declared after connection_tasks, it is also destroyed before it.
  const ClientConnectionHandler handler = start_client_connection_handler(
      std::string(tenancies::testing::kUuid), std::make_shared<const RuntimeConfig>(config_), std::move(connection),
      *tenancy_, tenancies::testing::kAlice, telemetry_, account_, connection_tasks);
  answer_subscription();
  answer_state();
  auto greeting = written();
  ASSERT_TRUE(greeting);
  EXPECT_TRUE(std::holds_alternative<ipc::msg::State>(greeting->msg));

  std::vector<ipc::Message> pushes;
  // Sent as raw frames through the pipe, so the requests take the whole path: reader, queue
  // loader, worker, writer.
  for (std::uint32_t id = 2; id <= 8; id += 2) pipe_.send(frame_of({ipc::msg::FetchAzClientId{}, id}));
  for (int i = 0; i < 8; ++i) {
    pushes.emplace_back(ipc::msg::DebugLog{std::to_string(i)});
    publish(event::BroadcastToClients{pushes.back()});
  }
  std::vector<std::uint32_t> answers;
  std::vector<ipc::Message> pushed;
  // Sorts what arrives by type and assumes nothing about how the 4 answers and 8 pushes
  // interleave, since that depends on the timing of two threads. The order within each kind is
  // checked afterwards.
  while (answers.size() < 4 || pushed.size() < pushes.size()) {
    auto message = written();
    ASSERT_TRUE(message) << answers.size() << " answers, " << pushed.size() << " pushes";
    if (std::holds_alternative<ipc::msg::DebugLog>(message->msg)) {
      pushed.push_back(std::move(message->msg));
    } else {
      EXPECT_EQ(message->msg, ipc::Message(ipc::msg::AzClientId{"client-id"}));
      answers.push_back(message->id);
    }
  }
  EXPECT_THAT(answers, ::testing::ElementsAre(2u, 4u, 6u, 8u));
  EXPECT_EQ(pushed, pushes);
}

}  // namespace
}  // namespace manager::adapters::client_interface
