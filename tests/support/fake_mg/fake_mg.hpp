#pragma once
// A fake management service for tests: HTTPS/1.1 on 127.0.0.1 at a port of
// the system's choosing, with a test CA made for it, serving every REST
// endpoint of the management service under "/api", the identity platform's
// token endpoint and a presigned-upload target, each with a sensible default
// answer that a test can replace. Every request received is recorded.
//
//   fake_mg::FakeMg server;
//   server.on("POST", "/api/login/pw/", fake_mg::Reply::json(R"({"detail":"nope"})", 400));
//   server.push("GET", "/api/devices/policy/me/", fake_mg::Reply::drop());   // once, then the default
//   ... client against server.api_url(), trusting server.ca_file() ...
//   EXPECT_EQ(server.requests_to("/api/login/pw/").at(0).header("X-Agent-Uuid"), uuid);
//
// Answers are scripted per route: status, header fields, body bytes (so
// malformed JSON or repeated keys are just bodies), a delay, a dropped
// connection (before the answer or in the middle of its body), an answer that
// never comes, or a handler that builds the answer from the request.
//
// The server runs on its own thread; every member may be called from any
// thread. A WebSocket endpoint can be added to the same server through
// upgrade.hpp, and a telemetry sink as one more route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_mg/multipart.hpp"
#include "support/fake_mg/test_ca.hpp"

namespace fake_mg {

class UpgradeRegistry;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  // The request target as sent: path and query.
  std::string target;
  std::string path;
  // After "?", without it; empty when there is none.
  std::string query;
  Fields headers;
  // The body as received.
  std::string body;
  // The body gunzipped when it came with "Content-Encoding: gzip", else the
  // body; empty when it did not gunzip.
  std::string decoded_body;
  // Which connection brought it: 1 for the first accepted, and so on.
  std::uint64_t connection = 0;
  // When it was recorded, so that a test can tell how far apart two
  // requests came (a back-off).
  std::chrono::steady_clock::time_point received_at{};

  // The first field of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The parts of a multipart/form-data body; none when it is not one.
  std::optional<std::vector<MultipartPart>> multipart() const;
};

enum class Action {
  Answer,
  // Closes the connection without answering.
  Drop,
  // Sends the status line, the header fields with the whole body's
  // Content-Length, half of the body, and closes the connection.
  DropMidBody,
  // Never answers; the connection stays open until the client closes it.
  Hang,
};

struct Reply {
  int status = 200;
  Fields headers;
  std::string body;
  // Waited (on the server's own timer) before acting.
  std::chrono::milliseconds delay{0};
  Action action = Action::Answer;
  // Sends the body gzip-compressed, with "Content-Encoding: gzip".
  bool gzip = false;
  // Closes the connection after this answer.
  bool close = false;

  static Reply json(std::string body, int status = 200);
  static Reply text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Reply empty(int status = 204);
  static Reply drop();
  static Reply drop_mid_body(std::string body, int status = 200);
  static Reply hang();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class Match { Exact, Prefix };

// The signed-in user that the default answers describe.
struct Account {
  std::string user_id = "8d3e5a8c-1f47-4c1e-9a55-3f1b0d2c7e61";
  std::string email = "alice@example.com";
  std::string first_name = "Alice";
  std::string last_name = "Smith";
  std::string company_id = "4b9f7c2e-6a1d-4e8b-b2c3-9d0e1f2a3b4c";
  std::string company_name = "Example Corp";
  // Lifetime of the access tokens the default answers issue.
  std::chrono::seconds token_lifetime{3600};
};

class FakeMg {
 public:
  struct Options {
    // Installs the default answers of every endpoint.
    bool default_routes = true;
    std::size_t threads = 1;
  };

  FakeMg();
  explicit FakeMg(Options options);
  // Stops the server; connections still open are closed.
  ~FakeMg();
  FakeMg(const FakeMg&) = delete;
  FakeMg& operator=(const FakeMg&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  // The management service's base URL: base_url() + "/api".
  std::string api_url() const;
  // The presigned-upload target that the debug-report answer names.
  std::string upload_url() const;
  // The identity platform's base address: base_url() + "/common/oauth2/v2.0".
  std::string identity_url() const;

  const TestCa& ca() const;
  std::filesystem::path ca_file() const { return ca().ca_file(); }

  // The standing answer of a route. Method "*" matches any method. The exact
  // route of a path goes before prefix routes, the longest prefix first, a
  // named method before "*". A route set again replaces the earlier one and
  // drops its queued answers.
  void on(std::string method, std::string path, Reply reply, Match match = Match::Exact);
  void on(std::string method, std::string path, Handler handler, Match match = Match::Exact);
  // Queues an answer for the next request of the route with this method and
  // path, before its standing answer (an exact route answering 404 is made
  // when there is none).
  void push(std::string method, std::string path, Reply reply);
  void remove(std::string method, std::string path);

  // Fault switches. While a fault is set, every HTTP request, whatever its
  // route, is recorded and answered with it (WebSocket upgrades are not);
  // none gives the routes back.
  void set_fault(std::optional<Reply> reply);
  // While on, TLS handshakes present a certificate of the test CA made for
  // another host name, and connections kept open from before are closed at
  // their next request: a client that checks the name refuses every answer.
  void present_wrong_host(bool on);

  // Replaces the user of the default answers.
  void set_account(Account account);
  Account account() const;

  std::vector<RecordedRequest> requests() const;
  // The requests whose path (without query) is `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  // Blocks until at least `n` requests have been recorded; false when that
  // did not happen within `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until at least `n` requests to `path` (without query) have been
  // recorded; false when that did not happen within `limit`.
  bool wait_for_requests_to(std::string_view path, std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear_requests();
  std::uint64_t connections_accepted() const;

  // CPU time the server's threads have used so far (benchmarks).
  std::chrono::nanoseconds cpu_time() const;

  // Where a WebSocket endpoint is added (upgrade.hpp).
  UpgradeRegistry& upgrades();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Paths of the default routes.
namespace paths {
inline constexpr std::string_view kLoginAgent = "/api/login/agent/";
inline constexpr std::string_view kLoginPassword = "/api/login/pw/";
inline constexpr std::string_view kLoginAd = "/api/login/ad/";
inline constexpr std::string_view kLoginMfa = "/api/login/mfa/";
inline constexpr std::string_view kTokenRefresh = "/api/token/refresh/";
inline constexpr std::string_view kLogout = "/api/logout/";
inline constexpr std::string_view kCompanies = "/api/companies/";               // + company id + "/"
inline constexpr std::string_view kDevices = "/api/devices/";
inline constexpr std::string_view kControlPolicy = "/api/devices/policy/me/";
inline constexpr std::string_view kDebugReport = "/api/devices/debug-report/";  // + device uuid + "/"
inline constexpr std::string_view kPosture = "/api/device_posture/device/";     // + device uuid + "/"
inline constexpr std::string_view kPeerConnect = "/api/zones/peers/connect/";
inline constexpr std::string_view kPeerDisconnect = "/api/zones/peers/disconnect/";
inline constexpr std::string_view kTeleport = "/api/zones/peers/teleport/";     // POST, and GET with ?public_key=
inline constexpr std::string_view kTeleportTargets = "/api/zones/peers/teleport/targets/";
inline constexpr std::string_view kTeleportChallenge = "/api/zones/peers/teleport/challenge/";
inline constexpr std::string_view kRoutingPolicies = "/api/routing_policies/agent/";
inline constexpr std::string_view kIdentityToken = "/common/oauth2/v2.0/token";
inline constexpr std::string_view kUpload = "/upload/";
}  // namespace paths

}  // namespace fake_mg
