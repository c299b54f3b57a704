/*
 * Drives HttpClient against servers run inside the test process and checks both ends: the Result
 * the caller gets and the requests and connections the server counted. Most tests script a route
 * on the fixture's FakeMg, send through the fixture's runtime, which blocks the test thread until
 * the answer is there, and then read the record. KeepAliveServer is used where the opening and
 * closing of connections matters, and SilentListener for handshakes that never end. Tests of
 * aborts and timeouts first wait until the request has reached the server, so that they cut short
 * an exchange that is really under way.
 */
#include "base/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/codec/diagnostic.hpp"
#include "base/http/detail/upload_stream.hpp"
#include "base/http/testing/held_chunks.hpp"
#include "base/http/testing/keep_alive_server.hpp"
#include "base/log/capture.hpp"
#include "base/log/logging.hpp"
#include "support/fake_mg/fake_mg.hpp"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;

std::string text_of(const HttpError& error) { return codec::diagnostic(error); }

// Bytes that look like a multipart body's own syntax, to show they pass as
// content.
std::string awkward_bytes(std::size_t size) {
  // A fixed seed: mt19937 gives the same sequence on every platform, so a failing run can be
  // repeated with the same bytes.
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (std::size_t at = 0; at + 8 < size; at += 4099) bytes.replace(at, 8, "\r\n--\r\n\"\0");
  return bytes;
}

// A file with the given bytes that lives as long as the object. Requests that name its path have
// to be sent within that time, since send() opens the path only then.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "http-test-XXXXXX").string();
    // mkstemp replaces the X's in the buffer itself, which is why pattern is a writable string,
    // and creates the file, so that no other process can take the same name.
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
    // The stream is a temporary, closed at the end of this statement; the bytes are therefore
    // written out before the constructor returns and a test opens the file.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using testing::HeldChunks;

// Gives each test a runtime, a fake service and a client that trusts the service's certificate
// authority. Every test gets a fresh set, so counts of connections and requests start from zero.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient make_client(ClientOptions options = {}) {
    // Only fills the gap: a test that passes its own ca_file, such as the one with another
    // authority, keeps it.
    if (!options.ca_file) options.ca_file = server_.ca_file();
    auto client = HttpClient::create(runtime_.executor(), std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  Result<Response, HttpError> send(const HttpClient& client, Request request) {
    // Blocks the test thread while the runtime's workers carry the exchange, so this must not be
    // called from a task of that runtime.
    return runtime_.block_on(client.send(std::move(request)));
  }
  Result<Response, HttpError> send(Request request) { return send(client_, std::move(request)); }

  std::string url(std::string_view path) const { return server_.base_url() + std::string(path); }

  // Declared first: the clients must go before their runtime.
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  fake_mg::FakeMg server_;
  // Declared last because make_client() uses both runtime_ and server_, which have to be
  // constructed by then; members are initialised in the order of their declaration.
  HttpClient client_ = make_client();
};

