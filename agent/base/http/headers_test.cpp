/*
 * Checks the header map, the decoding of an answer's text, the reason phrases and the error texts
 * on objects built by hand, with no server or runtime. The expected strings are compared whole, so
 * a change to a message or to the punctuation of a diagnostic fails here.
 */
#include "base/http/headers.hpp"

#include <gtest/gtest.h>

#include "base/codec/diagnostic.hpp"
#include "base/http/http_error.hpp"
#include "base/http/response.hpp"

namespace base::http {
namespace {

TEST(HeaderMap, LooksUpNamesWithoutCaseAndSetReplacesEveryField) {
  HeaderMap headers{{"Set-Cookie", "a"}, {"set-cookie", "b"}, {"Content-Type", "text/html"}};
  // Two fields match; the one added first wins.
  EXPECT_EQ(headers.get("SET-COOKIE"), "a");
  EXPECT_EQ(headers.get_all("Set-Cookie"), (std::vector<std::string_view>{"a", "b"}));
  headers.set("SET-cookie", "c");
  EXPECT_EQ(headers.get_all("set-cookie"), (std::vector<std::string_view>{"c"}));
  // Three fields went in; the two cookies became one and Content-Type stayed.
  EXPECT_EQ(headers.size(), 2u);
  headers.remove("content-type");
  EXPECT_FALSE(headers.contains("Content-Type"));
}

TEST(Response, TextIsDecodedByTheCharsetOfItsContentType) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  for (const Case& c : {
           // Without a header the bytes are read as UTF-8. The byte ff cannot occur in UTF-8 and
           // becomes U+FFFD (ef bf bd). In Latin-1 e9 is U+00E9, which is c3 a9 in UTF-8.
           Case{nullptr, "caf\xc3\xa9", "caf\xc3\xa9"},
           Case{"text/plain", "bad \xff byte", "bad \xef\xbf\xbd byte"},
           Case{"text/plain; charset=\"ISO-8859-1\"", "caf\xe9", "caf\xc3\xa9"},
           Case{"text/html; q=1; Charset=latin1", "\xe9", "\xc3\xa9"},
           Case{"application/json;charset=utf-8", "{}", "{}"},
       }) {
    Response response;
    // A null type leaves the field out, which is not the same as an empty value.
    if (c.content_type != nullptr) response.headers.append("Content-Type", c.content_type);
    response.body = c.body;
    EXPECT_EQ(response.text(), c.text) << (c.content_type ? c.content_type : "none");
  }
}

TEST(Response, ReasonPhrasesAreTheStandardOnes) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  // A code inside a known class still has no phrase unless it is a registered one.
  EXPECT_FALSE(reason_phrase(299).has_value());
  EXPECT_FALSE(reason_phrase(999).has_value());
}

TEST(HttpError, StatusErrorsAndDiagnosticForm) {
  const HttpError status = HttpError::status_error(503, "https://mg.example/api/companies/x/");
  EXPECT_EQ(status.message(), "HTTP status server error");
  EXPECT_EQ(status.status(), 503);
  EXPECT_EQ(HttpError::status_error(404, "u").message(), "HTTP status client error");
  EXPECT_EQ(codec::diagnostic(status),
            R"(HttpError { kind: Status, url: "https://mg.example/api/companies/x/", status: 503 })");

  // The nested error gives a chain of two causes, so the joining and the numbering below can both
  // be seen.
  const HttpError decode = HttpError::decode_error("https://x/", Error("missing field `id`", Error("at line 1")));
  EXPECT_EQ(decode.message(), "error decoding answer body");
  EXPECT_EQ(codec::diagnostic(decode),
            R"(HttpError { kind: Decode, url: "https://x/", cause: "missing field `id`: at line 1" })");
  EXPECT_EQ(Error::from(decode).diagnostic(),
            "error decoding answer body\n\nCaused by:\n    0: missing field `id`\n    1: at line 1");
}

}  // namespace
}  // namespace base::http
