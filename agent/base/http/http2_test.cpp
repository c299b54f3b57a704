// HTTP/2 is chosen by ALPN when the server offers it: shown against nghttpd,
// an HTTP/2 server from nghttp2, serving a file over the test CA.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/http/client.hpp"
#include "base/http/detail/upload_stream.hpp"
#include "base/http/testing/held_chunks.hpp"
#include "base/log/capture.hpp"
#include "base/log/logging.hpp"
#include "support/fake_mg/test_ca.hpp"
#include "support/process.hpp"

namespace base::http {
namespace {

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";

// A port nobody listens on now; the server is told to take it.
int free_port() {
  // The address keeps port 0, so bind lets the kernel pick a free port and getsockname reads back
  // which one it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One blocking attempt to connect, closed again at once. It tells only that something listens on
// the port; no TLS handshake is made.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// nghttpd serving `docroot` on a free port of 127.0.0.1 over the test CA.
class Nghttpd {
 public:
  // Empty when it could not be started.
  static std::optional<Nghttpd> start(const fake_mg::TestCa& ca, const std::filesystem::path& docroot,
                                      std::vector<std::string> extra_args = {}) {
    const int port = free_port();
    std::vector<std::string> args = {"--address=127.0.0.1", "--htdocs=" + docroot.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // nghttpd takes its options first and then port, key and certificate by position, so extra
    // arguments must go in before these three.
    args.insert(args.end(), {std::to_string(port), ca.key_file().string(), ca.cert_file().string()});
    // Both log files lie in the served directory, which must therefore exist before the start.
    auto child = tests::support::Child::spawn(kNghttpd, args, tests::support::Environment::inherited(),
                                              {docroot / "out.log", docroot / "err.log"});
    // A spawned process is not yet listening. Waiting for the port keeps the first request from
    // being refused because it came too early.
    if (!child || !tests::support::wait_until([&] { return accepts_connections(port); })) return std::nullopt;
    return Nghttpd(std::move(*child), port);
  }

  std::string url(std::string_view path) const {
    // The path must begin with a slash, as it follows the port directly.
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  Nghttpd(tests::support::Child child, int port) : child_(std::move(child)), port_(port) {}

  tests::support::Child child_;
  int port_;
};

TEST(Http2, IsNegotiatedWithAServerThatOffersIt) {
  if (!std::filesystem::exists(kNghttpd)) GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
  fake_mg::TestCa ca;
  tests::support::TempDir docroot("http2-docroot");
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the server starts.
  std::ofstream(docroot.path() / "hello.txt") << "hello over h2";
  auto server = Nghttpd::start(ca, docroot.path());
  ASSERT_TRUE(server.has_value());

  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  ClientOptions options;
  // The server's certificate comes from the test CA, which the client has to be told to accept.
  options.ca_file = ca.ca_file();
  auto client = HttpClient::create(runtime.executor(), std::move(options));
  ASSERT_TRUE(client);
  const std::string url = server->url("/hello.txt");
  // libcurl's own trace of HTTP/2 streams must keep credentials out too.
  auto trace = std::make_shared<log::CaptureSink>();
  // The logger is shared by the whole process, so one left by an earlier test is removed before
  // the capturing one goes in.
  log::uninstall_logging();
  ASSERT_TRUE(log::install_logging(
      std::make_shared<log::LogFilter>(std::vector<log::Directive>{{std::nullopt, log::Level::Trace}}), trace,
      [] { return log::TimePoint{}; }));
  // The first round opens the connection and the second must reuse it, so the header is traced on
  // a new connection and on a kept one.
  for (int i = 0; i < 2; ++i) {
    Request request = Request::get(url);
    request.headers.set("Authorization", "Bearer secret-token");
    auto answer = runtime.block_on(client->send(std::move(request)));
    ASSERT_TRUE(answer) << codec::diagnostic(answer.error());
    EXPECT_EQ(answer->version, HttpVersion::Http2);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello over h2");
    EXPECT_EQ(answer->reused_connection, i == 1);
  }
  log::uninstall_logging();
  // Without this check the loop below would also pass when nothing had been captured.
  EXPECT_FALSE(trace->lines().empty());
  for (const std::string& line : trace->lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

// A file part whose chunks each come only after libcurl has asked for them
// (paused), sent on a new stream of a new connection and then of the same
// one: the server echoes what it got.
TEST(Http2, FilePartsWhoseChunksComeLateAreSentWhole) {
  if (!std::filesystem::exists(kNghttpd)) GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
  fake_mg::TestCa ca;
  tests::support::TempDir docroot("http2-docroot");
  // The file is empty, so package bytes found in the answer can only come from the upload.
  std::ofstream(docroot.path() / "echo") << "";
  // 153605 bytes: large enough to need several chunks, and the odd 5 bytes leave a short last one.
  std::string package(150 * 1024 + 5, '\0');
  // The first term alone repeats every 256 bytes; the second breaks that. Byte 0 is 0, while byte
  // 256 is 1792 + 1, which is 1 after truncation. A chunk lost, doubled or out of place therefore
  // changes the content.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(docroot.path() / "package.zip", std::ios::binary) << package;
  auto server = Nghttpd::start(ca, docroot.path(), {"--echo-upload"});
  ASSERT_TRUE(server.has_value());

  // Nothing below calls this object: it holds the chunks back by being alive. Declared before the
  // runtime, it also outlives it.
  const testing::HeldChunks held;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  ClientOptions options;
  options.ca_file = ca.ca_file();
  auto client = HttpClient::create(runtime.executor(), std::move(options));
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    // The form is moved into the request, so each round builds a new one.
    MultipartForm form;
    form.fields = {{"key", "diagnostics/a.zip"}};
    form.files.push_back(FilePart::from_path("file", "package.zip", docroot.path() / "package.zip"));
    Request request = Request::post_form(server->url("/echo"), std::move(form));
    // If a paused upload were never resumed, the exchange would end with a time-out error here and
    // not hang the test.
    request.timeout = std::chrono::seconds(10);
    auto answer = runtime.block_on(client->send(std::move(request)));
    ASSERT_TRUE(answer) << codec::diagnostic(answer.error());
    EXPECT_EQ(answer->version, HttpVersion::Http2);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->reused_connection, i == 1);
    // A search and not an equality, because the echoed body also holds the multipart boundaries,
    // the part headers and the key field.
    EXPECT_NE(answer->body.find(package), std::string::npos) << "the file part did not arrive whole";
  }
}

}  // namespace
}  // namespace base::http