TEST_F(HttpClientTest, AnswersComeWholeOverOneKeptAliveConnection) {
  const std::string policy = server_.api_url() + "/devices/policy/me/";
  auto first = send(Request::get(policy));
  ASSERT_TRUE(first) << text_of(first.error());
  EXPECT_EQ(first->status, 200);
  // Asked for in another spelling than usual, to show that field names are compared without regard
  // to case.
  EXPECT_EQ(first->headers.get("content-TYPE"), "application/json");
  EXPECT_NE(first->body.find("\"wifi_protection\""), std::string::npos);
  EXPECT_EQ(first->effective_url, policy);
  EXPECT_EQ(first->version, HttpVersion::Http11);
  EXPECT_FALSE(first->reused_connection);
  // On a new connection the TLS mark lies after the connect mark. The second exchange makes no
  // handshake, and its TLS time is therefore expected to be exactly zero.
  EXPECT_GT(first->timings.tls, first->timings.connect);
  EXPECT_GE(first->timings.total, first->timings.first_byte);

  auto second = send(Request::get(policy));
  ASSERT_TRUE(second) << text_of(second.error());
  EXPECT_TRUE(second->reused_connection);
  EXPECT_EQ(second->timings.tls, 0us);
  // Counted by the server, so it confirms reused_connection from the other end: two exchanges, one
  // connection.
  EXPECT_EQ(server_.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, DefaultHeadersGoOnEveryRequestAndTheRequestsOwnReplaceThem) {
  ClientOptions options;
  options.default_headers = {{"X-Agent-Uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"X-Trace", "default"}};
  HttpClient client = make_client(std::move(options));
  Request request = Request::post_json(server_.api_url() + "/devices/", R"({"hostname":"pc-1"})");
  // Spelled differently from the default X-Trace on purpose: the replacement in merged_headers has
  // to ignore case.
  request.headers.set("x-trace", "own");

  auto answer = send(client, std::move(request));
  ASSERT_TRUE(answer) << text_of(answer.error());
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");

  const auto recorded = server_.requests_to("/api/devices/");
  ASSERT_EQ(recorded.size(), 1u);
  const fake_mg::RecordedRequest& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"hostname":"pc-1"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The 19 bytes of {"hostname":"pc-1"}: 10 for the quoted name, 6 for the quoted value, and 3 for
  // the braces and the colon.
  EXPECT_EQ(r.header("Content-Length"), "19");
  EXPECT_EQ(r.header("X-Agent-Uuid"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Counts both spellings, since a look-up by name would show one value and hide that the default
  // had been sent beside it.
  EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                          [](const auto& h) { return h.first == "X-Trace" || h.first == "x-trace"; }),
            1);
  EXPECT_EQ(r.header("X-Trace"), "own");
  EXPECT_FALSE(r.header("Expect").has_value());
  // The client's user_agent was left empty, which means that no such field is sent, not one with
  // an empty value.
  EXPECT_FALSE(r.header("User-Agent").has_value());
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotErrors) {
  server_.on("GET", "/missing", fake_mg::Reply::json(R"({"detail":"Not found."})", 404));
  // 599 is no registered status; it shows that the number is passed through as received and not
  // checked against a list.
  server_.on("GET", "/odd", fake_mg::Reply::text("x", 599));
  auto missing = send(Request::get(url("/missing")));
  ASSERT_TRUE(missing) << text_of(missing.error());
  EXPECT_EQ(missing->status, 404);
  EXPECT_TRUE(missing->is_error_status());
  EXPECT_EQ(missing->body, R"({"detail":"Not found."})");
  auto odd = send(Request::get(url("/odd")));
  ASSERT_TRUE(odd) << text_of(odd.error());
  EXPECT_EQ(odd->status, 599);
}

TEST_F(HttpClientTest, CompressedAnswersAreDecodedAndBodiesCanBeSentCompressed) {
  const std::string telemetry(50'000, 't');
  fake_mg::Reply packed = fake_mg::Reply::json(telemetry);
  packed.gzip = true;
  server_.on("POST", "/telemetry", packed);

  Request request = Request::post_json(url("/telemetry"), telemetry);
  request.gzip_body = true;
  auto answer = send(std::move(request));
  ASSERT_TRUE(answer) << text_of(answer.error());
  EXPECT_EQ(answer->body, telemetry);
  // The field stays as the server sent it although the body was already decoded, so a caller must
  // not decode the body again because of it.
  EXPECT_EQ(answer->headers.get("Content-Encoding"), "gzip");

  const auto recorded = server_.requests_to("/telemetry");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_NE(recorded[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  EXPECT_EQ(recorded[0].header("Content-Encoding"), "gzip");
  // Fewer than 5,000 bytes for 50,000 equal letters: proof that the body crossed the wire
  // compressed and was not merely labelled so.
  EXPECT_LT(recorded[0].body.size(), telemetry.size() / 10);
  EXPECT_EQ(recorded[0].decoded_body, telemetry);
}

TEST_F(HttpClientTest, MultipartFormStreamsFilesWithExactLengths) {
  const std::string package = awkward_bytes(200 * 1024 + 17);
  TempFile on_disk(package);
  TempFile empty("");
  // Opened here and passed in with from_file, while the package goes in by from_path and is opened
  // by send(); the form thus covers both ways, and a file without any bytes.
  auto opened = runtime_.block_on(FileBody::open(empty.path()));
  ASSERT_TRUE(opened) << text_of(opened.error());
  EXPECT_EQ(opened->size(), 0u);

  MultipartForm form;
  form.fields = {{"key", "diagnostics/a.zip"}, {"x-amz-signature", "0badc0de"}};
  form.files.push_back(FilePart::from_memory("note", "note.json", R"({"a":1})"));
  form.files.back().content_type = "application/json";
  form.files.push_back(FilePart::from_file("empty", "empty.bin", *opened));
  form.files.push_back(FilePart::from_path("file", "anything.txt", on_disk.path()));
  auto answer = send(Request::post_form(server_.upload_url(), std::move(form)));
  ASSERT_TRUE(answer) << text_of(answer.error());
  EXPECT_EQ(answer->status, 204);

  const auto recorded = server_.requests_to(fake_mg::paths::kUpload);
  ASSERT_EQ(recorded.size(), 1u);
  const fake_mg::RecordedRequest& r = recorded[0];
  // All part sizes are known before sending, so the length can be declared up front; chunked
  // transfer encoding, which the next line rules out, is not needed.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.header("Transfer-Encoding").has_value());
  const auto parts = r.multipart();
  ASSERT_TRUE(parts.has_value()) << r.header("Content-Type").value_or("no Content-Type");
  // Two fields and three files. The indexes below rely on the fields coming first, then the files
  // in the order they were added.
  ASSERT_EQ(parts->size(), 5u);
  EXPECT_EQ((*parts)[0].name, "key");
  EXPECT_EQ((*parts)[0].content, "diagnostics/a.zip");
  EXPECT_EQ((*parts)[1].name, "x-amz-signature");
  EXPECT_EQ((*parts)[2].header("Content-Type"), "application/json");
  EXPECT_EQ((*parts)[2].content, R"({"a":1})");
  EXPECT_EQ((*parts)[3].file_name, "empty.bin");
  EXPECT_EQ((*parts)[3].content, "");
  const fake_mg::MultipartPart& file = (*parts)[4];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.file_name, "anything.txt");
  // No content_type was set for this part, and none is made up from the file's name; the note
  // above has one because the test set it.
  EXPECT_FALSE(file.header("Content-Type").has_value());
  // Compared inside EXPECT_TRUE, so that a mismatch prints the short message and not the whole
  // binary content.
  EXPECT_TRUE(file.content == package) << "file part differs from the file";
}

// A file part sent right after another exchange goes out at once over the
// kept-alive connection, so libcurl asks for its first bytes, in the same
// read as the part's header fields, before its first chunk has been read.
TEST_F(HttpClientTest, FilePartsAfterAnExchangeOnTheSameConnectionAreSentWhole) {
  const std::string package = awkward_bytes(200 * 1024 + 17);
  TempFile on_disk(package);
  // Six rounds of one GET and one upload, because the order of "first bytes asked for" and "first
  // chunk read" is a matter of timing and may differ from round to round.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto before = send(Request::get(server_.api_url() + "/logout/"));
    ASSERT_TRUE(before) << text_of(before.error());
    MultipartForm form;
    form.fields = {{"key", "diagnostics/a.zip"}};
    form.files.push_back(FilePart::from_path("file", "package.zip", on_disk.path()));
    Request upload = Request::post_form(server_.upload_url(), std::move(form));
    // A transfer that is paused and never resumed would hang; the limit turns that into a failed
    // assertion after 10 s.
    upload.timeout = 10s;
    auto answer = send(std::move(upload));
    ASSERT_TRUE(answer) << text_of(answer.error());
    EXPECT_EQ(answer->status, 204);
    // Without this the round would not test what it is for: the upload has to follow the GET on
    // the same connection.
    EXPECT_TRUE(answer->reused_connection);
  }
  const auto recorded = server_.requests_to(fake_mg::paths::kUpload);
  ASSERT_EQ(recorded.size(), 6u);
  for (const fake_mg::RecordedRequest& r : recorded) {
    const auto parts = r.multipart();
    ASSERT_TRUE(parts.has_value());
    // One field, then the file, hence index 1 for the package.
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_TRUE((*parts)[1].content == package) << "file part differs from the file";
  }
  // Twelve exchanges, six GETs and six uploads, went over a single connection.
  EXPECT_EQ(server_.connections_accepted(), 1u);
}

// Every chunk read late: libcurl pauses for each one (for the first, in the
// same read as the part's header fields) and must be resumed every time.
TEST_F(HttpClientTest, FilePartsWhoseChunksComeLateAreSentWhole) {
  HeldChunks held;
  const std::string package = awkward_bytes(200 * 1024 + 17);
  const std::string whole_chunks = awkward_bytes(2 * detail::UploadStream::kChunkSize);
  TempFile first(package);
  TempFile second(whole_chunks);
  // Builds the request anew for each round, since send() consumes it; the two paths are thereby
  // opened again every time.
  auto upload = [&] {
    MultipartForm form;
    form.fields = {{"key", "diagnostics/a.zip"}};
    form.files.push_back(FilePart::from_memory("note", "note.json", R"({"a":1})"));
    form.files.push_back(FilePart::from_path("file", "package.zip", first.path()));
    form.files.push_back(FilePart::from_path("more", "more.bin", second.path()));
    Request request = Request::post_form(server_.upload_url(), std::move(form));
    request.timeout = 10s;
    return request;
  };
  // On a new connection, then after an exchange over the kept-alive one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Round 0 uploads on a connection that is just being made. The later rounds put a GET before
    // the upload, so that it starts on a connection known to be open.
    if (round > 0) ASSERT_TRUE(send(Request::get(server_.api_url() + "/logout/")));
    auto answer = send(upload());
    ASSERT_TRUE(answer) << text_of(answer.error());
    EXPECT_EQ(answer->status, 204);
  }
  const auto recorded = server_.requests_to(fake_mg::paths::kUpload);
  ASSERT_EQ(recorded.size(), 3u);
  for (const fake_mg::RecordedRequest& r : recorded) {
    // Checked in each round: pausing and resuming must neither drop nor repeat a byte, and either
    // would also break the length declared.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    const auto parts = r.multipart();
    ASSERT_TRUE(parts.has_value());
    // One field and three files: the note from memory is at index 1, the files from disk at 2 and
    // 3.
    ASSERT_EQ(parts->size(), 4u);
    EXPECT_EQ((*parts)[1].content, R"({"a":1})");
    EXPECT_TRUE((*parts)[2].content == package) << "first file part differs from its file";
    EXPECT_TRUE((*parts)[3].content == whole_chunks) << "second file part differs from its file";
  }
  EXPECT_EQ(server_.connections_accepted(), 1u);
}

// The declared length went out in the header: a file cut short after it was
// opened fails the request, whether the short chunk was ready or came late.
TEST_F(HttpClientTest, AFileThatShrinksWhileSentFailsTheRequest) {
  const std::string package = awkward_bytes(200 * 1024);
  struct Case {
    std::size_t left;
    bool late;
  };
  // Crosses two lengths with two timings. With 0 bytes left already the first read comes up short;
  // with 100 KiB left the shortage shows only after part of the file has been sent.
  for (const Case c : {Case{0, false}, Case{0, true}, Case{100 * 1024, false}, Case{100 * 1024, true}}) {
    SCOPED_TRACE(std::to_string(c.left) + " bytes left" + (c.late ? ", chunks late" : ""));
    HeldChunks held(c.late);
    TempFile on_disk(package);
    auto opened = runtime_.block_on(FileBody::open(on_disk.path()));
    ASSERT_TRUE(opened) << text_of(opened.error());
    // The order matters: the file is opened at its full length first and cut afterwards. Cut
    // before opening, it would just be a smaller file and be sent without an error.
    std::filesystem::resize_file(on_disk.path(), c.left);
    MultipartForm form;
    form.files.push_back(FilePart::from_file("file", "package.zip", *opened));
    Request request = Request::post_form(server_.upload_url(), std::move(form));
    request.timeout = 10s;
    auto answer = send(std::move(request));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), Kind::BodyRead) << text_of(answer.error());
    EXPECT_NE(text_of(answer.error()).find("the file became shorter while being sent"), std::string::npos)
        << text_of(answer.error());
  }
  // The server never received a whole upload, so none is on record, although parts of the bodies
  // may have been sent.
  EXPECT_TRUE(server_.requests_to(fake_mg::paths::kUpload).empty());
  // Four failed uploads must not leave the client unusable; the next exchange goes through as
  // usual.
  auto next = send(Request::get(server_.api_url() + "/logout/"));
  EXPECT_TRUE(next) << text_of(next.error());
}

TEST_F(HttpClientTest, AFileThatCannotBeOpenedFailsBeforeAnythingIsSent) {
  MultipartForm form;
  // from_path does not open the file, so the form can be built with a path that does not exist;
  // the failure comes from open_files inside send().
  form.files.push_back(FilePart::from_path("file", "anything.txt", "/nonexistent/package.zip"));
  auto answer = send(Request::post_form(server_.upload_url(), std::move(form)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::BodyRead);
  // The failure concerns a local file, yet the error names the request's URL, because open_files
  // builds it anew from the error of the opening.
  EXPECT_EQ(answer.error().url(), server_.upload_url());
  EXPECT_NE(text_of(answer.error()).find("No such file or directory"), std::string::npos) << text_of(answer.error());
  // Files are opened before the transfer is made, so the server sees not even a connection.
  EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, AnAnswerThatNeverComesTimesOut) {
  server_.on("GET", "/hang", fake_mg::Reply::hang());
  Request request = Request::get(url("/hang"));
  // Set on the request, it takes the place of the client's 30 s; otherwise the test would wait
  // that long.
  request.timeout = 300ms;
  auto answer = send(std::move(request));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::Timeout);
  EXPECT_TRUE(answer.error().is_timeout());
  EXPECT_EQ(answer.error().message(), "operation timed out");
  EXPECT_EQ(answer.error().url(), url("/hang"));
  ASSERT_NE(answer.error().cause(), nullptr);
  // 28 is libcurl's CURLE_OPERATION_TIMEDOUT. The error's own message stays general, and what
  // libcurl reported is kept as its cause.
  EXPECT_NE(answer.error().cause()->message().find("(curl error 28)"), std::string::npos);
}

TEST_F(HttpClientTest, ConnectionsThatEndEarlyAreConnectionErrors) {
  server_.on("GET", "/drop", fake_mg::Reply::drop());
  server_.on("GET", "/half", fake_mg::Reply::drop_mid_body(std::string(10'000, 'h')));
  // One connection ends without an answer, the other within a body that had begun. Both have to be
  // errors: a cut body must not be handed out as a short answer.
  for (const std::string path : {"/drop", "/half"}) {
    auto answer = send(Request::get(url(path)));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind(), Kind::Connection) << path << ": " << text_of(answer.error());
  }
  // The broken connections must not be offered to the next exchange, which has to succeed.
  ASSERT_TRUE(send(Request::get(server_.api_url() + "/logout/")));
}

TEST_F(HttpClientTest, NothingIsSentToAClosedPort) {
  // Nothing is expected to listen on port 1 of the loopback address, so the kernel refuses at once
  // and no timeout is needed.
  const std::string closed = "https://127.0.0.1:1/";
  auto answer = send(Request::get(closed));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::Connect) << text_of(answer.error());
}

// A listener that takes connections (the kernel completes them) and never
// reads or writes: a TLS handshake with it never ends. One that hangs up
// reads the first bytes of each connection and closes it.
class SilentListener {
 public:
  enum class Peer { Silent, HangsUp };

  // The address is zeroed, which leaves port 0: the kernel picks a free port, and getsockname
  // reads back which one. Tests can thus run side by side without a fixed number.
  explicit SilentListener(Peer peer = Peer::Silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
    if (peer == Peer::HangsUp && fd_ >= 0) {
      // The thread gets the descriptor by value and touches no member, so it does not depend on
      // the rest of the object.
      hanging_up_ = std::thread([fd = fd_] {
        for (;;) {
          const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          // The way out of the loop: the destructor's shutdown makes accept4 fail, and the thread
          // returns.
          if (connection < 0) return;
          std::array<char, 512> first{};
          (void)::read(connection, first.data(), first.size());
          ::close(connection);
        }
      });
    }
  }
  ~SilentListener() {
    // The order is essential. The shutdown wakes the thread out of accept4, the join waits until
    // it has left, and only then is the descriptor closed. Closed first, its number could be given
    // to another file while the thread still accepts on it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (hanging_up_.joinable()) hanging_up_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would shut down and close the same descriptor a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread hanging_up_;
};

// Sets an environment variable for a scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, const std::string& value) : name_(name) {
    // Copied into a string at once, because the pointer that getenv returns may no longer be valid
    // after setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvSetting() {
    // Tells a variable that was absent from one that had a value: the first is removed again, the
    // second gets its old value back.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  // Kept as a pointer and used again in the destructor, so the name has to outlive the object; the
  // string literals passed in this file do.
  const char* name_;
  std::optional<std::string> old_;
};

// Whether the server could be reached at all: failures before a connection
// (with its TLS handshake) was established say that it could not.
TEST_F(HttpClientTest, FailuresBeforeAConnectionWasEstablishedSaySo) {
  SilentListener silent;
  SilentListener hanging_up(SilentListener::Peer::HangsUp);
  server_.on("GET", "/hang", fake_mg::Reply::hang());
  // One way to fail and what is expected of it: the kind of the error, and whether it may claim
  // that a connection had been established. The two are independent, as the first two cases show:
  // both time out, but only one had finished its handshake.
  struct Case {
    std::string name;
    std::string url;
    bool wrong_host;
    Kind kind;
    bool established;
    // The port of a proxy on this machine that the request goes through.
    std::optional<std::uint16_t> proxy = std::nullopt;
  };
  // The certificate case uses the same URL as the first. The first timed out, which ended its
  // connection, so a new handshake has to meet the wrong certificate.
  const std::vector<Case> cases = {
      {"answer never comes", url("/hang"), false, Kind::Timeout, true},
      {"handshake never answered", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", false, Kind::Timeout,
       false},
      {"closed port", "https://127.0.0.1:1/", false, Kind::Connect, false},
      {"certificate of another host", url("/hang"), true, Kind::Tls, false},
      {"proxy hangs up before the tunnel is up", url("/hang"), false, Kind::Connection, false, hanging_up.port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional, so that only the case with a proxy touches the environment. Both are destroyed at
    // the end of each iteration, which puts the old values back before the next case.
    std::optional<EnvSetting> proxy;
    std::optional<EnvSetting> no_proxy;
    if (c.proxy) {
      proxy.emplace("https_proxy", "http://127.0.0.1:" + std::to_string(*c.proxy));
      no_proxy.emplace("no_proxy", "");
    }
    // Set on every pass, to false as well, so that the certificate of one case does not carry over
    // into the next.
    server_.present_wrong_host(c.wrong_host);
    Request request = Request::get(c.url);
    request.timeout = 300ms;
    auto answer = send(std::move(request));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), c.kind) << text_of(answer.error());
    EXPECT_EQ(answer.error().connection_established(), c.established);
  }
  server_.present_wrong_host(false);
  // An error counts as "established" unless it was marked by before_connection(). Code that builds
  // an HttpError for an earlier failure has to add that mark itself, as the look-up's timeout
  // does.
  EXPECT_TRUE(HttpError(Kind::Status, "u").connection_established());
  EXPECT_FALSE(HttpError(Kind::Timeout, "u").before_connection().connection_established());
}

TEST_F(HttpClientTest, AnswerBodiesOverTheCapAreRefusedAfterDecoding) {
  ClientOptions options;
  options.max_body_size = 1000;
  HttpClient client = make_client(std::move(options));
  // Exactly at the cap of 1,000: the limit is the largest size still accepted, not the first one
  // refused.
  server_.on("GET", "/exact", fake_mg::Reply::text(std::string(1000, 'e')));
  server_.on("GET", "/big", fake_mg::Reply::text(std::string(5000, 'b')));
  // 100,000 equal letters shrink to a small fraction of that on the wire, so the cap has to be
  // held against the decoded bytes.
  fake_mg::Reply bomb = fake_mg::Reply::text(std::string(100'000, 'z'));
  bomb.gzip = true;
  server_.on("GET", "/bomb", bomb);

  auto exact = send(client, Request::get(url("/exact")));
  ASSERT_TRUE(exact) << text_of(exact.error());
  EXPECT_EQ(exact->body.size(), 1000u);
  for (const std::string path : {"/big", "/bomb"}) {
    auto answer = send(client, Request::get(url(path)));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind(), Kind::TooLarge) << path << ": " << text_of(answer.error());
  }
  Request generous = Request::get(url("/big"));
  // The request's own cap replaces the client's 1,000, and the same 5,000 bytes that were refused
  // above now fit exactly.
  generous.max_body_size = 5000;
  EXPECT_TRUE(send(client, std::move(generous)));
}

TEST_F(HttpClientTest, ABodySinkTakesTheBodyInPiecesUnderTheCap) {
  ClientOptions options;
  options.max_body_size = 300'000;
  HttpClient client = make_client(std::move(options));
  std::string big(200'000, 'x');
  // Every seventh byte gets a letter that depends on its position, so that pieces lost, repeated
  // or delivered out of order make the comparison below fail.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  server_.on("GET", "/big", fake_mg::Reply::text(big));
  server_.on("GET", "/huge", fake_mg::Reply::text(std::string(400'000, 'h')));

  // Shared between the test and the sink, since the request takes the sink along when it is moved
  // into send() and the test still reads the text afterwards.
  auto shared = std::make_shared<std::string>();
  Request request = Request::get(url("/big"));
  request.body_sink = [shared](std::string_view piece) {
    shared->append(piece);
    return true;
  };
  auto answer = send(client, std::move(request));
  ASSERT_TRUE(answer) << text_of(answer.error());
  // With a sink set, the body goes there only; the answer carries status and headers but an empty
  // body.
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(*shared, big);

  Request refused = Request::get(url("/big"));
  // A sink that returns false stops the exchange. The caller then gets an error, not an answer
  // with a part of the body.
  refused.body_sink = [](std::string_view) { return false; };
  auto stopped = send(client, std::move(refused));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), Kind::Other);
  EXPECT_NE(text_of(stopped.error()).find("error writing the answer body"), std::string::npos);

  Request capped = Request::get(url("/huge"));
  // Takes every piece, so the refusal can only come from the cap: 400,000 bytes against 300,000. A
  // sink does not lift the limit.
  capped.body_sink = [](std::string_view) { return true; };
  auto too_large = send(client, std::move(capped));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), Kind::TooLarge);
}

TEST_F(HttpClientTest, TheFakeServiceAnswersAsScripted) {
  // The prefix /api/ also matches the log-out path and the paths under /api/zones/, so the
  // expectations below show which route goes first when several match.
  server_.on("GET", "/api/", fake_mg::Reply::json(R"({"detail":"prefix"})", 418), fake_mg::Match::Prefix);
  server_.on("*", "/api/zones/", [](const fake_mg::RecordedRequest& r) {
    return fake_mg::Reply::text(r.method + " " + r.query);
  }, fake_mg::Match::Prefix);
  // Pushed replies are used up one by one, in order, and go before the standing routes. The first
  // log-out gets 500, the second the late one, and the third the default again.
  server_.push("GET", "/api/logout/", fake_mg::Reply::json("{}", 500));
  fake_mg::Reply late = fake_mg::Reply::json(R"({"a":1,"a":2})");
  late.delay = 20ms;
  server_.push("GET", "/api/logout/", late);

  auto status_of = [&](Request request) {
    auto answer = send(std::move(request));
    return answer ? std::to_string(answer->status) + " " + answer->body : text_of(answer.error());
  };
  EXPECT_EQ(status_of(Request::get(server_.api_url() + "/logout/")), "500 {}");
  EXPECT_EQ(status_of(Request::get(server_.api_url() + "/logout/")), R"(200 {"a":1,"a":2})");
  EXPECT_EQ(status_of(Request::get(server_.api_url() + "/logout/")), "200 {}");
  EXPECT_EQ(status_of(Request::get(server_.api_url() + "/unknown/")), R"(418 {"detail":"prefix"})");
  // The recorded query is the raw text: %2B arrives as sent and is not turned into a plus sign.
  EXPECT_EQ(status_of(Request::get(server_.api_url() + "/zones/x/?public_key=a%2Bb")), "200 GET public_key=a%2Bb");
  EXPECT_NE(status_of(Request::get(server_.api_url() + "/zones/peers/teleport/targets/")).find("\"results\""),
            std::string::npos)
      << "an exact route goes before any prefix route";
  // Outside the prefix /api/, so neither scripted prefix applies and the service's own 404 is
  // returned.
  EXPECT_EQ(status_of(Request::get(url("/nowhere"))), R"(404 {"detail":"Not found."})");
  EXPECT_EQ(server_.requests_to("/api/logout/").size(), 3u);
}

TEST_F(HttpClientTest, EveryEndpointOfTheFakeServiceAnswersByDefault) {
  namespace paths = fake_mg::paths;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    Method method;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {Method::Post, std::string(paths::kLoginAgent), 200},
      {Method::Post, std::string(paths::kLoginPassword), 200},
      {Method::Post, std::string(paths::kLoginAd), 200},
      {Method::Post, std::string(paths::kLoginMfa), 200},
      {Method::Post, std::string(paths::kTokenRefresh), 200},
      {Method::Get, std::string(paths::kLogout), 200},
      {Method::Get, std::string(paths::kCompanies) + "4b9f7c2e-6a1d-4e8b-b2c3-9d0e1f2a3b4c/", 200},
      {Method::Post, std::string(paths::kDevices), 201},
      {Method::Get, std::string(paths::kControlPolicy), 200},
      {Method::Get, std::string(paths::kDebugReport) + uuid + "/", 200},
      {Method::Post, std::string(paths::kPosture) + uuid + "/", 200},
      {Method::Post, std::string(paths::kPeerConnect), 200},
      {Method::Post, std::string(paths::kPeerDisconnect), 200},
      {Method::Post, std::string(paths::kTeleport), 200},
      {Method::Get, std::string(paths::kTeleport) + "?public_key=AQID%2B%2F%3D", 200},
      {Method::Get, std::string(paths::kTeleportTargets), 200},
      {Method::Post, std::string(paths::kTeleportChallenge), 200},
      {Method::Get, std::string(paths::kRoutingPolicies), 200},
      {Method::Post, std::string(paths::kIdentityToken), 200},
      {Method::Post, std::string(paths::kUpload), 204},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.url = url(c.path);
    // Only POST gets a body: check_body refuses a GET that carries one, and the case would fail
    // before reaching the server.
    if (c.method == Method::Post) request.body = std::string("{}");
    auto answer = send(std::move(request));
    ASSERT_TRUE(answer) << c.path << ": " << text_of(answer.error());
    EXPECT_EQ(answer->status, c.status) << c.path << ": " << answer->body;
  }
  auto report = send(Request::get(url(std::string(paths::kDebugReport) + uuid + "/")));
  ASSERT_TRUE(report);
  // The report route tells the agent where to upload, so the URL in its answer has to be the fake
  // service's own for a whole upload to be played through.
  EXPECT_NE(report->body.find("\"url\":\"" + server_.upload_url() + "\""), std::string::npos) << report->body;
  EXPECT_TRUE(server_.upload_url().starts_with("https://"));
}

// Takes the client by value, so that the coroutine's frame holds a copy for as long as the task
// runs, whatever becomes of the caller's.
async::Awaitable<Result<Response, HttpError>> send_from_task(HttpClient client, Request request) {
  co_return co_await client.send(std::move(request));
}

TEST_F(HttpClientTest, AbortingTheTaskTakesTheRequestOffItsConnection) {
  server_.on("GET", "/hang", fake_mg::Reply::hang());
  auto task = async::spawn(runtime_.executor(), "hanging request", send_from_task(client_, Request::get(url("/hang"))));
  // Without this wait the abort might come before the request was sent, and the test would pass
  // without cutting off a running exchange.
  ASSERT_TRUE(server_.wait_for_requests(1));
  task.abort();
  auto joined = runtime_.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, async::TaskError::Kind::Aborted);

  // The aborted exchange's connection is gone; the client goes on.
  auto next = send(Request::get(server_.api_url() + "/logout/"));
  ASSERT_TRUE(next) << text_of(next.error());
  EXPECT_FALSE(next->reused_connection);
  // The hanging exchange had the first connection and the log-out the second: the first was given
  // up, not handed to the next request.
  EXPECT_EQ(server_.connections_accepted(), 2u);
}

