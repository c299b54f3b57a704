/*
 * Tests the probes against local scripted servers, a fake name server and a fake echo client, and
 * checks their outcomes, the requests they sent and the DEBUG lines they wrote. The fixture's
 * clock stands still until a test advances it. Probes that end without a timer are therefore
 * simply run to completion, while those that must time out are spawned as tasks, waited for until
 * they have begun, and then given their seconds by the test. The last test alone uses the system
 * clock and a real ICMP socket.
 */
#include "manager/src/conn_probe/conn_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "base/async/eventually.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/codec/fake_random.hpp"
#include "base/http/testing/keep_alive_server.hpp"
#include "base/log/capture.hpp"
#include "base/net/testing/fake_dns.hpp"
#include "pinginator/testing/fake_echo.hpp"
#include "pinginator/testing/scripted_server.hpp"

namespace manager::conn_probe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pinginator::testing::ScriptedServer;

// Dereferences the parse result unchecked, so it is only for texts known to parse.
pinginator::ProbeUri uri(const std::string& text) { return *pinginator::ProbeUri::parse(text); }

TEST(ProbeErrorTest, DiagnosticForms) {
  const ProbeOutcome ok;
  EXPECT_EQ(base::codec::diagnostic(ok), "Ok(())");
  // Each error is printed twice, by itself and inside a failed outcome, which must add nothing but
  // "Err(" and ")".
  struct Case {
    ProbeError error;
    std::string_view text;
  } cases[] = {
      {ProbeError::Timeout{}, "Timeout(Elapsed)"},
      {ProbeError::MultiProbe{}, "MultiProbe"},
      {ProbeError::Io{base::Error("Operation not permitted (os error 1)")}, "Io(Operation not permitted (os error 1))"},
      {ProbeError::Resolver{pinginator::ResolveError{.kind = pinginator::ResolveError::Kind::NotFound, .text = "Domain name not found"}}, "Resolver(Domain name not found)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::codec::diagnostic(c.error), c.text);
    EXPECT_EQ(base::codec::diagnostic(ProbeOutcome(std::unexpected(c.error))), "Err(" + std::string(c.text) + ")");
  }
  // Only the beginning is compared, since what follows the kind is HttpError's own form.
  const base::http::HttpError refused(base::http::HttpError::Kind::Connect, "http://192.0.2.1/");
  EXPECT_THAT(base::codec::diagnostic(ProbeError(ProbeError::Transport{refused})),
              ::testing::StartsWith("Transport(HttpError { kind: Connect"));
}

// The position in each array is checked too: multi_probe starts the fall-back pages in array
// order.
TEST(CheckTargetsTest, TheAgentsOwnTargets) {
  const auto& checks = default_check_targets();
  EXPECT_EQ(checks.fallback_pages[0].text(), "http://www.msftconnecttest.com/connecttest.txt");
  EXPECT_EQ(checks.fallback_pages[1].text(), "http://connectivitycheck.gstatic.com/generate_204");
  EXPECT_EQ(checks.fallback_pages[2].text(), "http://captive.apple.com/hotspot-detect.html");
  EXPECT_EQ(checks.public_targets[0].text(), "https://captive.apple.com/hotspot-detect.html");
  // Scheme and host alone: the request goes to the root.
  EXPECT_EQ(checks.public_targets[1].text(), "https://connectivity.marrowgate.net/");
  EXPECT_EQ(checks.public_targets[2].text(), "https://connectivitycheck.gstatic.com/generate_204");
}

TEST(CheckTargetsTest, EachPublicTargetIsPickedAboutAThirdOfTheTime) {
  base::codec::FakeRandom random(7);
  const auto& checks = default_check_targets();
  std::map<std::string, int> picks;
  // 3000 picks among three targets should give about 1000 each; the bounds below leave 150 either
  // way.
  for (int i = 0; i < 3000; ++i) ++picks[pick_public_probe_target(checks, random).text()];
  // Checked first, because a target that was never picked has no entry in the map and the loop
  // below would not miss it.
  ASSERT_EQ(picks.size(), 3u);
  for (const auto& [target, n] : picks) {
    EXPECT_GT(n, 850) << target;
    EXPECT_LT(n, 1150) << target;
  }
}

class ConnProbeTest : public ::testing::Test {
 protected:
  ConnProbeTest() {
    // The opener shares `echoes_` with the fixture, so a test can still script replies or an
    // opening error after the client has been built.
    ProbeClientOptions options{.open_echo_client = pinginator::testing::fake_echo_opener(echoes_)};
    // Only the fall-back pages are replaced. The public targets keep their defaults, as no probe
    // reads them by itself; callers pass the target in.
    options.checks.fallback_pages = {uri(page_url(pages_[0])), uri(page_url(pages_[1])), uri(page_url(pages_[2]))};
    client_.emplace(*new_probe_http_client(runtime_.executor(), clock_, std::move(options)));
  }

  static std::string page_url(const ScriptedServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/check";
  }
  // Nothing listens on this port, so a connection is refused at once and no time has to pass. The
  // closing slash lets tests append a path.
  std::string closed_url() const { return "http://127.0.0.1:" + std::to_string(closed_.port()) + "/"; }

  // Blocks the test's thread until the work ends and does not move the clock. Work that waits for
  // a timer would hang here; spawn it, advance the clock, then join it.
  template <class T>
  T run(base::async::Awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  // Lines come without their time, so that tests can compare them whole.
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : log_.without_time()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // A complete answer with an empty body: the client has nothing further to wait for.
  static constexpr std::string_view kAnswer404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

  // The order of these members matters. They are destroyed from the last to the first, so the
  // client and the runtime with its worker threads go before the servers, the clock and the log
  // that running tasks may still use.
  base::log::LogCapture log_;
  base::async::ManualClock clock_;
  std::shared_ptr<pinginator::testing::FakeEchoLog> echoes_ = std::make_shared<pinginator::testing::FakeEchoLog>();
  ScriptedServer target_;
  ScriptedServer pages_[3];
  const pinginator::testing::ClosedPort closed_;
  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::optional<ProbeClient> client_;
};

// Two error statuses, 404 and 500, must both count as success. That no page saw a connection shows
// the fall-back was not started at all.
TEST_F(ConnProbeTest, AnyAnswerOfTheConfiguredTargetIsSuccessWithoutFallBack) {
  for (std::string_view answer : {kAnswer404, std::string_view("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n")}) {
    target_.respond({std::string(answer)});
    const std::string url = "http://127.0.0.1:" + std::to_string(target_.port()) + "/probe";
    EXPECT_TRUE(run(multi_probe(*client_, uri(url), 42, ProbeTarget::PublicProbe)));
  }
  EXPECT_THAT(lines_with("public probe"),
              ElementsAre("DEBUG manager::conn_probe: public probe url=http://127.0.0.1:" +
                              std::to_string(target_.port()) + "/probe target_type=PublicProbe peer_id=Some(42) result=Ok(())",
                          HasSubstr("result=Ok(())")));
  for (const auto& page : pages_) EXPECT_EQ(page.connections(), 0u);
}

TEST_F(ConnProbeTest, SilentTargetTimesOutAfterFiveSecondsThenTheFallBacksRace) {
  target_.respond({.bytes = {}, .hang = true});
  // Two pages hang, so only the middle one can win. The clock is not advanced a second time, which
  // shows that the probe returns without waiting for the other two to time out.
  pages_[0].respond({.bytes = {}, .hang = true});
  pages_[1].respond({std::string(kAnswer404)});
  pages_[2].respond({.bytes = {}, .hang = true});
  const std::string url = "http://127.0.0.1:" + std::to_string(target_.port()) + "/";
  auto task = base::async::spawn(runtime_.executor(), "multi", multi_probe(*client_, uri(url), std::nullopt,
                                                                          ProbeTarget::PublicProbe));
  // The clock may move only once the request is at the target: seconds passed before the probe
  // began would not count towards its limit, and the join below would hang.
  ASSERT_TRUE(target_.wait_for_requests(1));
  clock_.advance(5s);
  auto outcome = run(task.join());
  // join() wraps the probe's own result: the outer check says that the task ran to its end, the
  // inner one that the probe succeeded.
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  // The winner's line; the two abandoned calls write none.
  EXPECT_THAT(lines_with("public probe"),
              ElementsAre(HasSubstr("peer_id=None result=Err(Timeout(Elapsed))"),
                          HasSubstr("url=" + page_url(pages_[1]) + " target_type=PublicProbe peer_id=None result=Ok(())")));
}

TEST_F(ConnProbeTest, NothingAnswersGivesFourFailuresAndMultiProbe) {
  // Every page refuses the connection: servers gone, ports closed.
  ProbeClientOptions options{.open_echo_client = pinginator::testing::fake_echo_opener(echoes_)};
  const std::string closed = closed_url();
  // Three different paths on the one closed port.
  options.checks.fallback_pages = {uri(closed + "a"), uri(closed + "b"), uri(closed + "c")};
  auto client = *new_probe_http_client(runtime_.executor(), clock_, std::move(options));
  auto outcome = run(multi_probe(client, uri(closed), 7, ProbeTarget::PublicProbe));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<ProbeError::MultiProbe>());
  const auto lines = lines_with("public probe");
  // One line for the configured target and three for the pages: with no winner, no call is
  // abandoned and each writes its line.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("peer_id=Some(7) result=Err(Transport(HttpError { kind: Connect"));
}

// Hands out `working` timers, then fails every later one as it starts.
class FailingTimers final : public base::async::Clock {
 public:
  FailingTimers(base::async::Clock& clock, int working) : clock_(clock), working_(working) {}
  Instant now() const override { return clock_.now(); }
  WallTime wall_now() const override { return clock_.wall_now(); }
  base::async::Awaitable<void> sleep_until(Instant deadline) override {
    // fetch_sub returns the count before it is lowered. With `working` = 1 the first call sees 1
    // and sleeps on the wrapped clock; the second sees 0 and throws.
    if (working_.fetch_sub(1) <= 0) throw std::runtime_error("no timer");
    co_await clock_.sleep_until(deadline);
  }

 private:
  base::async::Clock& clock_;
  // Atomic because the fall-back tasks may start their timers on two worker threads at the same
  // time.
  std::atomic<int> working_;
};

// A fall-back that ends without an outcome (here: it fails) still counts
// as ended: the probe does not wait for its answer for ever.
TEST_F(ConnProbeTest, FallBacksThatEndWithoutAnOutcomeGiveMultiProbe) {
  // The fall-back tasks are meant to fail here, so their reports are dropped. The reporter is not
  // part of the fixture: it is reset below before any assertion can leave the test early.
  base::async::set_task_failure_reporter([](std::string_view, std::string_view) {});
  // One working timer: the probe of the configured target uses it up and fails with an ordinary
  // refusal. The three fall-backs then find none, throw, and end without having sent an outcome.
  FailingTimers timers(clock_, 1);
  ProbeClientOptions options{.open_echo_client = pinginator::testing::fake_echo_opener(echoes_)};
  const std::string closed = closed_url();
  options.checks.fallback_pages = {uri(closed + "a"), uri(closed + "b"), uri(closed + "c")};
  auto client = *new_probe_http_client(runtime_.executor(), timers, std::move(options));
  auto task = base::async::spawn(runtime_.executor(), "multi",
                                 multi_probe(client, uri(closed), 7, ProbeTarget::PublicProbe));
  // Polls instead of joining, so that a probe that waits for ever fails the test rather than
  // hanging it.
  EXPECT_TRUE(base::async::testing::eventually([&] { return task.is_finished(); }));
  base::async::set_task_failure_reporter({});
  if (!task.is_finished()) {
    // The task's client refers to `timers`, a local of this test, so the task must not be left
    // running.
    task.abort();
    return;
  }
  auto outcome = run(task.join());
  // The exceptions stayed in the fall-back tasks; multi_probe itself ended normally, with a
  // failure as its value.
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().is<ProbeError::MultiProbe>());
}

