// Zone and MfaChallenge come from the management service's JSON.
#include "ipc/records.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

namespace ipc {
namespace {

TEST(RecordsJson, Zone) {
  // The unknown key `extra` is skipped together with its nested values, so a key added by the
  // service does not break reading.
  auto zone = base::json::from_text<Zone>(
      R"({"id":"1","name":"n","interface":"i","company_id":"c","company_name":"cn","extra":[1,{}]})");
  ASSERT_TRUE(zone.has_value()) << zone.error().message();
  EXPECT_EQ(*zone, (Zone{"1", "n", "i", "c", "cn"}));

  // An array is read by position, so the order of Zone's fields decides which value goes where;
  // swapping two fields would change the result.
  auto as_array = base::json::from_text<Zone>(R"(["1","n","i","c","cn"])");
  ASSERT_TRUE(as_array.has_value()) << as_array.error().message();
  EXPECT_EQ(*as_array, *zone);

  // Only `company_name` is left out, and the error has to name it.
  auto missing = base::json::from_text<Zone>(R"({"id":"1","name":"n","interface":"i","company_id":"c"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("missing field `company_name`"), std::string::npos)
      << missing.error().message();

  auto list = base::json::from_text<std::vector<Zone>>(R"([{"id":"1","name":"n","interface":"i","company_id":"c","company_name":"cn"}])");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
}

TEST(RecordsJson, MfaChallenge) {
  // `last_four_phone_number` is the one field marked kDefault in MfaChallengeJson, so its absence
  // gives the empty text.
  auto without_phone = base::json::from_text<MfaChallenge>(R"({"mode":"totp","token":"t"})");
  ASSERT_TRUE(without_phone.has_value()) << without_phone.error().message();
  EXPECT_EQ(*without_phone, (MfaChallenge{"totp", "", "t"}));

  // Keys are matched by name: `token` comes first here although it is the last field.
  auto full = base::json::from_text<MfaChallenge>(R"({"token":"t","last_four_phone_number":"1234","mode":"sms"})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(*full, (MfaChallenge{"sms", "1234", "t"}));

  // The first text lacks `token`, the second `mode`. Both lack the phone number too, which alone
  // would be no error.
  for (std::string_view text : {R"({"mode":"sms"})", R"({"token":"t"})"}) {
    auto missing = base::json::from_text<MfaChallenge>(text);
    ASSERT_FALSE(missing.has_value()) << text;
    EXPECT_NE(missing.error().message().find("missing field"), std::string::npos) << missing.error().message();
  }
}

}  // namespace
}  // namespace ipc
