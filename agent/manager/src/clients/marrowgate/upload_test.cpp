// The diagnostics package's upload to the presigned target of the fake.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "manager/src/clients/marrowgate/test_fixture.hpp"

namespace manager::clients::marrowgate {
namespace {

using fake_mg::Reply;
using Kind = ApiError::Kind;

// Each object owns one file on disk, there from the constructor to the destructor, so it must
// outlive the run() that uploads it.
class Package {
 public:
  explicit Package(const std::string& bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mg-diagnostics-XXXXXX").string();
    // mkstemp creates the file and writes the real name over the six X's in place, so it needs a
    // writable buffer, and two tests running at once get different files.
    const int fd = ::mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test uploads it. Binary mode keeps bytes such as "\r\n" as they are on every
    // platform.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~Package() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class UploadTest : public testing::ClientTest {
 protected:
  // The JSON names the upload target: "url" is where to post, "fields" the form fields to send
  // along. The prefix match lets the requested path go on after kDebugReport.
  void answer_debug_report(const std::string& json) {
    server_.on("GET", std::string(fake_mg::paths::kDebugReport), Reply::json(json), fake_mg::Match::Prefix);
  }
  // The storage service on another host than the management service's
  // 127.0.0.1, as in production.
  std::string other_host_upload_url() const {
    // Port and server stay the same; only the host's text differs, which is enough for a
    // comparison of origins that resolves no names.
    return "https://localhost:" + std::to_string(server_.port()) + "/upload/";
  }
  void answer_upload(Reply reply) { server_.on("POST", std::string(fake_mg::paths::kUpload), std::move(reply)); }
};

// Follows one upload from a signed-in client through to the recorded request, then checks that
// none of the target's credentials reached the log.
TEST_F(UploadTest, PostsTheFieldsThenThePackageAsAStreamedForm) {
  ApiClient client = signed_in_client();
  std::string bytes = "PK\x03\x04";
  // Zero bytes and a line that looks like a form delimiter show that the content is neither cut
  // nor mistaken for the end of a part. The package is 4 + 200000 + 21 = 200025 bytes.
  bytes += std::string(200000, '\0') + "\r\n--boundary-like--\r\n";
  const Package package(bytes);
  const std::string storage_url = other_host_upload_url();
  answer_upload(Reply::empty(204));
  // The query is added here and not in storage_url, because the log line checked below must show
  // the URL without it.
  answer_debug_report(R"({"url":")" + storage_url + R"(?X-Amz-Signature=sig-secret","fields":)"
                      R"({"key":"diagnostics/a.zip","policy":"p-secret","x-amz-signature":"f-secret"}})");

  auto uploaded = run(client.upload_diagnostic_file(package.path()));
  ASSERT_TRUE(uploaded) << fmt_api_error_debug(uploaded.error());

  const auto requests = server_.requests_to(fake_mg::paths::kUpload);
  ASSERT_EQ(requests.size(), 1u);
  const fake_mg::RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query, "X-Amz-Signature=sig-secret");
  EXPECT_EQ(r.header("X-Agent-Uuid"), std::string(testing::kUuid));
  // The client has a session, yet its bearer token must not go to the storage host.
  EXPECT_FALSE(r.header("Authorization"));
  // No chunked encoding: the whole form's length is announced ahead, although the package is
  // streamed.
  EXPECT_FALSE(r.header("Transfer-Encoding"));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(r.header("Content-Type")->starts_with("multipart/form-data; boundary="));
  const auto parts = r.multipart();
  ASSERT_TRUE(parts);
  // Three form fields and the file.
  ASSERT_EQ(parts->size(), 4u);
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE((*parts)[i].file_name);
    EXPECT_FALSE((*parts)[i].header("Content-Type"));
    // The map drops the order of the fields among themselves; what counts is that all three come
    // before the file part.
    fields[(*parts)[i].name] = (*parts)[i].content;
  }
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"key", "diagnostics/a.zip"}, {"policy", "p-secret"}, {"x-amz-signature", "f-secret"}}));
  const auto& file = parts->back();
  EXPECT_EQ(file.name, "file");
  // The name sent is this fixed text, not the name of the package on disk.
  EXPECT_EQ(file.file_name, "anything.txt");
  EXPECT_FALSE(file.header("Content-Type"));
  EXPECT_EQ(file.content, bytes);

  EXPECT_EQ(lines_with("Uploading '"), std::vector<std::string>{"DEBUG manager::clients::marrowgate: Uploading '" +
                                                                 package.path().string() + "' to '" + storage_url +
                                                                 "'"});
  // A 204 answer has no body, so nothing follows the colon.
  EXPECT_EQ(lines_with("Send diagnostic response: "),
            std::vector<std::string>{"DEBUG manager::clients::marrowgate: Send diagnostic response: "});
  expect_not_logged("sig-secret");
  expect_not_logged("p-secret");
  expect_not_logged("f-secret");
}