TEST_F(HttpClientTest, ACallersTimeoutCancelsTheRequest) {
  server_.on("GET", "/hang", fake_mg::Reply::hang());
  // Time moves only when the test advances it, so the 5 s cost no waiting and cannot run out early
  // on a slow machine.
  async::ManualClock clock;
  auto task = async::spawn(runtime_.executor(), "timed request",
                           async::timeout(clock, 5s, client_.send(Request::get(url("/hang")))));
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The timeout must be asleep on the clock before the clock is advanced; a sleep that starts
  // later would count its 5 s from the new time and never end.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto joined = runtime_.block_on(task.join());
  // Two layers: the task itself ended normally, so the join succeeds, while the value inside says
  // that the time ran out.
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->has_value()) << "the request should have been cut short";
}

// A client made without reuse, against a server that keeps connections
// alive: every exchange, one after another or at once, opens a connection
// of its own, and the client closes each when its exchange ends.
TEST_F(HttpClientTest, WithoutReuseEveryExchangeHasAConnectionOfItsOwnThatItClosesWhenDone) {
  testing::KeepAliveServer server;
  ClientOptions options;
  options.reuse_connections = false;
  const HttpClient client = make_client(std::move(options));
  // One after the other: the second exchange could have used the first one's connection, and must
  // not.
  for (int i = 0; i < 2; ++i) {
    auto answer = send(client, Request::get(server.url("/check")));
    ASSERT_TRUE(answer) << text_of(answer.error());
    EXPECT_EQ(answer->status, 204);
    EXPECT_FALSE(answer->reused_connection);
  }
  // Both requests are spawned before either is joined, so that they can overlap. Client and URL
  // come in as parameters by value and live in the coroutine's frame until both tasks are joined.
  auto both = runtime_.block_on([](HttpClient client, std::string url) -> async::Awaitable<bool> {
    auto a = async::spawn(co_await async::current_executor(), "a", client.send(Request::get(url)));
    auto b = async::spawn(co_await async::current_executor(), "b", client.send(Request::get(url)));
    auto first = co_await a.join();
    auto second = co_await b.join();
    co_return first && *first && second && *second;
  }(client, server.url("/check")));
  EXPECT_TRUE(both);
  // Two exchanges in a row and two at once make four connections; the next check expects the
  // client to have closed all of them.
  EXPECT_EQ(server.connections(), 4u);
  EXPECT_TRUE(server.wait_for_closed(4)) << server.closed() << " of 4 closed by the client";
  // A client with reuse, against the same server, keeps its one connection.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(send(Request::get(server.url("/check"))));
  // One more than the four before: the fixture's client sent twice and needed a single connection.
  EXPECT_EQ(server.connections(), 5u);
}