TEST_F(ConnProbeTest, TargetTextTheClientCannotUseIsTransport) {
  // The text passes ProbeUri's parser, so it is the HTTP client that turns it down. That error
  // comes back as a value, like a failed connection.
  auto outcome = run(public_probe(*client_, std::nullopt, uri("probe.test:8080"), ProbeTarget::PublicProbe));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is<ProbeError::Transport>());
}

// Against a check server that keeps connections alive, as real ones do:
// each probe opens a connection of its own and closes it, so that the next
// one tests the path the system takes now, never one an earlier probe's
// connection was made on (its source address another network's).
TEST_F(ConnProbeTest, EveryProbeOpensAConnectionOfItsOwnAndLeavesNoneOpen) {
  base::http::testing::KeepAliveServer server;
  const auto target = uri(server.url("/check"));
  // Three ways to the same server: directly, through multi_probe, whose first request succeeds and
  // so adds one connection only, and through a copy that shares the HTTP client. Reuse in any of
  // them would leave the count below 3.
  EXPECT_TRUE(run(public_probe(*client_, std::nullopt, target, ProbeTarget::PublicProbe)));
  EXPECT_TRUE(run(multi_probe(*client_, target, 42, ProbeTarget::PublicProbe)));
  const ProbeClient copy = *client_;
  EXPECT_TRUE(run(public_probe(copy, 42, target, ProbeTarget::PublicProbe)));
  EXPECT_EQ(server.connections(), 3u);
  // Waits, since the server may notice a closed connection only after the probe has returned.
  EXPECT_TRUE(server.wait_for_closed(3)) << server.closed() << " of 3 closed by the probes";
}

