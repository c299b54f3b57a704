#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_mg/multipart.hpp"
#include "support/fake_mg/test_ca.hpp"

namespace fake_mg {
namespace {

TEST(Multipart, ReadsFieldsAndFileParts) {
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"key\"\r\n\r\n"
      "diagnostics/a.zip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"anything.txt\"\r\n\r\n"
      "PK\x03\x04\r\n--not-the-boundary\r\n"
      "--XyZ--\r\n";
  const auto parts = parse_multipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "key");
  EXPECT_FALSE((*parts)[0].file_name.has_value());
  EXPECT_EQ((*parts)[0].content, "diagnostics/a.zip");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].file_name, "anything.txt");
  EXPECT_EQ((*parts)[1].content, "PK\x03\x04\r\n--not-the-boundary");
  EXPECT_FALSE((*parts)[1].header("Content-Type").has_value());
}

TEST(Multipart, RefusesWhatIsNotAFormOfItsBoundary) {
  struct Case {
    const char* content_type;
    const char* body;
  };
  for (const Case& c : {
           Case{"application/json", "--b\r\n\r\nx\r\n--b--"},
           Case{"multipart/form-data", "--b\r\n\r\nx\r\n--b--"},
           Case{"multipart/form-data; boundary=\"b\"", "--c\r\n\r\nx\r\n--c--"},
           Case{"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data\r\n\r\nno end"},
       }) {
    EXPECT_FALSE(parse_multipart(c.content_type, c.body).has_value()) << c.content_type << " / " << c.body;
  }
  const auto empty = parse_multipart("Multipart/Form-Data; charset=x; boundary=\"b\"", "--b--\r\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(TestCa, WritesItsFilesAndRemovesThemWhenDropped) {
  std::filesystem::path dir;
  {
    TestCa ca;
    dir = ca.dir();
    EXPECT_TRUE(std::filesystem::exists(ca.ca_file()));
    EXPECT_TRUE(std::filesystem::exists(ca.key_file()));
    EXPECT_NE(ca.cert_chain_pem().find(ca.ca_pem()), std::string::npos);
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace fake_mg