// Dropped, a client's kept connection is closed at once and never used
// again; the connection made after the drop is kept and reused as before.
TEST_F(HttpClientTest, DroppedConnectionsCloseAtOnceAndTheNextExchangeOpensANewOneThatIsKept) {
  testing::KeepAliveServer server;
  ASSERT_TRUE(send(Request::get(server.url("/a"))));
  // Dropped through a copy, while the exchanges go through client_: the pool belongs to what the
  // copies share, not to one handle.
  const HttpClient copy = client_;
  copy.drop_connections();
  EXPECT_TRUE(server.wait_for_closed(1)) << "the idle connection stayed open";
  // The first exchange after the drop has to open a connection, the second has to find that one
  // kept.
  for (const bool reused : {false, true}) {
    auto answer = send(Request::get(server.url("/b")));
    ASSERT_TRUE(answer) << text_of(answer.error());
    EXPECT_EQ(answer->reused_connection, reused);
  }
  EXPECT_EQ(server.connections(), 2u);
  // Nothing kept: a drop changes nothing for the next exchange.
  client_.drop_connections();
  client_.drop_connections();
  // The second connection is closed by these drops as well, so /c has to open the third.
  EXPECT_TRUE(server.wait_for_closed(2));
  auto answer = send(Request::get(server.url("/c")));
  ASSERT_TRUE(answer) << text_of(answer.error());
  EXPECT_EQ(server.connections(), 3u);
}