// The smallest form: with no fields and no bytes there must still be a "file" part, not an empty
// body.
TEST_F(UploadTest, AnEmptyPackageWithoutFieldsIsOneEmptyFilePart) {
  ApiClient client = make_client();  // the upload needs no session
  const Package package("");
  answer_debug_report(R"({"url":")" + server_.upload_url() + R"(","fields":{}})");
  answer_upload(Reply::empty(204));
  ASSERT_TRUE(run(client.upload_diagnostic_file(package.path())));
  const auto parts = server_.requests_to(fake_mg::paths::kUpload).at(0).multipart();
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].content, "");
}

TEST_F(UploadTest, UploadsInARowShareOneKeptAliveConnection) {
  ApiClient client = make_client();
  // Large enough that a connection left with unread or unsent bytes would show up in the next
  // upload.
  const std::string bytes(150000, 'x');
  const Package package(bytes);
  answer_debug_report(R"({"url":")" + other_host_upload_url() + R"(","fields":{"key":"diagnostics/a.zip"}})");
  answer_upload(Reply::empty(204));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(client.upload_diagnostic_file(package.path())));
  const auto uploads = server_.requests_to(fake_mg::paths::kUpload);
  ASSERT_EQ(uploads.size(), 3u);
  for (const fake_mg::RecordedRequest& r : uploads) {
    // The same connection value for all three requests means that no upload opened a new one.
    EXPECT_EQ(r.connection, uploads[0].connection);
    const auto parts = r.multipart();
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 150000 bytes twice.
    EXPECT_TRUE(parts->back().content == bytes) << "file part differs from the package";
  }
}

TEST_F(UploadTest, AMissingPackageAsksTheServiceForNothing) {
  ApiClient client = signed_in_client();
  auto uploaded = run(client.upload_diagnostic_file("/nonexistent/package.zip"));
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().kind(), Kind::Other);
  // Not even the debug report is asked for, so the package has to be checked before the first
  // request.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UploadTest, TargetsThatCannotBeUsedAndRefusedUploads) {
  ApiClient client = signed_in_client();
  const Package package("PK");
  struct Case {
    std::string url;
    Reply answer;
    // Empty when the upload must succeed.
    std::optional<Kind> error;
    std::size_t uploads;  // requests the storage service gets
  };
  // The first two targets must be refused before anything is sent: one is no URL, the other is
  // plain http. The third is reached but answers 403. The last two succeed, on another host and on
  // the fake's own upload URL.
  const Case cases[] = {
      {"not a url", Reply::empty(), Kind::Transport, 0},
      {"http://127.0.0.1:" + std::to_string(server_.port()) + "/upload/", Reply::empty(), Kind::Transport, 0},
      {other_host_upload_url() + "?sig=1",
       Reply::text("<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>abc</SignatureProvided></Error>", 403,
                   "application/xml"),
       Kind::Transport, 1},
      {other_host_upload_url(), Reply::empty(204), std::nullopt, 1},
      {server_.upload_url(), Reply::empty(204), std::nullopt, 1},
  };
  for (const Case& c : cases) {
    // Makes the count at the end of the loop that of this row alone.
    server_.clear_requests();
    answer_debug_report(R"({"url":")" + c.url + R"(","fields":{}})");
    answer_upload(c.answer);
    auto uploaded = run(client.upload_diagnostic_file(package.path()));
    if (c.error) {
      ASSERT_FALSE(uploaded) << c.url;
      EXPECT_EQ(uploaded.error().kind(), *c.error) << c.url;
    } else {
      EXPECT_TRUE(uploaded) << c.url;
    }
    // The refused upload counts 1, so a 403 is not tried again.
    EXPECT_EQ(server_.requests_to(fake_mg::paths::kUpload).size(), c.uploads) << c.url;
  }
  // The storage service's error document echoes the signature: only its size and type are told.
  EXPECT_TRUE(log_.contains("Send diagnostic response: <91 bytes of application/xml>"));
  expect_not_logged("SignatureProvided");
  expect_not_logged("sig=1");

  // Here the request for the target itself fails, before there is a URL to post to; the caller
  // sees the same kind as for a failed upload.
  server_.on("GET", std::string(fake_mg::paths::kDebugReport), Reply::json("{}", 500), fake_mg::Match::Prefix);
  EXPECT_EQ(run(client.upload_diagnostic_file(package.path())).error().kind(), Kind::Transport);
}

}  // namespace
}  // namespace manager::clients::marrowgate
