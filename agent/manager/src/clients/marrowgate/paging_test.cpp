// The paged lists, the retry of transport failures on the manual clock, and
// the proof that the client calls no host but the configured one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "manager/src/clients/marrowgate/retry.hpp"
#include "manager/src/clients/marrowgate/test_fixture.hpp"

namespace manager::clients::marrowgate {
namespace {

using namespace std::chrono_literals;
using base::async::Awaitable;
using fake_mg::Reply;
using Kind = ApiError::Kind;

// Feeds the client paged lists built as JSON text and checks which requests the fake service
// received, in what order and with which token. Calls that end on their own go through run. Calls
// that may sleep between retries are started on another thread, while the test moves the manual
// clock and then collects the result. The request counts show where a list or a retry stopped, and
// a second server that must stay untouched shows that links, redirects and upload targets are not
// followed elsewhere.
std::string zone_json(std::string_view id) {
  return R"({"id":")" + std::string(id) + R"(","name":"Zone )" + std::string(id) +
         R"(","interface":"10.64.0.0/16","company_id":"c","company_name":"Example"})";
}

// The count and page number are the same whatever the list holds, because get_paged goes by next
// and results alone. No next link becomes a JSON null, which ends the list; ids and links are put
// in unescaped.
std::string page_json(const std::vector<std::string>& zones, const std::optional<std::string>& next) {
  std::string items;
  for (const auto& id : zones) items += (items.empty() ? "" : ",") + zone_json(id);
  return R"({"count":3,"next":)" + (next ? "\"" + *next + "\"" : std::string("null")) +
         R"(,"previous":null,"page":1,"results":[)" + items + "]}";
}

std::vector<std::string> ids(const std::vector<ipc::Zone>& zones) {
  std::vector<std::string> out;
  for (const auto& zone : zones) out.push_back(zone.id);
  return out;
}

class PagingTest : public testing::ClientTest {
 protected:
  // Gives the absolute https form that get_paged demands of a next link. Replies are registered
  // under targets_path instead, which has no query and so matches page=2 and page=3 as well.
  std::string targets_url(std::string_view query = {}) const {
    return server_.api_url() + "/zones/peers/teleport/targets/" + (query.empty() ? "" : "?" + std::string(query));
  }
  const std::string targets_path = std::string(fake_mg::paths::kTeleportTargets);

  // Runs `work` on a thread of its own, so that this one can move the clock.
  template <class T>
  std::future<T> start(Awaitable<T> work) {
    // The async policy starts the thread at once. A deferred call would not begin until get(), and
    // the test would wait in vain for it to sleep. The lambda is mutable so that the awaitable can
    // be moved out of it.
    return std::async(std::launch::async,
                      [this, w = std::move(work)]() mutable { return runtime_.block_on(std::move(w)); });
  }

  // Waits until the call sleeps, checks how many requests were made by then,
  // and lets the 3 s pass.
  void expect_retry_wait(std::size_t requests_so_far) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(server_.request_count(), requests_so_far);
    // Two steps pin the delay down: after 2999 ms the call must still be asleep, and the last
    // millisecond wakes it.
    clock_.advance(kRetryDelay - 1ms);
    EXPECT_EQ(clock_.sleepers(), 1u);
    clock_.advance(1ms);
  }

  template <class T>
  T finished(std::future<T>& result) {
    // These 10 s are real time, not the manual clock's. A call still asleep on the manual clock
    // would make get() hang, so after noting the failure the clock jumps an hour to let it run
    // out.
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish";
      clock_.advance(std::chrono::hours(1));
    }
    return result.get();
  }
};

TEST_F(PagingTest, FollowsNextAcrossPagesIncludingEmptyOnes) {
  ApiClient client = signed_in_client();
  server_.push("GET", targets_path, Reply::json(page_json({"z1", "z2"}, targets_url("page=2"))));
  // An empty page does not end the list, since its next link still leads on to z3.
  server_.push("GET", targets_path, Reply::json(page_json({}, targets_url("page=3"))));
  server_.push("GET", targets_path, Reply::json(page_json({"z3"}, std::nullopt)));
  auto zones = run(client.get_teleport_targets());
  ASSERT_TRUE(zones) << fmt_api_error_debug(zones.error());
  EXPECT_EQ(ids(*zones), (std::vector<std::string>{"z1", "z2", "z3"}));
  const auto requests = server_.requests_to(targets_path);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/zones/peers/teleport/targets/");
  EXPECT_EQ(requests[1].target, "/api/zones/peers/teleport/targets/?page=2");
  EXPECT_EQ(requests[2].target, "/api/zones/peers/teleport/targets/?page=3");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + stored_session(testing::kUid)->access_token.expose());
    EXPECT_EQ(r.header("X-Agent-Uuid"), std::string(testing::kUuid));
  }

  server_.clear_requests();
  auto policies = run(client.get_routing_policies());
  ASSERT_TRUE(policies);
  EXPECT_TRUE(policies->empty());
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(PagingTest, ATokenDueBetweenPagesIsRefreshedForTheNextPage) {
  // The token has 400 s left for the first page and 200 s once the handler has moved the clock,
  // which makes it due. Each page is sent through send_authorized, so the refresh happens in the
  // middle of the list.
  store_session(testing::kUid, token_expiring_in(400s), "r");
  ApiClient client = make_client();
  server_.on("GET", targets_path, [this](const fake_mg::RecordedRequest& request) {
    if (request.query.empty()) {
      clock_.advance(200s);  // the first token is due from here on
      return Reply::json(page_json({"z1"}, targets_url("page=2")));
    }
    return Reply::json(page_json({"z2"}, std::nullopt));
  });
  auto zones = run(client.get_teleport_targets());
  ASSERT_TRUE(zones) << fmt_api_error_debug(zones.error());
  const auto requests = server_.requests_to(targets_path);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].header("Authorization"), requests[1].header("Authorization"));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + stored_session(testing::kUid)->access_token.expose());
}