// An exchange under way when the connections are dropped is left to end on
// its connection, which is closed then rather than kept; an exchange sent
// meanwhile already goes by a new connection.
TEST_F(HttpClientTest, AnExchangeUnderWayAtADropEndsOnItsConnectionWhichIsThenClosed) {
  testing::KeepAliveServer server;
  ASSERT_TRUE(send(Request::get(server.url("/warm"))));
  // From here on answers are held back, which keeps /slow under way for as long as the test needs
  // it.
  server.hold_answers();
  auto under_way = async::spawn(runtime_.executor(), "under way", client_.send(Request::get(server.url("/slow"))));
  // Counts from the start of the server: /warm was the first request and /slow is the second, so
  // /slow has arrived before the drop.
  ASSERT_TRUE(server.wait_for_requests(2));
  client_.drop_connections();
  auto after = async::spawn(runtime_.executor(), "after", client_.send(Request::get(server.url("/after"))));
  ASSERT_TRUE(server.wait_for_requests(3));
  // /slow still holds the first connection and /after was given a second. None is closed yet,
  // because a drop does not cut off a running exchange.
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.closed(), 0u);
  server.release();
  auto slow = runtime_.block_on(under_way.join());
  ASSERT_TRUE(slow && *slow);
  // It took over the connection that /warm had opened, which shows that the drop came while a kept
  // connection was in use.
  EXPECT_TRUE((*slow)->reused_connection);
  auto next = runtime_.block_on(after.join());
  ASSERT_TRUE(next && *next);
  EXPECT_FALSE((*next)->reused_connection);
  EXPECT_TRUE(server.wait_for_closed(1)) << "the connection of the exchange under way was kept";
  auto again = send(Request::get(server.url("/again")));
  ASSERT_TRUE(again) << text_of(again.error());
  // Goes over the connection that /after made. It is newer than the drop and was therefore kept,
  // so the count stays at two.
  EXPECT_TRUE(again->reused_connection);
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.closed(), 1u);
}