TEST_F(ConnProbeTest, CopiesShareOneHttpClient) {
  const ProbeClient copy = *client_;
  // Equal addresses show that a copy refers to the same client, not to one with equal settings.
  EXPECT_EQ(&copy.http(), &client_->http());
}

TEST_F(ConnProbeTest, DnsProbe) {
  base::net::testing::FakeDns dns;
  const auto server = dns.endpoint().address();
  const auto port = dns.endpoint().port();
  dns.answer("probe.test", {boost::asio::ip::make_address_v4("192.0.2.5")});
  // The name exists but has no A record, which must fail just like a name that does not exist.
  dns.answer("v6only.test", {});
  dns.nxdomain("gone.test");
  dns.silent("slow.test");

  EXPECT_TRUE(run(dns_probe(*client_, "probe.test", server, port)));
  // An address given as the name succeeds without asking the server, as the count of 0 shows.
  EXPECT_TRUE(run(dns_probe(*client_, "192.0.2.1", server, port)));
  EXPECT_EQ(dns.queries("192.0.2.1"), 0u);
  for (const char* name : {"gone.test", "v6only.test"}) {
    auto outcome = run(dns_probe(*client_, name, server, port));
    ASSERT_FALSE(outcome) << name;
    EXPECT_TRUE(outcome.error().is<ProbeError::Resolver>());
    // A negative answer is final: the second try is for silence only.
    EXPECT_EQ(dns.queries(name), 1u) << name;
  }

  auto slow = base::async::spawn(runtime_.executor(), "dns", dns_probe(*client_, "slow.test", server, port));
  for (int tries = 0; tries < 2; ++tries) {
    // Each try must have set its timer before the clock moves, or the five seconds would be lost
    // on it. The task being unfinished before both advances shows that the failure needs the full
    // 10 s.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_FALSE(slow.is_finished());
    clock_.advance(5s);
  }
  auto outcome = run(slow.join());
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(dns.wait_for_queries("slow.test", 2));
}