TEST_F(PagingTest, AFailingPageDiscardsTheOthersAndTheRetryStartsAgain) {
  ApiClient client = signed_in_client();
  server_.push("GET", targets_path, Reply::json(page_json({"z1"}, targets_url("page=2"))));
  server_.push("GET", targets_path, Reply::text("<html>Bad Gateway</html>", 502));
  server_.push("GET", targets_path, Reply::json(page_json({"z1"}, targets_url("page=2"))));
  server_.push("GET", targets_path, Reply::json(page_json({"z2"}, std::nullopt)));

  // The retry calls the lambda again and so begins a new list: z1 from the first try is dropped,
  // and the result is z1, z2 and not z1, z1, z2. The wait comes after two requests, the good page
  // and the 502.
  auto result = start(retry_request(clock_, [client] { return client.get_teleport_targets(); }));
  expect_retry_wait(2);
  auto zones = finished(result);
  ASSERT_TRUE(zones) << fmt_api_error_debug(zones.error());
  EXPECT_EQ(ids(*zones), (std::vector<std::string>{"z1", "z2"}));
  const auto requests = server_.requests_to(targets_path);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].target, "/api/zones/peers/teleport/targets/");
  EXPECT_EQ(lines_with("Error performing request").size(), 1u);
}

TEST_F(PagingTest, RetryGivesUpAfterThreeRepetitionsOfTransportFailures) {
  ApiClient client = signed_in_client();
  const std::string path(fake_mg::paths::kRoutingPolicies);
  // Four failures of different make all count as Transport: a dropped connection, a 500 without a
  // readable detail, a 200 whose entries do not read as policies, and an empty list cut off in the
  // middle that would have been a success if whole.
  server_.push("GET", path, Reply::drop());
  server_.push("GET", path, Reply::text("<html>oops</html>", 500));
  server_.push("GET", path, Reply::json(R"({"count":1,"next":null,"previous":null,"page":1,"results":[{"id":1}]})"));
  server_.push("GET", path, Reply::drop_mid_body(R"({"count":0,"next":null,"previous":null,"page":1,"results":[]})"));

  auto result = start(retry_request(clock_, [client] { return client.get_routing_policies(); }));
  expect_retry_wait(1);
  expect_retry_wait(2);
  expect_retry_wait(3);
  auto policies = finished(result);
  ASSERT_FALSE(policies);
  EXPECT_EQ(policies.error().kind(), Kind::Transport);
  EXPECT_EQ(server_.request_count(), 4u);
  const auto lines = lines_with("Error performing request");
  // One call and three repetitions make four requests but three lines, because the last failure is
  // returned without a line or another wait.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("DEBUG manager::clients::marrowgate: Error performing request HttpError { kind: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 1/3")) << lines[0];
  EXPECT_NE(lines[1].find("status: 500 } 2/3"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("kind: Decode"), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" 3/3")) << lines[2];
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(PagingTest, RetryReturnsEveryOtherErrorAtOnce) {
  ApiClient client = signed_in_client();
  const std::string path(fake_mg::paths::kControlPolicy);
  struct Case {
    Reply reply;
    Kind kind;
  };
  // The 403 is Unauthorized here, though login_password gives Forbidden for it. A policy that does
  // not read is Deserialization, where a paged list would give Transport and be retried. The 503
  // has a JSON detail and so becomes a DetailError, unlike the 502 with an HTML page.
  const Case cases[] = {
      {Reply::json("{}", 403), Kind::Unauthorized},
      {Reply::json(R"({"wifi_protection":1})"), Kind::Deserialization},
      {Reply::json(R"({"detail":"maintenance"})", 503), Kind::DetailError},
  };
  for (const Case& c : cases) {
    server_.push("GET", path, c.reply);
    auto result = start(retry_request(clock_, [client] { return client.get_control_policy(); }));
    // Nobody moves the clock here, so a call that slept for a retry would not finish in time and
    // would fail the test.
    auto policy = finished(result);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().kind(), c.kind);
  }
  // This user has no session, so the call fails before any request and the count stays at the
  // three cases above.
  ApiClient logged_out = make_client("someone-else");
  auto result = start(retry_request(clock_, [logged_out] { return logged_out.get_company(); }));
  EXPECT_EQ(finished(result).error(), ApiError::logged_out());
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_TRUE(lines_with("Error performing request").empty());
}

