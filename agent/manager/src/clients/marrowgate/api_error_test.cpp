/*
 * Pins the exact texts, mappings and redactions that the management client produces, mostly
 * through tables of input and expected output. The first tests render, chain, compare and replace
 * ApiError values directly. The later ones feed made-up responses from answer() through the status
 * mapping and read the captured log, then check on their own the redaction and URL helpers.
 * Because the expectations are literal strings, a change of wording, field order or log format has
 * to be made here as well.
 */
#include "manager/src/clients/marrowgate/api_error.hpp"

#include <gtest/gtest.h>

#include "base/log/capture.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/redact.hpp"
#include "manager/src/clients/marrowgate/url.hpp"

namespace manager::clients::marrowgate {
namespace {

using base::http::HttpError;
using Kind = ApiError::Kind;

// The token texts are there to be absent from the output: the diagnostic form has to print them as
// redacted. The fields left unset show up as None.
data_model::AuthResponse challenge_answer() {
  data_model::AuthResponse answer;
  answer.requires_mfa_challenge = true;
  answer.mode = "sms";
  answer.token = {"secret-access", "secret-refresh"};
  return answer;
}

// The values are positional: schedule, disk encryption, registry keys, files, processes. The path
// is C:\x with one backslash, the same value that posture_body below decodes to, so the two
// policies compare equal.
data_model::DevicePosturePolicy policy() { return {"1h", {}, {}, {"C:\\x"}, {}}; }

TEST(ApiError, EveryKindHasItsDisplayTrayAndDiagnosticText) {
  struct Case {
    ApiError error;
    std::string_view display;
    std::string_view tray;
    std::string_view diagnostic;
  };
  // The transport rows walk through the branches of user_error_text: 500 has a reason phrase and
  // 599 has none; the Timeout kind counts as a time-out by itself, while a Connect failure counts
  // only through its cause text. "Connection refused" has neither time-out nor status, so the
  // plain message is shown. The row with b" checks that quotes inside a payload are escaped in
  // both log forms.
  const Case cases[] = {
      {ApiError::logged_out(), "logged out", "Invalid request. Try logging out and back in.", "LoggedOut"},
      {ApiError::unauthorized(), "Unauthorized", "Wrong password. Try again or click Forgot password.",
       "Unauthorized"},
      {ApiError::forbidden(), "Permission denied.", "Permission denied.", "Forbidden"},
      {ApiError::requires_mfa(challenge_answer()), "Requires MFA challenge", "Requires MFA challenge",
       "RequiresMfa(AuthResponse { requires_mfa_enrollment: false, requires_mfa_challenge: true, user: None, mode: "
       "Some(\"sms\"), token: AccessToken { access: redacted, refresh: Some(redacted) }, last_four_phone_number: "
       "None })"},
      {ApiError::requires_enrollment({}), "Requires MFA enrollment", "Requires MFA enrollment",
       "RequiresEnrollment(AuthResponse { requires_mfa_enrollment: false, requires_mfa_challenge: false, user: "
       "None, mode: None, token: AccessToken { access: redacted, refresh: None }, last_four_phone_number: None })"},
      {ApiError::invalid_mfa(), "Wrong code. Try again.", "Wrong code. Try again.", "InvalidMfa"},
      {ApiError::dpc_policy(policy()), "failing device posture", "Device posture is non-compliant.",
       "DpcPolicy(DevicePosturePolicy { schedule: \"1h\", disk_encryption_requirements: [], "
       "registry_key_requirements: [], file_requirements: [\"C:\\\\x\"], process_requirements: [] })"},
      {ApiError::non_field_error({"a", "b\""}), "non field errors: [\"a\", \"b\\\"\"]",
       "non field errors: [\"a\", \"b\\\"\"]", "NonFieldError([\"a\", \"b\\\"\"])"},
      {ApiError::device_error({"unknown device"}), "device errors: [\"unknown device\"]",
       "device errors: [\"unknown device\"]", "DeviceError([\"unknown device\"])"},
      {ApiError::detail_error("Not found."), "Not found.", "Not found.", "DetailError(\"Not found.\")"},
      {ApiError::deserialization(base::json::Error(base::json::ErrorCode::Custom, "bad")), "deserialization error",
       "Unable to communicate with server.", "Deserialization(bad)"},
      {ApiError::transport(HttpError::status_error(500, "https://mg/api/x/")), "HTTP status server error",
       "Error: Internal Server Error",
       "Transport(HttpError { kind: Status, url: \"https://mg/api/x/\", status: 500 })"},
      {ApiError::transport(HttpError::status_error(599, "https://mg/")), "HTTP status server error", "Error: unknown",
       "Transport(HttpError { kind: Status, url: \"https://mg/\", status: 599 })"},
      {ApiError::transport(HttpError(HttpError::Kind::Timeout, "https://mg/")), "operation timed out",
       "Timed out communicating with server.", "Transport(HttpError { kind: Timeout, url: \"https://mg/\" })"},
      {ApiError::transport(HttpError(HttpError::Kind::Connect, "https://mg/", base::Error("Connection timed out"))),
       "error trying to connect", "Timed out communicating with server.",
       "Transport(HttpError { kind: Connect, url: \"https://mg/\", cause: \"Connection timed out\" })"},
      {ApiError::transport(HttpError(HttpError::Kind::Connect, "https://mg/", base::Error("Connection refused"))),
       "error trying to connect", "error trying to connect",
       "Transport(HttpError { kind: Connect, url: \"https://mg/\", cause: \"Connection refused\" })"},
      {ApiError::other(base::Error("response was not OK", base::Error("HTTP status server error"))),
       "response was not OK", "response was not OK",
       "Other(response was not OK\n\nCaused by:\n    HTTP status server error)"},
  };
  for (const Case& c : cases) {
    // The expectations below are shared by all rows, so the diagnostic text is what tells which
    // row failed.
    SCOPED_TRACE(c.diagnostic);
    EXPECT_EQ(fmt_api_error(c.error), c.display);
    EXPECT_EQ(user_error_text(c.error), c.tray);
    EXPECT_EQ(fmt_api_error_debug(c.error), c.diagnostic);
  }
  // Numbering starts at zero, so the thirteenth kind is 12. A kind inserted or removed before
  // Other breaks this check.
  EXPECT_EQ(static_cast<int>(Kind::Other), 12);
}

TEST(ApiError, KeepsTheChainOfCausesAndComparesPayloads) {
  const ApiError other = ApiError::other(base::Error("outer", base::Error("middle", base::Error("inner"))));
  // The conversion has to pick up both message() and cause(). "outer" must come out as the message
  // only: if cause() returned the whole error instead of the part below it, "outer" would appear
  // again among the causes.
  const base::Error erased = base::Error::from(other);
  EXPECT_EQ(erased.message(), "outer");
  EXPECT_EQ(erased.causes(), (std::vector<std::string>{"middle", "inner"}));

  // Each call allocates its own answer, so this holds only if the payloads are compared by value
  // and not by address. The next line has equal payloads and differs in the kind alone.
  EXPECT_EQ(ApiError::requires_mfa(challenge_answer()), ApiError::requires_mfa(challenge_answer()));
  EXPECT_NE(ApiError::requires_mfa(challenge_answer()), ApiError::requires_enrollment(challenge_answer()));
  EXPECT_NE(ApiError::detail_error("a"), ApiError::detail_error("b"));
}

TEST(ReplaceUnauthorized, ReplacesOnlyUnauthorized) {
  using R = base::Result<int, ApiError>;
  EXPECT_EQ(replace_unauthorized(R(std::unexpected(ApiError::unauthorized())), ApiError::invalid_mfa()).error(),
            ApiError::invalid_mfa());
  EXPECT_EQ(replace_unauthorized(R(std::unexpected(ApiError::forbidden())), ApiError::invalid_mfa()).error(),
            ApiError::forbidden());
  // The replacement may itself be Unauthorized; the result is then the same error, with no second
  // replacement.
  EXPECT_EQ(replace_unauthorized(R(std::unexpected(ApiError::unauthorized())), ApiError::unauthorized()).error(),
            ApiError::unauthorized());
  // A success passes through with its value, and the replacement goes unused.
  EXPECT_EQ(replace_unauthorized(R(7), ApiError::invalid_mfa()).value(), 7);
}

// The URL carries a query so that the tests can see whether it is kept or cut. The content type
// defaults to JSON even for bodies that are not JSON, which lets a case check that the body itself
// is examined.
base::http::Response answer(int status, std::string body, std::string content_type = "application/json") {
  base::http::Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.set("Content-Type", std::move(content_type));
  response.effective_url = "https://mg.example/api/x/?public_key=k";
  return response;
}

TEST(ErrorFromResponse, MapsErrorStatusesByTheirBodies) {
  // Set up before the first call, since the test later compares the lines of the whole loop in
  // order.
  base::log::LogCapture log;
  const std::string posture_body =
      R"({"msg":["failing"],"policy":{"schedule":"1h","disk_encryption_requirements":[],)"
      R"("registry_key_requirements":[],"file_requirements":["C:\\x"],"process_requirements":[]}})";
  struct Case {
    int status;
    std::string body;
    ApiError expected;
  };
  // For 401 and 403 the status decides and the body is ignored. A "detail" text wins over a policy
  // in the same body. The posture body gives DpcPolicy with status 400 but a plain status error
  // with 422. HTML, or a null "detail", also ends as a status error that keeps the full URL.
  const Case cases[] = {
      {401, R"({"detail":"whatever"})", ApiError::unauthorized()},
      {403, R"({"detail":"whatever"})", ApiError::forbidden()},
      {404, R"({"detail":"Not found."})", ApiError::detail_error("Not found.")},
      {400, R"({"detail":"first","msg":[],"policy":{}})", ApiError::detail_error("first")},
      {400, posture_body, ApiError::dpc_policy(policy())},
      {422, posture_body, ApiError::transport(HttpError::status_error(422, "https://mg.example/api/x/?public_key=k"))},
      {500, "<html>oops</html>", ApiError::transport(HttpError::status_error(500, "https://mg.example/api/x/?public_key=k"))},
      {404, R"({"detail":null})", ApiError::transport(HttpError::status_error(404, "https://mg.example/api/x/?public_key=k"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto mapped = error_from_response(answer(c.status, c.body));
    // Stops the test here on a success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), c.expected);
  }
  // Eight answers leave five lines: 401 and 403 log nothing, and the two posture bodies leave one
  // line between them. The HTML page was sent as JSON but does not parse, so only its size
  // appears: 6 + 4 + 7 = 17 bytes.
  EXPECT_EQ(log.without_time(),
            (std::vector<std::string>{
                // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): each line is split in two
                "DEBUG manager::clients::marrowgate::error: Error detail https://mg.example/api/x/?public_key=k: "
                "'DetailError { detail: \"Not found.\" }'",
                "DEBUG manager::clients::marrowgate::error: Error detail https://mg.example/api/x/?public_key=k: "
                "'DetailError { detail: \"first\" }'",
                "DEBUG manager::clients::marrowgate::error: Error text https://mg.example/api/x/?public_key=k: '" +
                    posture_body + "'",
                "DEBUG manager::clients::marrowgate::error: Error text https://mg.example/api/x/?public_key=k: "
                "'<17 bytes of application/json>'",
                "DEBUG manager::clients::marrowgate::error: Error text https://mg.example/api/x/?public_key=k: "
                "'{\"detail\":null}'",
            }));

  // Without this, the query strings logged by the loop above would make the public_key check below
  // fail.
  log.clear();
  auto hidden = error_from_response(answer(500, "x"), UrlInLogs::WithoutQuery);
  // WithoutQuery shortens the URL inside the returned error too, not only the one in the log line,
  // so logging the error later does not bring the query back.
  EXPECT_EQ(hidden.error(), ApiError::transport(HttpError::status_error(500, "https://mg.example/api/x/")));
  EXPECT_FALSE(log.contains("public_key"));

  // A code or password that the service echoes back stays out of the log.
  (void)error_from_response(answer(400, R"({"code":["123456 is not valid"]})"));
  // The body has no "detail", so it is logged as text. The key stays visible, while its whole
  // array is replaced by one string.
  EXPECT_TRUE(log.contains(R"(Error text https://mg.example/api/x/?public_key=k: '{"code":"redacted"}')"));
}

TEST(ErrorFromResponse, PassesOtherAnswersAndRequireSuccessRefusesAllButTwoHundreds) {
  // 399 and 600 sit just outside the error range of 400 to 599, and the redirect passes as well.
  // Callers that need a 2xx answer have to use require_success.
  for (int status : {200, 204, 302, 399, 600}) {
    auto passed = error_from_response(answer(status, "{}"));
    ASSERT_TRUE(passed) << status;
    EXPECT_EQ(passed->status, status);
  }
  EXPECT_TRUE(require_success(answer(201, "{}")));
  auto redirect = require_success(answer(302, "{}"));
  ASSERT_FALSE(redirect);
  EXPECT_EQ(redirect.error(), ApiError::transport(HttpError::status_error(302, "https://mg.example/api/x/?public_key=k")));
  // A refused redirect is a transport error with status 302, so the user sees that status's reason
  // phrase.
  EXPECT_EQ(user_error_text(redirect.error()), "Error: Found");
  // Error statuses keep their own mapping here: a 401 becomes Unauthorized, not a transport error,
  // even with an empty body.
  EXPECT_EQ(require_success(answer(401, "")).error(), ApiError::unauthorized());
}

TEST(StatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a reason phrase still gets a marker after the number, unlike the tray text,
  // which says only "unknown" for it.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(Redact, JsonBodiesKeepTheirShapeWithoutSecrets) {
  struct Case {
    std::string_view body;
    std::string_view shown;
  };
  // Redaction goes by key, not by what a value says: "token" loses its whole object, "token_type"
  // stays, and a "detail" sentence that mentions a token is kept. A URL keeps its path and loses
  // only its query. The array row drops the space after the comma, since the body is written out
  // anew from the parsed JSON. An empty body stays empty.
  const Case cases[] = {
      {R"({"requires_mfa_challenge":false,"token":{"access":"a.b.c","refresh":"r"},"user":null})",
       R"({"requires_mfa_challenge":false,"token":"redacted","user":null})"},
      {R"({"access":"a.b.c","refresh":"r"})", R"({"access":"redacted","refresh":"redacted"})"},
      {R"({"token_type":"Bearer","scope":"openid","access_token":"eyJ","id_token":"x"})",
       R"({"token_type":"Bearer","scope":"openid","access_token":"redacted","id_token":"redacted"})"},
      {R"({"url":"https://b.s3.example/up?X-Amz-Signature=abc","fields":{"key":"k","x-amz-signature":"s"}})",
       R"({"url":"https://b.s3.example/up?redacted","fields":{"key":"redacted","x-amz-signature":"redacted"}})"},
      {R"([{"mode":"sms","token":"t"}, 5])", R"([{"mode":"sms","token":"redacted"},5])"},
      {R"({"detail":"Token is invalid or expired"})", R"({"detail":"Token is invalid or expired"})"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(loggable_body(c.body, "application/json"), c.shown) << c.body;
}

// Whatever is not JSON (an error page, a storage service's XML echoing the
// signature it refused, a JSON body cut short) shows only its size and type.
TEST(Redact, OtherBodiesShowOnlyTheirLengthAndType) {
  struct Case {
    std::string_view body;
    std::string_view content_type;
    std::string_view shown;
  };
  // The content type is cut at the semicolon and lower-cased. The third body lacks its closing
  // brace, so it is treated as unreadable despite its JSON type. In the last row the escape byte
  // is dropped and the printable "[31m" stays, so a header cannot send control codes to a terminal
  // showing the log.
  const Case cases[] = {
      {"<html>Bad Gateway</html>", "text/html; charset=utf-8", "<24 bytes of text/html>"},
      {"<Error><SignatureProvided>abc</SignatureProvided></Error>", "Application/XML",
       "<57 bytes of application/xml>"},
      {R"({"access":"a.b.c")", "application/json", "<17 bytes of application/json>"},
      {"token=abc", "", "<9 bytes of unknown type>"},
      {"x", "text/\x1b[31mred", "<1 bytes of text/[31mred>"},
  };
  for (const Case& c : cases) EXPECT_EQ(loggable_body(c.body, c.content_type), c.shown) << c.body;

  // This overload takes the type from the response's own Content-Type header; with no such header,
  // as in the bare response below, the type is unknown.
  EXPECT_EQ(loggable_body(answer(502, "<html>oops</html>", "text/html")), "<17 bytes of text/html>");
  base::http::Response bare;
  bare.body = "secret-ish";
  EXPECT_EQ(loggable_body(bare), "<10 bytes of unknown type>");
}

TEST(Urls, EncodingAndOrigins) {
  EXPECT_EQ(percent_encode("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Slashes, question marks and hashes are encoded, so a value placed in a path cannot add a
  // segment or start a query. Dots stay as they are, because they are unreserved characters.
  EXPECT_EQ(percent_encode("../x/y?z#w ~_."), "..%2Fx%2Fy%3Fz%23w%20~_.");
  EXPECT_EQ(percent_encode("a b@c.d-e_f~g/h&k=v\xc3\xa9"), "a%20b%40c.d-e_f~g%2Fh%26k%3Dv%C3%A9");
  // Form encoding differs from percent_encode in three places: a space becomes +, the asterisk
  // stays, and the tilde becomes %7E. A literal plus must then be %2B, or it would be read back as
  // a space.
  EXPECT_EQ(form_encode("ab+/c= d*-._~"), "ab%2B%2Fc%3D+d*-._%7E");
  // Non-ASCII text is encoded byte by byte: the two UTF-8 bytes of one letter give two escapes.
  EXPECT_EQ(form_encode("\xc3\xa9"), "%C3%A9");

  // The path and query play no part, and the host is compared without regard to case. Port 443 is
  // the https default, so naming it changes nothing.
  EXPECT_TRUE(same_origin("https://MG.example/api/p?page=2", "https://mg.example/api"));
  EXPECT_TRUE(same_origin("https://mg.example:443/x", "https://mg.example/api"));
  EXPECT_FALSE(same_origin("http://mg.example/x", "https://mg.example/api"));
  EXPECT_FALSE(same_origin("https://mg.example:8443/x", "https://mg.example/api"));
  EXPECT_FALSE(same_origin("https://evil.example/api", "https://mg.example/api"));
  EXPECT_FALSE(same_origin("https://mg.example.evil/api", "https://mg.example/api"));
  // What stands before the @ is user information; the host is evil.example. A comparison by text
  // prefix would accept this URL and the one above it.
  EXPECT_FALSE(same_origin("https://mg.example@evil.example/api", "https://mg.example/api"));
  // A relative path has no origin of its own, so it does not match.
  EXPECT_FALSE(same_origin("/api/p", "https://mg.example/api"));

  EXPECT_TRUE(is_https_url("https://b.s3.example/up?sig=1"));
  EXPECT_FALSE(is_https_url("http://b.s3.example/up"));
  EXPECT_FALSE(is_https_url("not a url"));
  // The fragment goes together with the query.
  EXPECT_EQ(without_query("https://b/up?sig=1#f"), "https://b/up");
}

}  // namespace
}  // namespace manager::clients::marrowgate