TEST_F(ConnProbeTest, IcmpProbeSucceedsAtTheFirstReply) {
  const auto target = boost::asio::ip::make_address("10.0.0.1");
  // Only sequence 2 is answered, after 12345 us. Requests 0 and 1 time out, and 3 and 4 must not
  // be sent, which makes three requests in all.
  echoes_->replies = {{2, std::chrono::microseconds(12345)}};
  EXPECT_TRUE(run(icmp_probe(*client_, target)));
  const auto requests = echoes_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].identifier, 321);
    EXPECT_EQ(requests[i].sequence, i);
    EXPECT_EQ(requests[i].wait, 2s);
    EXPECT_EQ(requests[i].payload_size, 32u);
  }
  // The whole log of the probe: one line per miss, then the reply with its 12.345 ms rounded to
  // two places.
  EXPECT_THAT(lines_with("manager::conn_probe"),
              ElementsAre("DEBUG manager::conn_probe: icmp fail: Request timeout for icmp_seq 0",
                          "DEBUG manager::conn_probe: icmp fail: Request timeout for icmp_seq 1",
                          "DEBUG manager::conn_probe: 10.0.0.1 EchoReply { source: 10.0.0.1, ttl: Some(64), size: 40, "
                          "identifier: 321, sequence: 2 } 12.35ms"));
}

TEST_F(ConnProbeTest, IcmpProbeWithoutAnyReplyTakesFiveWaits) {
  // Makes an unanswered request really wait on the clock, so that the number and length of the
  // waits can be tested: five advances of 2 s must be just enough to end the probe.
  echoes_->wait_out_timeouts = true;
  auto task = base::async::spawn(runtime_.executor(), "icmp", icmp_probe(*client_, boost::asio::ip::make_address("10.0.0.1")));
  for (int waits = 0; waits < 5; ++waits) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(2s);
  }
  auto outcome = run(task.join());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().is<ProbeError::MultiProbe>());
  EXPECT_EQ(lines_with("icmp fail: ").size(), 5u);
}

TEST_F(ConnProbeTest, IcmpProbeWithoutEchoClientIsIoAndSilent) {
  echoes_->open_error = base::Error("Operation not permitted (os error 1)");
  auto outcome = run(icmp_probe(*client_, boost::asio::ip::make_address("10.0.0.1")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(base::codec::diagnostic(outcome.error()), "Io(Operation not permitted (os error 1))");
  // The probe gives up before the first request, and the cause is found only in the returned
  // value, not in the log.
  EXPECT_TRUE(echoes_->requests().empty());
  EXPECT_TRUE(lines_with("manager::conn_probe").empty());
}

TEST(IcmpProbeLoopbackTest, RealEchoToLoopback) {
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  base::async::SystemClock clock;
  ProbeClientOptions options{.open_echo_client = &pinginator::open_icmp_echo_client};
  auto client = new_probe_http_client(runtime.executor(), clock, std::move(options));
  ASSERT_TRUE(client);
  auto outcome = runtime.block_on(icmp_probe(*client, boost::asio::ip::make_address("127.0.0.1")));
  // Io means that the echo client could not be opened, which depends on the machine's privileges,
  // so the test is skipped. Any other failure, such as five unanswered requests, still fails it.
  if (!outcome && outcome.error().is<ProbeError::Io>()) GTEST_SKIP() << "no ICMP socket (needs root)";
  EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace manager::conn_probe
