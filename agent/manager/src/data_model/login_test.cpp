/*
 * Checks how the login answers are read from JSON: which shapes are accepted, and the wording and
 * column of the refusals. Accepted texts are compared by value, while the tables hold a text and
 * the message read_error must return for it. The later tests run the token and account type
 * readers on values of an already parsed document, and pin the database names, which differ in
 * case from the JSON ones.
 */
#include "manager/src/data_model/login.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "manager/src/data_model/json_test_support.hpp"

namespace manager::data_model {
namespace {

using base::json::from_text;
using testing::ErrorCase;
using testing::read_error;

TEST(LoginToken, ReadsTheKindOfAccountAsTextOrSingleKeyObject) {
  auto text = from_text<LoginToken>(R"({"token":"abc","type":"azure"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, (LoginToken{"abc", AccountType::Azure}));
  // Here the members stand in the other order and the account type is an object whose one key is
  // the name, with null as its value; the result must equal the text form.
  auto object = from_text<LoginToken>(R"({"type":{"azure":null},"token":"abc"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, *text);
  // In the array form the place decides: token first, type second.
  EXPECT_EQ(from_text<LoginToken>(R"(["t","internal"])")->type, AccountType::Internal);

  // A bad value is placed at its last character, a missing field at the closing brace: in the
  // first case that `}` is character 15. Names match by exact case, so `Internal`, the database
  // spelling, is refused.
  const ErrorCase cases[] = {
      {R"({"token":"abc"})", "missing field `type` at line 1 column 15"},
      {R"({"token":"abc","type":"Internal"})",
       "unknown variant `Internal`, expected `internal` or `azure` at line 1 column 32"},
      {R"({"token":"abc","type":null})", "invalid type: null, expected string or map at line 1 column 26"},
      {R"(["abc"])", "invalid length 1, expected struct LoginToken with 2 elements at line 1 column 7"},
      {R"({"token":1,"type":"azure"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<LoginToken>(c.text), c.message) << c.text;
}

TEST(AuthResponse, ReadsTheTokenAsTextOrObject) {
  // A plain string becomes the access text with no refresh, and flags left out read as false.
  auto bare = from_text<AuthResponse>(R"({"token":"xyz"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (AuthResponse{false, false, std::nullopt, std::nullopt, {"xyz", std::nullopt}, std::nullopt}));

  // Inside the token object the unknown `x`, nested array included, is skipped, and `refresh` may
  // come before `access`.
  auto object = from_text<AuthResponse>(
      R"({"requires_mfa_enrollment":true,"requires_mfa_challenge":true,"user":"u","mode":"sms",)"
      R"("token":{"x":[1],"refresh":"r","access":"a"},"last_four_phone_number":"1234"})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*object, (AuthResponse{true, true, "u", "sms", {"a", "r"}, "1234"}));

  auto array = from_text<AuthResponse>(R"([false,true,null,null,{"access":"a","refresh":null},null])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, (AuthResponse{false, true, std::nullopt, std::nullopt, {"a", std::nullopt}, std::nullopt}));
}

TEST(AuthResponse, RefusesWhatTheLoginCannotUse) {
  // Scalars are refused at their end, but a sequence before its bracket is consumed: in
  // `{"token":["a"]}` the `[` is character 10 and the column is 9. A length error in the array
  // form gives the index of the first place that could not be filled, so `[]` and `[true]` both
  // say 2, and five places say 5 because the final null cannot be left out.
  const ErrorCase cases[] = {
      // The token is required even when a one-time code is asked for.
      {R"({"requires_mfa_challenge":true})", "missing field `token` at line 1 column 31"},
      {R"({"token":null})", "invalid type: null, expected string or map at line 1 column 13"},
      {R"({"token":5})", "invalid type: integer `5`, expected string or map at line 1 column 10"},
      {R"({"token":true})", "invalid type: boolean `true`, expected string or map at line 1 column 13"},
      {R"({"token":["a"]})", "invalid type: sequence, expected string or map at line 1 column 9"},
      {R"({"token":{"refresh":"r"}})", "missing field `access` at line 1 column 24"},
      {R"({"token":{"access":"a","access":"b"}})", "duplicate field `access` at line 1 column 31"},
      {R"({"requires_mfa_enrollment":null,"token":"t"})", "invalid type: null, expected a boolean at line 1 column 31"},
      {R"({"requires_mfa_challenge":"true","token":"t"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 32"},
      // The two leading flags take their defaults; `user` cannot.
      {"[]", "invalid length 2, expected struct AuthResponse with 6 elements at line 1 column 2"},
      {"[true]", "invalid length 2, expected struct AuthResponse with 6 elements at line 1 column 6"},
      {"[true,false]", "invalid length 2, expected struct AuthResponse with 6 elements at line 1 column 12"},
      {R"([false,false,null,null,"t"])", "invalid length 5, expected struct AuthResponse with 6 elements at line 1 column 27"},
      {R"([false,false,null,null,"t",null,1])", "trailing characters at line 1 column 33"},
      {R"("token")", "invalid type: string \"token\", expected struct AuthResponse at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<AuthResponse>(c.text), c.message) << c.text;
}

TEST(MfaResponse, ReadsTheTokenPairFromItsOwnObject) {
  // The response has no `token` member: `access` and `refresh` stand at its top level, and
  // `detail` is skipped.
  auto answer = from_text<MfaResponse>(R"({"access":"a","refresh":"r","detail":"signed in"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->token, (AccessToken{"a", "r"}));
  EXPECT_EQ(from_text<MfaResponse>(R"({"access":"a"})")->token, (AccessToken{"a", std::nullopt}));

  // A repeated `access` is refused even with equal values, and at the closing brace, column 27,
  // not at the second key, which ends at column 22. The array form is refused before anything is
  // consumed, hence column 0.
  const ErrorCase cases[] = {
      {R"({"refresh":"r"})", "missing field `access` at line 1 column 15"},
      {R"({"access":"a","access":"a"})", "duplicate field `access` at line 1 column 27"},
      {R"(["a","r"])", "invalid type: sequence, expected struct MfaResponse at line 1 column 0"},
      {R"("a")", "invalid type: string \"a\", expected struct MfaResponse at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<MfaResponse>(c.text), c.message) << c.text;
}

TEST(AccessToken, RefreshIsOptionalButHasItsPlaceInTheArray) {
  for (std::string_view text : {R"({"access":"a"})", R"({"access":"a","refresh":null})", R"(["a",null])"}) {
    auto token = from_text<AccessToken>(text);
    ASSERT_TRUE(token) << text;
    EXPECT_EQ(*token, (AccessToken{"a", std::nullopt})) << text;
  }
  // An object may drop the `refresh` key, but in an array its place must be filled, if only with
  // null.
  EXPECT_EQ(read_error<AccessToken>(R"(["a"])"),
            "invalid length 1, expected struct AccessToken with 2 elements at line 1 column 5");
  // The refresh answer itself has no text form.
  EXPECT_EQ(read_error<AccessToken>(R"("a")"), "invalid type: string \"a\", expected struct AccessToken at line 1 column 3");
}

TEST(AccessToken, TextOrMapReaderOnAParsedValue) {
  auto document = base::json::parse(R"(["x", {"access":"a"}, 5, {"refresh":"r"}])");
  ASSERT_TRUE(document);
  std::vector<std::string> results;
  for (base::json::Value v : document->root().elements()) {
    // With Source::Buffered the messages end without a line and column, unlike those from
    // from_text. A refused element does not stop the ones after it.
    auto token = read_access_token_json(v, base::json::Source::Buffered);
    results.push_back(token ? token->access.expose() : token.error().message());
  }
  EXPECT_EQ(results, (std::vector<std::string>{"x", "a", "invalid type: integer `5`, expected string or map",
                                               "missing field `access`"}));
}

TEST(AccountType, DatabaseTextIsTheExactName) {
  EXPECT_EQ(to_db_text(AccountType::Internal), "Internal");
  EXPECT_EQ(to_db_text(AccountType::Azure), "Azure");
  EXPECT_EQ(account_type_from_db_text("Azure"), AccountType::Azure);
  EXPECT_EQ(account_type_from_db_text("Internal"), AccountType::Internal);
  // Neither case nor a trailing space is forgiven. An unknown text gives nullopt, which leaves the
  // fallback to the caller, as value_or shows with Internal.
  for (std::string_view other : {"internal", "", "azure", "AZURE", "Internal "}) {
    EXPECT_EQ(account_type_from_db_text(other), std::nullopt) << other;
    EXPECT_EQ(account_type_from_db_text(other).value_or(AccountType::Internal), AccountType::Internal);
  }
  auto document = base::json::parse(R"("azure")");
  EXPECT_EQ(read_login_token_type(document->root(), base::json::Source::Buffered), AccountType::Azure);
}

}  // namespace
}  // namespace manager::data_model
