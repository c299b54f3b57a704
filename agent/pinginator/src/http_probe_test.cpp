/*
 * Runs whole probes against local servers, a fake DNS server and a clock under the test's control.
 * The fixture's start() expands a URI and spawns run_http_probe on the runtime, and finish()
 * blocks until the task gives its result and outcome. Most endings are rows of one table, checked
 * through expect_fields; the time-out tests instead wait until the probe is known to be stuck,
 * then move the clock. Ports are known only at run time, so URIs name them by placeholders.
 */
#include "pinginator/src/http_probe.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/net/testing/fake_dns.hpp"
#include "pinginator/testing/scripted_server.hpp"
#include "support/fake_mg/test_ca.hpp"

namespace pinginator {
namespace {

using namespace std::chrono_literals;
using base::async::Clock;
using testing::Script;

// A clock that moves one millisecond at every reading, so that every timed
// step that ran shows as at least 1 ms and every one that did not stays 0.
class SteppingClock final : public Clock {
 public:
  // Advancing before reading makes two successive readings differ by at least 1 ms. The method is
  // const in Clock, hence the mutable member. Sleepers share this clock, so each reading also
  // brings their deadlines 1 ms nearer, which is tiny beside limits of 5 and 30 seconds.
  Instant now() const override {
    manual_.advance(1ms);
    return manual_.now();
  }
  WallTime wall_now() const override { return manual_.wall_now(); }
  base::async::Awaitable<void> sleep_until(Instant deadline) override { return manual_.sleep_until(deadline); }

  base::async::ManualClock& manual() { return manual_; }

 private:
  mutable base::async::ManualClock manual_;
};

// The search resumes after the inserted value, so a value containing the key is not expanded
// again. The key must not be empty, as an empty one matches everywhere and the loop would not end.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

class HttpProbeTest : public ::testing::Test {
 protected:
  HttpProbeTest() {
    const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
    for (const char* name : {"probe.test", "wrong.test"}) dns_.answer(name, {loopback});
    dns_.nxdomain("gone.test");
    dns_.silent("slow.test");
  }

  HttpProbeOptions options() {
    // Trusts the test CA alone and asks the fake DNS server, so the probes need neither the
    // system's certificates nor a public resolver.
    return {.resolver = dns_.endpoint(), .ca_file = ca_.ca_file(), .overall_timeout = 30s};
  }

  std::string expand(std::string_view uri) const {
    std::string text = replace_all(std::string(uri), "{port}", std::to_string(plain_.port()));
    text = replace_all(std::move(text), "{tls}", std::to_string(tls_.port()));
    return replace_all(std::move(text), "{closed}", std::to_string(closed_.port()));
  }

  base::async::Task<std::pair<HttpResult, HttpOutcome>> start(std::string_view uri) {
    auto target = ProbeUri::parse(expand(uri));
    EXPECT_TRUE(target) << uri;
    // The probe gets its own copies of target and options, so these locals may go before it ends.
    // The clock belongs to the fixture and must outlast the task.
    return base::async::spawn(runtime_.executor(), "probe", run_http_probe(*target, options(), clock_));
  }

  std::pair<HttpResult, HttpOutcome> finish(base::async::Task<std::pair<HttpResult, HttpOutcome>> task) {
    auto joined = runtime_.block_on(task.join());
    EXPECT_TRUE(joined);
    return std::move(*joined);
  }