TEST_F(PagingTest, AListThatNeverEndsStopsAfterAThousandPages) {
  ApiClient client = signed_in_client();
  // The same page answers each request and links to itself. The page count is checked before
  // sending, so number 1001 is refused and exactly 1000 requests arrive.
  server_.on("GET", targets_path, Reply::json(page_json({"z"}, targets_url("again"))));
  auto zones = run(client.get_teleport_targets());
  ASSERT_FALSE(zones);
  EXPECT_EQ(fmt_api_error(zones.error()), "more than 1000 pages");
  EXPECT_EQ(server_.request_count(), 1000u);
}

// The bearer token follows a `next` link only when it is an absolute https
// URL of the service itself; every other link ends the list before a request.
TEST_F(PagingTest, NextLinksOtherThanHttpsToTheServiceAreRefused) {
  fake_mg::FakeMg other;
  const std::string port = std::to_string(server_.port());
  const std::string path = "/api/zones/peers/teleport/targets/?page=2";
  const std::string links[] = {
      path,                                               // relative
      "127.0.0.1:" + port + path,                         // no scheme: libcurl would guess http
      "//127.0.0.1:" + port + path,                       // scheme-relative
      "http://127.0.0.1:" + port + path,                  // the service's address over plain http
      "HTTP://127.0.0.1:" + port + path,                  //   in capitals
      "https://localhost:" + port + path,                 // another host name
      other.api_url() + "/zones/peers/teleport/targets/",  // another port
      "ftp://127.0.0.1:" + port + path,                   // another protocol
  };
  ApiClient client = signed_in_client();
  for (const std::string& link : links) {
    // Cleared for each link, so that the count of 1 means the first page alone was fetched.
    server_.clear_requests();
    server_.push("GET", targets_path, Reply::json(page_json({"z"}, link)));
    auto zones = run(client.get_teleport_targets());
    ASSERT_FALSE(zones) << link;
    EXPECT_EQ(zones.error().kind(), Kind::Other) << link;
    EXPECT_EQ(fmt_api_error(zones.error()), "next page is not on the management service") << link;
    EXPECT_EQ(server_.request_count(), 1u) << link;
  }
  // Connections are counted and not just requests, so even a TLS handshake that led to nothing
  // would show.
  EXPECT_EQ(other.connections_accepted(), 0u);
}

// Whatever the answers name (a next page, a redirect, an upload target), the
// client sends nothing to any address but the configured service's: the
// other server below records every request it would get.
TEST_F(PagingTest, NothingGoesToAnotherHost) {
  fake_mg::FakeMg other;
  ApiClient client = signed_in_client();

  server_.push("GET", targets_path, Reply::json(page_json({"z"}, other.api_url() + "/zones/peers/teleport/targets/")));
  auto zones = run(client.get_teleport_targets());
  ASSERT_FALSE(zones);
  EXPECT_EQ(zones.error().kind(), Kind::Other);
  EXPECT_EQ(fmt_api_error(zones.error()), "next page is not on the management service");

  // Same host, other port: another service.
  const std::string other_port = "https://127.0.0.1:" + std::to_string(other.port()) + "/api/routing_policies/agent/";
  server_.push("GET", std::string(fake_mg::paths::kRoutingPolicies),
               Reply::json(R"({"count":0,"next":")" + other_port + R"(","previous":null,"page":1,"results":[]})"));
  EXPECT_EQ(run(client.get_routing_policies()).error().kind(), Kind::Other);

  // The redirect is not followed: the 302 itself is the failure, and the other server's address in
  // Location goes unused.
  Reply redirect = Reply::empty(302);
  redirect.headers.emplace_back("Location", other.api_url() + "/devices/policy/me/");
  server_.push("GET", std::string(fake_mg::paths::kControlPolicy), redirect);
  EXPECT_EQ(run(client.get_control_policy()).error().kind(), Kind::Transport);

  server_.on("GET", std::string(fake_mg::paths::kDebugReport),
             Reply::json(R"({"url":"http://127.0.0.1:)" + std::to_string(other.port()) + R"(/upload/","fields":{}})"),
             fake_mg::Match::Prefix);
  const auto package = std::filesystem::temp_directory_path() / "mg-paging-test.zip";
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the upload. With the file in place, the failure is down to the upload target,
  // which is plain http on the other server's port.
  std::ofstream(package) << "PK";
  EXPECT_EQ(run(client.upload_diagnostic_file(package)).error().kind(), Kind::Transport);
  std::filesystem::remove(package);

  // And the ordinary calls all go to the configured service.
  EXPECT_TRUE(run(client.get_company()));
  EXPECT_TRUE(run(client.post_posture({})));
  EXPECT_TRUE(run(client.disconnect_peer("k")));
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(other.connections_accepted(), 0u);
  for (const auto& request : server_.requests()) EXPECT_TRUE(request.path.starts_with("/api/")) << request.path;
}

}  // namespace
}  // namespace manager::clients::marrowgate
