// The upload over real TLS against the fake service's telemetry sink.

#include "manager/src/clients/telemetry/upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/http/testing/keep_alive_server.hpp"
#include "base/log/capture.hpp"
#include "manager/src/clients/telemetry/telemetry_json.hpp"
#include "manager/src/clients/telemetry/telemetry_task.hpp"
#include "support/fake_mg/telemetry_sink.hpp"

namespace manager::clients::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUuid = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";

// Fixed timestamps make the expected JSON repeatable. They are written in milliseconds:
// 1700000000s becomes 1700000000000.
const std::vector<TelemetryMessage> kRecords = {
    {.payload = Loss{}, .ts = Timestamp(1700000000s)},
    {.payload = Traffic{.data = {.tx = 10, .rx = 20}, .peer = 3}, .ts = Timestamp(1700000001s + 5ms)},
    {.payload = Client{.pid = 0, .uid = "", .action = ClientAction::Disconnect}, .ts = Timestamp(1700000002s)},
};

// One number fills all three fields, so a record can be told apart by its peer.
TelemetryEvent traffic_of(std::uint64_t peer) { return Traffic{.data = {.tx = peer, .rx = peer}, .peer = peer}; }

// Members are destroyed in reverse order: the runtime goes first, while the sink, the server and
// the log capture it may still be using exist. `sink_` is built from `server_` and has to stay
// below it.
class UploadTest : public ::testing::Test {
 protected:
  // Trusts the fake server's own CA file, without which the TLS handshake would not verify. The
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  base::http::HttpClient client(std::chrono::milliseconds timeout = kUploadTimeout) {
    base::http::ClientOptions options;
    options.ca_file = server_.ca_file();
    options.timeout = timeout;
    auto made = base::http::HttpClient::create(runtime_.executor(), std::move(options));
    EXPECT_TRUE(made) << base::codec::diagnostic(made.error());
    return std::move(*made);
  }

  // Blocks until the upload has ended, which keeps the client, even a temporary one, and the
  // records alive for the whole call, as `post_telemetry` requires.
  base::Result<void, TelemetryError> post(const base::http::HttpClient& http, std::string url) {
    const std::string uuid(kUuid);
    return runtime_.block_on(post_telemetry(http, url, uuid, kRecords));
  }

