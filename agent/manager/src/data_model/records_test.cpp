// The user, company, upload and token-endpoint answers, and the paging record.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "manager/src/data_model/company.hpp"
#include "manager/src/data_model/json_test_support.hpp"
#include "manager/src/data_model/microsoft/oauth_response.hpp"
#include "manager/src/data_model/paginated.hpp"
#include "manager/src/data_model/routing_policy.hpp"
#include "manager/src/data_model/s3_url_response.hpp"
#include "manager/src/data_model/user.hpp"

namespace manager::data_model {
namespace {

using base::json::from_text;
using testing::buffered_read_error;
using testing::ErrorCase;
using testing::read_error;

// Covers both input forms, the written form, and the two ways of reading: straight from text,
// where errors carry a position, and from an already parsed value, where they do not.
TEST(MgUser, ReadsObjectOrArrayAndWritesAllFiveKeys) {
  // Leaves out mfa_mode and adds an unknown member "x": the first reads as absent, the second is
  // ignored.
  auto user = from_text<MgUser>(R"({"id":"u","email":"e@x","can_use_agent":true,"can_teleport":false,"x":{}})");
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (MgUser{"u", "e@x", std::nullopt, true, false}));
  // An absent optional is written as null rather than dropped, so the output has five keys
  // although the input had only four of them.
  EXPECT_EQ(base::json::to_text(*user),
            R"({"id":"u","email":"e@x","mfa_mode":null,"can_use_agent":true,"can_teleport":false})");

  // As the content of a WebSocket message: an already parsed value.
  auto document = base::json::parse(R"(["u","e@x","totp",false,true])");
  // In array form the position decides the field, in declaration order: "totp" is third and so
  // becomes mfa_mode, then come can_use_agent and can_teleport.
  auto from_array = base::json::from_value<MgUser>(document->root());
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, (MgUser{"u", "e@x", "totp", false, true}));

  // mfa_mode is missing here too, but being optional it is not reported. Column 43 is the closing
  // brace, the point where the reader knows that can_teleport will not come.
  EXPECT_EQ(read_error<MgUser>(R"({"id":"u","email":"e","can_use_agent":true})"),
            "missing field `can_teleport` at line 1 column 43");
  EXPECT_EQ(buffered_read_error<MgUser>(R"({"id":"u","email":"e","can_use_agent":true})"),
            "missing field `can_teleport`");
  // The text "true" is not converted to a boolean.
  EXPECT_EQ(buffered_read_error<MgUser>(R"({"id":"u","email":"e","can_use_agent":"true","can_teleport":true})"),
            "invalid type: string \"true\", expected a boolean");
  // Too few and too many elements give different messages: the short array names the struct, the
  // long one only the number of elements.
  EXPECT_EQ(buffered_read_error<MgUser>(R"(["u","e",null,true])"),
            "invalid length 4, expected struct MgUser with 5 elements");
  EXPECT_EQ(buffered_read_error<MgUser>(R"(["u","e",null,true,true,1])"),
            "invalid length 6, expected 5 elements in sequence");
}

TEST(CompanyResponse, IdentifiersAreTexts) {
  // The unknown member "logo" is ignored, whatever its value.
  EXPECT_EQ(from_text<CompanyResponse>(R"({"id":"c1","name":"Acme","logo":null})"), (CompanyResponse{"c1", "Acme"}));
  // A number is not turned into a text, even for an identifier; column 7 is the digit itself.
  EXPECT_EQ(read_error<CompanyResponse>(R"({"id":7,"name":"Acme"})"),
            "invalid type: integer `7`, expected a string at line 1 column 7");
  EXPECT_EQ(read_error<CompanyResponse>(R"(["c1"])"),
            "invalid length 1, expected struct CompanyResponse with 2 elements at line 1 column 6");
}