// Sets the flag only for an answer; after an error it stays false, and the caller waits until its
// limit.
async::Awaitable<void> send_and_flag(HttpClient client, Request request, std::shared_ptr<std::atomic<bool>> done) {
  auto answer = co_await client.send(std::move(request));
  done->store(answer.has_value());
}

// Builds a client on its own task's strand, has another task send through it
// and keeps that strand busy meanwhile, as a long step of a caller would.
async::Awaitable<bool> busy_caller_of_own_client(std::string url, std::filesystem::path ca_file) {
  const async::Executor own_strand = co_await boost::asio::this_coro::executor;
  ClientOptions options;
  options.ca_file = std::move(ca_file);
  // The client is given the very strand that the loop below keeps busy. If the exchange needed
  // that strand, it could not move on until the loop gave up.
  auto client = HttpClient::create(own_strand, std::move(options));
  if (!client) co_return false;
  // Shared, because the request's task may still be running when this coroutine gives up at its
  // limit and its frame is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  async::spawn(co_await async::current_executor(), "request", send_and_flag(*client, Request::get(url), done));
  // A safety net only: the exchange needs nothing of this strand.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done->load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // The loop above yields the processor but not the strand, since it never awaits anything. True
  // here means that the exchange ended while the strand was blocked.
  co_return done->load();
}

TEST_F(HttpClientTest, AClientBuiltOnACallersStrandNeverWaitsForThatCaller) {
  EXPECT_TRUE(runtime_.block_on(async::spawn(runtime_.executor(), "busy caller",
                                             busy_caller_of_own_client(server_.api_url() + "/logout/",
                                                                       server_.ca_file()))
                                    .join())
                  .value_or(false));
}