  // Counts log lines, not occurrences: a line that holds the text twice adds one.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log_.without_time()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  base::log::LogCapture log_;
  fake_mg::FakeMg server_;
  fake_mg::TelemetrySink sink_{server_};
  base::async::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(UploadTest, PostsTheGzippedJsonArrayWithItsHeaders) {
  ASSERT_TRUE(post(client(), sink_.url()));
  const auto batches = sink_.batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& request = batches[0].request;
  EXPECT_EQ(batches[0].json, telemetry_json_array(kRecords));
  // The line above compares with the same encoder the upload uses, so this one pins the format by
  // hand: 43 characters are the whole first record, the comma and the brace that opens the second.
  EXPECT_EQ(batches[0].json.substr(0, 43), R"([{"event_type":"Loss","ts":1700000000000},{)");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/telemetry/agent/");
  // The length is given because the literal contains NUL bytes; without it the string would end
  // after the first three bytes.
  EXPECT_EQ(request.body.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  EXPECT_EQ(request.header("X-Agent-Uuid"), kUuid);
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  // The size is that of the body as received, which ties the log line to the bytes sent. The
  // prefix "0." requires the compressed body to be smaller than the JSON.
  EXPECT_EQ(count("DEBUG manager::clients::telemetry: gzipped " + std::to_string(request.body.size()) + ", ratio 0."),
            1u);
  EXPECT_EQ(count("DEBUG manager::clients::telemetry: Telemetry post: Response { url: \"" + sink_.url() +
                  "\", status: 200, headers: {"),
            1u);
}

TEST_F(UploadTest, ErrorStatusesFailAndOthersSucceedWhateverTheBody) {
  struct Case {
    fake_mg::Reply reply;
    bool ok;
  } cases[] = {
      {fake_mg::Reply::text("not json at all", 200), true},
      {fake_mg::Reply::empty(204), true},
      {fake_mg::Reply::text("bad", 400), false},
      {fake_mg::Reply::empty(404), false},
      {fake_mg::Reply::json(R"({"detail":"x"})", 500), false},
      {fake_mg::Reply::empty(503), false},
  };
  const auto http = client();
  for (auto& c : cases) {
    const int status = c.reply.status;
    // Queued anew for each case, so the single POST that follows gets this reply.
    server_.push("POST", std::string(fake_mg::TelemetrySink::kPath), c.reply);
    const auto sent = post(http, sink_.url());
    EXPECT_EQ(sent.has_value(), c.ok) << status;
    // An HTTP failure has to keep its status for the caller: the 404 case must give an error of
    // kind Request whose HTTP error also says 404.
    if (!sent) {
      EXPECT_EQ(sent.error().kind(), TelemetryError::Kind::Request);
      ASSERT_NE(sent.error().http_error(), nullptr);
      EXPECT_EQ(sent.error().http_error()->status(), status);
      EXPECT_THAT(base::codec::diagnostic(sent.error()),
                  ::testing::StartsWith("Request(HttpError { kind: Status, url: \""));
    }
  }
}

TEST_F(UploadTest, ServerThatDoesNotAnswerInTimeFailsTheRequest) {
  server_.on("POST", std::string(fake_mg::TelemetrySink::kPath), fake_mg::Reply::hang());
  // A short limit in place of `kUploadTimeout`, since the test really waits for it to run out.
  const auto sent = post(client(300ms), sink_.url());
  ASSERT_FALSE(sent);
  ASSERT_NE(sent.error().http_error(), nullptr);
  EXPECT_TRUE(sent.error().http_error()->is_timeout());
}

// The task with the real upload: one retry, then the records are kept.
class UploadLoopTest : public UploadTest {
 protected:
  Telemetry start(bool enabled = true) {
    return spawn_telemetry(runtime_.executor(),
                           std::make_unique<HttpUploader>(client(), sink_.url(), std::string(kUuid)), enabled, clock_);
  }
  // Used as a barrier after a flush: the answer is discarded, but once it is there the tests read
  // the sink and the log without further waiting.
  void sync(const TelemetryHandle& handle) { (void)runtime_.block_on(get_blast(handle)); }
  void stop(Telemetry& telemetry) { runtime_.block_on(telemetry.stop(clock_.now() + 30s)); }

  // A member of the derived fixture, so it is destroyed before the runtime in the base; the tests
  // stop their telemetry while the clock still exists.
  base::async::SystemClock clock_;
};

TEST_F(UploadLoopTest, RetriesOnceOn500) {
  Telemetry telemetry = start();
  const TelemetryHandle& handle = telemetry.handle();
  sink_.fail_next(500);
  telemetry_traffic(handle, 1, 2, 3);
  request_flush(handle);
  sync(handle);
  auto batches = sink_.batches();
  // The sink records refused posts too: one answered with 500 and one retry, with the same body.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].json, batches[1].json);
  EXPECT_EQ(count("Uploaded 2 messages"), 1u);
  // The retry succeeded, so the first failure leaves no warning.
  EXPECT_EQ(count("Upload failed"), 0u);

  // Two failures: one warning, the records kept for the next flush.
  sink_.fail_next(500, 2);
  telemetry_traffic(handle, 4, 5, 6);
  request_flush(handle);
  sync(handle);
  // Two earlier posts plus the failed attempt and its failed retry make four.
  EXPECT_EQ(sink_.batches().size(), 4u);
  EXPECT_EQ(count(" WARN manager::clients::telemetry::telemetry_handle: Upload failed "
                  "Request(HttpError { kind: Status, "
                  "url: \"" + sink_.url() + "\", status: 500 })"),
            1u);
  request_flush(handle);
  sync(handle);
  batches = sink_.batches();
  ASSERT_EQ(batches.size(), 5u);
  // Index 3 is the failed retry and index 4 the post of the next flush. Equal JSON shows that the
  // kept records went out unchanged, timestamps included.
  EXPECT_EQ(batches[4].json, batches[3].json);
  EXPECT_THAT(batches[4].json, ::testing::StartsWith(R"([{"event_type":"Traffic","tx":4,"rx":5,"peer":6,"ts":)"));
  stop(telemetry);
}

TEST_F(UploadLoopTest, NothingIsSentWhenDisabled) {
  Telemetry telemetry = start(/*enabled=*/false);
  const TelemetryHandle& handle = telemetry.handle();
  for (std::uint64_t i = 0; i < 300; ++i) {
    // Each send is awaited before the next, so the loop finishes only if a disabled task still
    // accepts records.
    runtime_.block_on(handle.send_waiting(Buffer{TelemetryMessage{.payload = traffic_of(i), .ts = handle.now()}}));
  }
  request_flush(handle);
  stop(telemetry);
  // Asked of the server rather than the sink, so a request to any path would count. It is read
  // after the stop, which covers an upload made while shutting down.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UploadLoopTest, StartTelemetryUploadsToTheConfiguredEndpoint) {
  // The agent's own client trusts the system's store, which SSL_CERT_FILE
  // replaces.
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied into a string because `setenv` may invalidate the pointer `getenv` returned. The
  // optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SSL_CERT_FILE", server_.ca_file().c_str(), 1);
  RuntimeConfig config = default_runtime_config();
  config.telemetry_endpoint = sink_.url();
  auto started = start_telemetry(runtime_.executor(), config, std::string(kUuid), clock_);
  // Restored before the assertion below, which returns from the test on failure and would
  // otherwise leave the variable changed for later tests.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(started) << started.error().diagnostic();
  telemetry_error_event(started->handle(), ErrorEvent{.code = ErrorCode::DriverLoad, .error = "gone", .os_code = 2});
  request_flush(started->handle());
  // No `sync` here: the stop itself has to wait for the flush, as the batches are read straight
  // after it.
  stop(*started);
  const auto batches = sink_.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].request.header("X-Agent-Uuid"), kUuid);
  EXPECT_THAT(batches[0].json, ::testing::HasSubstr(R"({"event_type":"ErrorEvent","code":"DriverLoad")"));
}