TEST(S3UrlResponse, FieldsAreAMapOfTexts) {
  auto empty = from_text<S3UrlResponse>(R"({"url":"https://b.test/","fields":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->fields.empty());

  // "key" comes twice: "b" replaces "a" and the map ends with two entries. The comparison does not
  // depend on order, as the map is unordered.
  auto repeated = from_text<S3UrlResponse>(R"({"url":"u","fields":{"key":"a","policy":"p","key":"b"}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->fields, (std::unordered_map<std::string, std::string>{{"key", "b"}, {"policy", "p"}}));

  // An empty map is accepted above, but null or a missing member is not. For a wrong value the
  // column is its last character: null fills columns 21 to 24, hence 24.
  const ErrorCase cases[] = {
      {R"({"url":"u","fields":{"key":1}})", "invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"url":"u","fields":null})", "invalid type: null, expected a map at line 1 column 24"},
      {R"({"url":"u"})", "missing field `fields` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<S3UrlResponse>(c.text), c.message) << c.text;
}

// One valid policy without the optional custom_next_hop_ip; the page below repeats it.
constexpr std::string_view kRoutingPolicy =
    R"({"id":"p1","next_hop_mode":"marrowgate_default","traffic_selection_mode":"all","selected_destination_networks":[]})";

TEST(Paginated, ReadsAPageOfItems) {
  // "previous" is left out on purpose and must read as absent. The two items are identical, and
  // both must be kept.
  const std::string page = R"({"count":3,"next":"https://api.test/routing_policies/agent/?page=2","page":1,"results":[)" +
                           std::string(kRoutingPolicy) + "," + std::string(kRoutingPolicy) + "]}";
  auto first = from_text<Paginated<RoutingPolicy>>(page);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->count, 3u);
  EXPECT_EQ(first->next, "https://api.test/routing_policies/agent/?page=2");
  EXPECT_FALSE(first->previous);
  EXPECT_EQ(first->page, 1u);
  ASSERT_EQ(first->results.size(), 2u);
  EXPECT_EQ(first->results[0].id, "p1");

  // Three forms of a page with nothing after it: links given as null, links left out, and the
  // array form, whose order is count, next, previous, page, results. A caller can test `next`
  // alike for all of them.
  for (std::string_view last : {R"({"count":0,"next":null,"previous":null,"page":1,"results":[]})",
                                R"({"count":0,"page":1,"results":[]})", R"([0,null,null,1,[]])"}) {
    auto empty = from_text<Paginated<RoutingPolicy>>(last);
    ASSERT_TRUE(empty) << last;
    EXPECT_FALSE(empty->next);
    EXPECT_TRUE(empty->results.empty());
  }
}

TEST(Paginated, RefusesAPageWithAnyFault) {
  // Counts must be written as unsigned integers: 2.0 is refused just like 2.5, and so is the text
  // "2". One bad item refuses the whole page: the unknown `nowhere` fills columns 58 to 66 with
  // its quotes, and the error points at 66.
  const ErrorCase cases[] = {
      {R"({"count":1,"next":null,"results":[]})", "missing field `page` at line 1 column 36"},
      {R"({"count":-1,"page":1,"results":[]})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"count":2.0,"page":1,"results":[]})", "invalid type: floating point `2.0`, expected u64 at line 1 column 12"},
      {R"({"count":2.5,"page":1,"results":[]})", "invalid type: floating point `2.5`, expected u64 at line 1 column 12"},
      {R"({"count":"2","page":1,"results":[]})", "invalid type: string \"2\", expected u64 at line 1 column 12"},
      {R"({"count":1,"page":1,"results":[{"id":"p","next_hop_mode":"nowhere","traffic_selection_mode":"all","selected_destination_networks":[]}]})",
       "unknown variant `nowhere`, expected one of `marrowgate_default`, `custom_ip`, `local_interface` at line 1 column 66"},
      {R"([0,null,null,1])", "invalid length 4, expected struct Paginated with 5 elements at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Paginated<RoutingPolicy>>(c.text), c.message) << c.text;
}

TEST(MicrosoftOAuthResponse, NeedsItsThreeTexts) {
  // The unknown expires_in is ignored, and the two blanks after the closing brace are allowed; any
  // other text there is refused, as the last case below shows.
  auto answer = microsoft::parse_microsoft_oauth_response(
      R"({"token_type":"Bearer","scope":"openid profile","expires_in":3599,"access_token":"eyJ.x.y"}  )");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (microsoft::MicrosoftOAuthResponse{"Bearer", "openid profile", "eyJ.x.y"}));

  // An error answer from the endpoint has no form of its own here: it fails as a missing
  // `token_type`. A fourth array element is reported as trailing characters at column 24, where
  // that element starts, unlike the length error a parsed value gives for MgUser.
  const ErrorCase cases[] = {
      {R"({"token_type":"Bearer","access_token":"t"})", "missing field `scope` at line 1 column 42"},
      {R"({"token_type":"Bearer","scope":null,"access_token":"t"})",
       "invalid type: null, expected a string at line 1 column 35"},
      {R"({"error":"invalid_grant","error_description":"expired"})", "missing field `token_type` at line 1 column 55"},
      {R"(["Bearer","openid"])",
       "invalid length 2, expected struct MicrosoftOAuthResponse with 3 elements at line 1 column 19"},
      {R"(["Bearer","openid","t","x"])", "trailing characters at line 1 column 24"},
      {R"({"token_type":"Bearer","scope":"s","access_token":"t"}x)", "trailing characters at line 1 column 55"},
  };
  for (const auto& c : cases) {
    auto refused = microsoft::parse_microsoft_oauth_response(c.text);
    // Has to stop the test on an unexpected success, because the next line reads the error, which
    // exists only after a refusal.
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace manager::data_model