// One client shared by tasks on several workers: while many exchanges are in
// flight, one task is aborted and another's wait times out; every other
// exchange gets its own answer, and the client goes on afterwards.
TEST_F(HttpClientTest, OneClientServesManyTasksOnSeveralWorkersThroughAnAbortAndATimeout) {
  constexpr int kRequests = 40;
  server_.on("GET", "/hang", fake_mg::Reply::hang());
  server_.on(
      "GET", "/echo/",
      [](const fake_mg::RecordedRequest& request) {
        fake_mg::Reply reply = fake_mg::Reply::text(request.path);
        reply.delay = 50ms;  // keeps the exchanges in flight together
        return reply;
      },
      fake_mg::Match::Prefix);
  // A runtime of its own with four workers. It is declared before the client and the tasks and
  // therefore destroyed after them, as the client requires.
  async::Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  ClientOptions options;
  options.ca_file = server_.ca_file();
  auto created = HttpClient::create(runtime.executor(), std::move(options));
  ASSERT_TRUE(created);
  const HttpClient client = *created;
  async::ManualClock clock;

  auto aborted = async::spawn(runtime.executor(), "aborted", send_from_task(client, Request::get(url("/hang"))));
  auto timed = async::spawn(runtime.executor(), "timed",
                            async::timeout(clock, 5s, send_from_task(client, Request::get(url("/hang")))));
  std::vector<async::Task<Result<Response, HttpError>>> tasks;
  for (int i = 0; i < kRequests; ++i) {
    // Each request asks for a path with its own number and the server sends the path back, so an
    // answer given to the wrong task can be recognised.
    tasks.push_back(async::spawn(runtime.executor(), "echo " + std::to_string(i),
                                 send_from_task(client, Request::get(url("/echo/" + std::to_string(i))))));
  }
  // All 42 are at the server: the 40 numbered ones, the one to abort and the one to time out. Only
  // now are the last two cut short.
  ASSERT_TRUE(server_.wait_for_requests(kRequests + 2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  aborted.abort();
  clock.advance(5s);

  for (int i = 0; i < kRequests; ++i) {
    // Joined in the order of spawning, whatever the order in which they finished; a task that
    // ended earlier simply has its result waiting.
    auto joined = runtime.block_on(tasks[static_cast<std::size_t>(i)].join());
    ASSERT_TRUE(joined) << i;
    ASSERT_TRUE(*joined) << i << ": " << text_of(joined->error());
    EXPECT_EQ((*joined)->status, 200);
    EXPECT_EQ((*joined)->body, "/echo/" + std::to_string(i));
  }
  auto aborted_joined = runtime.block_on(aborted.join());
  ASSERT_FALSE(aborted_joined);
  // The two ends differ: an aborted task gives an error from the join itself, while the timed one
  // below joins normally and holds Elapsed as its value.
  EXPECT_EQ(aborted_joined.error().kind, async::TaskError::Kind::Aborted);
  auto timed_joined = runtime.block_on(timed.join());
  ASSERT_TRUE(timed_joined);
  EXPECT_EQ(*timed_joined, std::unexpected(async::Elapsed{}));

  auto after = runtime.block_on(client.send(Request::get(url("/echo/after"))));
  ASSERT_TRUE(after) << text_of(after.error());
  EXPECT_EQ(after->body, "/echo/after");
}

TEST_F(HttpClientTest, HeaderFieldsThatCouldBreakTheRequestAreRefused) {
  struct Case {
    std::string name;
    std::string value;
  };
  // The values try line breaks, alone and in pairs, a NUL and a DEL; the names try a space, a
  // colon and no name at all. The NUL case passes its length of 3, or the string would end after
  // the first letter.
  for (const Case& c : {Case{"X-Name", "a\r\nX-Injected: 1"}, Case{"X-Name", "a\nb"}, Case{"X-Name", "a\rb"},
                        Case{"X-Name", std::string("a\0b", 3)}, Case{"X-Name", "a\x7f"},
                        Case{"Bad Name", "s3cret"}, Case{"Bad:Name", "s3cret"}, Case{"", "s3cret"}}) {
    Request request = Request::get(url("/"));
    request.headers.append(c.name, c.value);
    auto answer = send(std::move(request));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind(), Kind::InvalidHeader) << c.name;
    // check_headers names the field but leaves out the value, and for an invalid name it puts a
    // question mark in its place.
    EXPECT_EQ(text_of(answer.error()).find(c.value), std::string::npos) << "the value may be a secret";
  }
  Request tab = Request::get(url("/api/logout/"));
  // A tab is the one control character that HTTP permits inside a field value, so this must not be
  // refused with the others.
  tab.headers.append("X-Tab", "a\tb");
  EXPECT_TRUE(send(std::move(tab)));
  // Only the request with the tab arrived; the eight before it were refused without reaching the
  // server.
  EXPECT_EQ(server_.requests().size(), 1u);

  ClientOptions options;
  // Default fields are checked when the client is created, so a bad one is reported once there and
  // not by each request.
  options.default_headers = {{"X-Agent-Uuid", "uuid\r\n"}};
  auto broken = HttpClient::create(runtime_.executor(), std::move(options));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Kind::InvalidHeader);
}

TEST_F(HttpClientTest, RequestsThatCannotBeMadeAreRefusedBeforeConnecting) {
  struct Case {
    Request request;
    Kind kind;
  };
  // The cases with a wrong body have a valid URL, because send() checks the URL first and would
  // otherwise report InvalidUrl.
  Request get_with_body = Request::get(url("/"));
  get_with_body.body = std::string("x");
  Request form_with_type = Request::post_form(url("/"), MultipartForm{{{"a", "b"}}, {}});
  form_with_type.headers.set("Content-Type", "text/plain");
  Request compressed_form = Request::post_form(url("/"), MultipartForm{{{"a", "b"}}, {}});
  compressed_form.gzip_body = true;
  Case cases[] = {
      {Request::get("not a url"), Kind::InvalidUrl},
      {Request::get("/api/relative"), Kind::InvalidUrl},
      {Request::get("ftp://127.0.0.1/file"), Kind::InvalidUrl},
      {Request::get("https://"), Kind::InvalidUrl},
      {Request::get("https://exa mple.com/"), Kind::InvalidUrl},
      {get_with_body, Kind::InvalidRequest},
      {form_with_type, Kind::InvalidRequest},
      {compressed_form, Kind::InvalidRequest},
  };
  for (Case& c : cases) {
    // Copied before the request is moved into send(), since the messages below still need the URL.
    const std::string target = c.request.url;
    auto answer = send(std::move(c.request));
    ASSERT_FALSE(answer) << target;
    EXPECT_EQ(answer.error().kind(), c.kind) << target << ": " << text_of(answer.error());
  }
  EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, ACertificateFromAnotherAuthorityIsRefused) {
  fake_mg::TestCa stranger("Somebody Else");
  ClientOptions options;
  // Set before make_client(), which fills in the fake service's authority only when none was
  // given.
  options.ca_file = stranger.ca_file();
  HttpClient client = make_client(std::move(options));
  auto answer = send(client, Request::get(server_.api_url() + "/logout/"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), Kind::Tls) << text_of(answer.error());
  // The handshake fails before any HTTP is sent, so the service has seen a connection at most and
  // no request.
  EXPECT_TRUE(server_.requests().empty());
}