TEST(StartTelemetryTest, RefusesAnEndpointThatIsNoUrl) {
  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  base::async::SystemClock clock;
  RuntimeConfig config = default_runtime_config();
  // An empty text, one without a scheme and one with a space in the host: each must be refused at
  // the start, not at the first upload.
  for (const char* endpoint : {"", "not a url", "https://exa mple.com/"}) {
    config.telemetry_endpoint = endpoint;
    auto started = start_telemetry(runtime.executor(), config, std::string(kUuid), clock);
    ASSERT_FALSE(started) << endpoint;
    EXPECT_EQ(started.error().message(), "Invalid telemetry URL");
    // The message is the same for each endpoint; the specific reason is carried as the single
    // cause.
    EXPECT_EQ(started.error().causes().size(), 1u);
  }
}

// The agent's telemetry keeps its connection to the endpoint between
// uploads; told that the machine's paths changed, it drops it, as one made
// on a path that is gone would carry nothing.
TEST(TelemetryConnections, AreDroppedWhenThePathsChange) {
  base::http::testing::KeepAliveServer endpoint;
  // Time stands still here because the test never advances this clock, so the upload comes from
  // the requested flush and not from a timer.
  base::async::ManualClock clock;
  base::async::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
  RuntimeConfig config;
  config.telemetry_endpoint = endpoint.url("/telemetry/agent/");
  auto telemetry = start_telemetry(runtime.executor(), config, std::string(kUuid), clock);
  ASSERT_TRUE(telemetry) << telemetry.error().diagnostic();
  send_record(telemetry->handle(), traffic_of(1));
  request_flush(telemetry->handle());
  // The flush request does not wait for the upload, so the connection count is read only after the
  // server has seen the request.
  ASSERT_TRUE(endpoint.wait_for_requests(1));
  ASSERT_EQ(endpoint.connections(), 1u);
  // The first call returns a callable, the second runs it and drops the connection.
  telemetry->connection_dropper()();
  EXPECT_TRUE(endpoint.wait_for_closed(1)) << "the connection made before stays open";
  // The deadline is on the manual clock, which does not move, so the stop cannot run into it.
  runtime.block_on(telemetry->stop(clock.now() + 3600s));
}

}  // namespace
}  // namespace manager::clients::telemetry