  // Declaration order matters: `tls_` takes its certificate and key from `ca_`, so `ca_` comes
  // first. The runtime comes last and is therefore destroyed first, while the clock and servers
  // its tasks use still exist.
  base::net::testing::FakeDns dns_;
  fake_mg::TestCa ca_;
  testing::ScriptedServer plain_;
  testing::ScriptedServer tls_{testing::ScriptedServer::Tls{ca_.cert_file(), ca_.key_file()}};
  const testing::ClosedPort closed_;
  SteppingClock clock_;
  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
};

// How far the probe got: which of its timed steps ran (in order: look-up,
// connect, TLS, response head, body with total) and what it reported.
struct Expected {
  std::optional<std::string> error;  // the text form; none for success
  // Counts steps from the front, so 3 means look-up, connect and TLS ran but no response head
  // came. Plain HTTP counts the TLS step too, because the probe times it either way.
  int timed_steps = 0;
  std::uint16_t status = 0;
  std::uint64_t size = 0;
};

void expect_fields(const HttpResult& r, const Expected& e, const std::string& target) {
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.target_ip.has_value(), e.timed_steps >= 1);
  const std::uint64_t steps[] = {r.ns_lookup, r.tcp_connect, r.tls_handshake, r.response, r.body};
  // Checks both directions: with timed_steps 4, the first four values must be above 0 and the
  // body's must be exactly 0.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(steps[i] > 0, i < e.timed_steps) << "step " << i;
  EXPECT_EQ(r.total > 0, e.timed_steps == 5);
  EXPECT_EQ(r.status_code, e.status);
  EXPECT_EQ(r.size, e.size);
}

TEST_F(HttpProbeTest, OutcomeAndFieldsOfEachWayAProbeEnds) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    std::string_view uri;
    Script script;
    Expected expected;
  } cases[] = {
      {"http://probe.test:{port}/status?full=1", {ok}, {std::nullopt, 5, 200, 5}},
      // An authority alone is plain HTTP.
      {"probe.test:{port}", {ok}, {std::nullopt, 5, 200, 5}},
      {"http://127.0.0.1:{port}/", {ok}, {std::nullopt, 5, 200, 5}},
      {"ftp://probe.test/file", {}, {"Scheme 'ftp' unsupported"}},
      {"/status", {}, {"Invalid domain"}},
      {"http://gone.test/", {}, {"Domain name not found"}},
      {"http://probe.test:{closed}/", {}, {"Connection refused (os error 111)", 1}},
      {"https://wrong.test:{tls}/", {}, {"certificate verify failed (SSL routines)", 2}},
      {"https://127.0.0.1:{tls}/secure", {ok}, {std::nullopt, 5, 200, 5}},
      // Every status is a success; a redirect is not followed.
      {"http://probe.test:{port}/", {"HTTP/1.1 301 Moved\r\nLocation: http://gone.test/\r\nContent-Length: 0\r\n\r\n"},
       {std::nullopt, 5, 301, 0}},
      {"http://probe.test:{port}/", {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!"}, {std::nullopt, 5, 404, 3}},
      {"http://probe.test:{port}/", {"HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nbroken"}, {std::nullopt, 5, 500, 6}},
      // The body is counted after its framing is taken off.
      {"http://probe.test:{port}/", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
       {std::nullopt, 5, 200, 4}},
      {"http://probe.test:{port}/", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       {std::nullopt, 5, 200, 2}},
      // Cut in the middle: what was read so far stays.
      {"http://probe.test:{port}/", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x')},
       {"connection closed before message completed", 4, 200, 50}},
      {"http://probe.test:{port}/", {""}, {"connection closed before message completed", 3}},
      {"http://probe.test:{port}/", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, {"invalid HTTP status line", 3}},
  };
  for (const auto& c : cases) {
    const std::string target = ProbeUri::parse(expand(c.uri))->text();
    SCOPED_TRACE(target);
    // Both servers get the script, since the row's URI decides which one is used, if either.
    plain_.respond(c.script);
    tls_.respond(c.script);
    auto [result, outcome] = finish(start(c.uri));
    if (c.expected.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), *c.expected.error);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(outcome) << outcome.error().message();
    }
    expect_fields(result, c.expected, target);
  }
  // Only the names were asked for; literals, refused schemes and paths
  // send no query.
  EXPECT_EQ(dns_.total_queries(), dns_.queries("probe.test") + dns_.queries("gone.test") +
                                      dns_.queries("wrong.test"));
  // Exactly one query shows two things: a name reported as missing is not asked for again, and the
  // 301 row's Location, which points at this name, was not followed.
  EXPECT_EQ(dns_.queries("gone.test"), 1u);
}

TEST_F(HttpProbeTest, RequestCarriesTheWholeTargetAndHostWithoutPort) {
  plain_.respond({"HTTP/1.1 204 No Content\r\n\r\n"});
  const std::string port = std::to_string(plain_.port());
  for (std::string_view uri : {"http://probe.test:{port}/status?full=1", "probe.test:{port}"}) {
    auto [result, outcome] = finish(start(uri));
    EXPECT_TRUE(outcome);
    EXPECT_EQ(result.status_code, 204);
  }
  // The probes ran one after the other, so the requests stand in the order of the loop.
  const auto requests = plain_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET http://probe.test:" + port + "/status?full=1 HTTP/1.1\r\nHost: probe.test\r\n\r\n");
  EXPECT_EQ(requests[1], "GET probe.test:" + port + " HTTP/1.1\r\nHost: probe.test\r\n\r\n");
}

TEST_F(HttpProbeTest, SilentResolverTimesOutAfterFiveSeconds) {
  auto task = start("http://slow.test/");
  // Time may move only once the query is out and the sleepers are registered. A limit set after
  // the jump would count its 5 seconds from the later time and never fire, leaving finish()
  // blocked.
  ASSERT_TRUE(dns_.wait_for_queries("slow.test", 1));
  // The probe's whole-call limit, the look-up's limit and the try's.
  ASSERT_TRUE(clock_.manual().wait_for_sleepers(3));
  // Enough for the look-up's limit but far from the overall 30 seconds, so this Timeout comes from
  // the look-up.
  clock_.manual().advance(5s);
  auto [result, outcome] = finish(std::move(task));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), PingError::timeout());
  // The default Expected means no step ran: no address, all times 0.
  expect_fields(result, {}, "http://slow.test/");
}

TEST_F(HttpProbeTest, ServerThatNeverAnswersIsBoundedByTheProbesOwnTimeout) {
  // Run over both transports, so that cancelling a pending read is covered on a bare socket and on
  // a TLS stream.
  for (auto* server : {&plain_, &tls_}) {
    server->respond({.bytes = {}, .hang = true});
    const bool secure = server == &tls_;
    auto task = start(secure ? "https://127.0.0.1:{tls}/" : "http://probe.test:{port}/");
    // Once the request has arrived, look-up, connect and handshake are over and have been
    // measured, so the jump can only interrupt the wait for the response head.
    ASSERT_TRUE(server->wait_for_requests(1));
    clock_.manual().advance(30s);
    auto [result, outcome] = finish(std::move(task));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), PingError::timeout());
    EXPECT_TRUE(result.target_ip);
    EXPECT_GT(result.tcp_connect, 0u);
    EXPECT_GT(result.tls_handshake, 0u);
    EXPECT_EQ(result.response, 0u);
    EXPECT_EQ(result.status_code, 0);
  }
}

}  // namespace
}  // namespace pinginator