// The trusted authority's certificate, but for another host: refused, also on
// a connection kept open from before, and nothing reaches the service.
TEST_F(HttpClientTest, ACertificateForAnotherHostIsRefused) {
  const std::string target = server_.api_url() + "/logout/";
  // Leaves a connection open that was checked against the right certificate; the first pass of the
  // loop is meant to meet it.
  ASSERT_TRUE(send(Request::get(target)));
  server_.clear_requests();
  server_.present_wrong_host(true);
  // Two passes: the first may still find the kept connection and end with Connection, the second
  // has none left and must fail in the handshake.
  for (int i = 0; i < 2; ++i) {
    auto answer = send(Request::get(target));
    ASSERT_FALSE(answer);
    // The kept connection ends at its next request; a new one fails its handshake.
    const Kind kind = answer.error().kind();
    EXPECT_TRUE(kind == Kind::Tls || (i == 0 && kind == Kind::Connection)) << text_of(answer.error());
  }
  EXPECT_TRUE(server_.requests().empty());
  server_.present_wrong_host(false);
  // With the right certificate back, the same client and URL work again, so the refusals were due
  // to the certificate alone.
  EXPECT_TRUE(send(Request::get(target)));
}

TEST_F(HttpClientTest, AFaultOfTheFakeServiceAnswersEveryRouteUntilLifted) {
  server_.set_fault(fake_mg::Reply::json(R"({"detail":"down"})", 503));
  // Includes a path that has no route: the fault goes before the 404 as well as before the default
  // answers.
  for (const std::string path : {"/api/logout/", "/api/devices/policy/me/", "/nowhere"}) {
    auto answer = send(Request::get(url(path)));
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 503) << path;
  }
  // Requests answered by the fault are recorded like others, so a test can still count attempts
  // while the service is down.
  EXPECT_EQ(server_.requests().size(), 3u);
  server_.set_fault(std::nullopt);
  auto answer = send(Request::get(server_.api_url() + "/logout/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverDownToPlainHttp) {
  fake_mg::Reply moved = fake_mg::Reply::empty(302);
  // A relative target, which has to be resolved against the request's URL; effective_url below
  // shows the absolute result.
  moved.headers.emplace_back("Location", "/api/logout/");
  server_.on("GET", "/old", moved);
  fake_mg::Reply downgrade = fake_mg::Reply::empty(301);
  // Same host and port, only the scheme differs, so nothing but the step down to http can be the
  // reason for the refusal.
  downgrade.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(server_.port()) + "/");
  server_.on("GET", "/insecure", downgrade);

  auto followed = send(Request::get(url("/old")));
  ASSERT_TRUE(followed) << text_of(followed.error());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->effective_url, server_.api_url() + "/logout/");

  auto refused = send(Request::get(url("/insecure")));
  ASSERT_FALSE(refused);
  // An error, not the 301 as an answer: the caller learns that the redirect was refused and does
  // not take the empty body for the result.
  EXPECT_EQ(refused.error().kind(), Kind::Protocol) << text_of(refused.error());
}

// A client that sends credentials speaks https only: plain http to the same
// port is refused before a connection is made, and so is a redirect to it.
TEST_F(HttpClientTest, AnHttpsOnlyClientSendsNothingOverPlainHttp) {
  fake_mg::Reply downgrade = fake_mg::Reply::empty(301);
  downgrade.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(server_.port()) + "/");
  server_.on("GET", "/insecure", downgrade);
  ClientOptions options;
  options.https_only = true;
  HttpClient client = make_client(std::move(options));
  const std::string port = std::to_string(server_.port());
  // The second spelling shows that the scheme is compared without regard to case.
  for (const std::string& target : {"http://127.0.0.1:" + port + "/api/logout/", "HTTP://127.0.0.1:" + port + "/"}) {
    auto answer = send(client, Request::get(target));
    ASSERT_FALSE(answer) << target;
    EXPECT_EQ(answer.error().kind(), Kind::InvalidUrl) << target;
  }
  EXPECT_EQ(server_.connections_accepted(), 0u);

  auto redirected = send(client, Request::get(url("/insecure")));
  ASSERT_FALSE(redirected);
  // Protocol and not InvalidUrl: check_url sees only the URL of the request, while the redirect is
  // refused later, during the transfer.
  EXPECT_EQ(redirected.error().kind(), Kind::Protocol) << text_of(redirected.error());
  EXPECT_TRUE(send(client, Request::get(server_.api_url() + "/logout/")));
}

TEST_F(HttpClientTest, CurlTraceLeavesOutCredentialsAndBodies) {
  auto sink = std::make_shared<log::CaptureSink>();
  // Logging is shared by the whole process; whatever an earlier test left installed is removed
  // before the capture goes in.
  log::uninstall_logging();
  // A directive without a target at level Trace, so that libcurl's lines are captured too. The
  // clock gives a constant time, which keeps the lines the same from run to run.
  ASSERT_TRUE(log::install_logging(std::make_shared<log::LogFilter>(std::vector<log::Directive>{
                                       {std::nullopt, log::Level::Trace}}),
                                   sink, [] { return log::TimePoint{}; }));
  Request request = Request::post_json(server_.api_url() + "/login/pw/", R"({"password":"hunter2"})");
  request.headers.set("Authorization", "Bearer secret-token");
  request.headers.set("Cookie", "session=biscuit");
  auto answer = send(std::move(request));
  // Before the assertion, which would leave the test on failure and let the capture stay installed
  // for later tests.
  log::uninstall_logging();
  ASSERT_TRUE(answer) << text_of(answer.error());

  bool saw_redacted = false;
  bool saw_status = false;
  for (const std::string& line : sink->lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("biscuit"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("eyJ"), std::string::npos) << "answer body in the trace: " << line;
    // The searches above would also pass on an empty log. This line and the next prove that
    // request and answer headers were traced, with the value replaced.
    saw_redacted |= line.find("base::http::curl: > Authorization: redacted") != std::string::npos;
    saw_status |= line.find("< HTTP/1.1 200") != std::string::npos;
  }
  EXPECT_TRUE(saw_redacted);
  EXPECT_TRUE(saw_status);
}

// The trust store that process-level tests use: OpenSSL's SSL_CERT_FILE.
TEST(TrustStore, SslCertFileNamesTheAuthoritiesTrusted) {
  // Uses no fixture, because the fixture's runtime would have its threads before the variable
  // could be set.
  fake_mg::FakeMg server;
  // Set before the runtime's threads exist, which read the environment.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1), 0);
  {
    // The inner block ends client and runtime before the variable is removed: changing the
    // environment while other threads read it is undefined.
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // No ca_file here, unlike with make_client(), so trust_store takes the file from the
    // environment.
    auto client = HttpClient::create(runtime.executor());
    ASSERT_TRUE(client);
    auto answer = runtime.block_on(client->send(Request::get(server.api_url() + "/logout/")));
    EXPECT_TRUE(answer) << text_of(answer.error());
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace base::http
