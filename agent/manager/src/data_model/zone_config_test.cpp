// The zone configuration as the management service sends it: the lenient
// flags and MTU, the missing keys that have defaults, the array form.
#include "manager/src/data_model/zone_config.hpp"

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "manager/src/data_model/json_test_support.hpp"
#include "manager/src/data_model/record_fixtures.hpp"

namespace manager::data_model {
namespace {

using base::json::from_text;
using testing::buffered_read_error;
using testing::read_error;

// Pairs a JSON text with the exact error message that reading it must give. The text is owned
// because several rows build theirs at run time.
struct Case {
  std::string text;
  std::string_view message;
};

// Leaves out `public_key`, which may be missing. The lengths of this text and of kPeer enter the
// expected columns 296, 330 and 340 in RefusesWhatTheRulesRefuse, so a change to either shifts
// them.
constexpr std::string_view kInterface =
    R"({"address":"100.64.0.7","dns":["100.64.0.1"],"mtu":1420,"dns_suffix":"corp.acme.test"})";
constexpr std::string_view kPeer =
    R"({"public_key":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","endpoint":"203.0.113.5:51820","allowed_ips":["10.0.0.0/8"]})";

// A configuration object with every required key; `extra` members follow.
std::string config_json(std::string_view extra = {}, std::string_view interface = kInterface,
                        std::string_view quarantined = "false") {
  // `interface` and `quarantined` go in as raw JSON, so a test can pass an array, a quoted text or
  // a number in their place. The id must stay at offset 6, where
  // SkipsUnknownKeysWhateverTheirValue replaces it.
  std::string text = R"({"id":42,"interface":)" + std::string(interface) + R"(,"peer":)" + std::string(kPeer) +
                     R"(,"public_probe":"https://probe.acme.test/","private_probe":"10.0.0.1","is_quarantined":)" +
                     std::string(quarantined);
  // The comma is added here, so `extra` starts with a key, as in `"zone_id":7`.
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// The value goes in as it stands, so the caller picks the JSON type: 1420 gives a number, "1420"
// with its quotes a text.
std::string interface_with_mtu(std::string_view mtu) {
  return R"({"address":"100.64.0.7","dns":[],"mtu":)" + std::string(mtu) + R"(,"dns_suffix":""})";
}

TEST(ConfigResponse, RequiredKeysAloneReadWithDefaultsAndWriteEveryKey) {
  auto config = from_text<ConfigResponse>(config_json());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->is_teleported);
  EXPECT_FALSE(config->zone_id);
  EXPECT_FALSE(config->zone_name);
  EXPECT_FALSE(config->interface.public_key);
  EXPECT_EQ(config->interface.mtu, 1420u);
  // Keys that were missing on reading are still written, as false or null, in the order in which
  // the structs are described.
  EXPECT_EQ(base::json::to_text(*config),
            R"({"id":42,"interface":{"address":"100.64.0.7","dns":["100.64.0.1"],"mtu":1420,"dns_suffix":"corp.acme.test","public_key":null},)"
            R"("peer":{"public_key":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","endpoint":"203.0.113.5:51820","allowed_ips":["10.0.0.0/8"]},)"
            R"("public_probe":"https://probe.acme.test/","private_probe":"10.0.0.1","is_quarantined":false,"is_teleported":false,"zone_id":null,"zone_name":null})");

  // Read and written again, the full sample keeps every value.
  const ConfigResponse sample = testing::sample_config();
  EXPECT_EQ(from_text<ConfigResponse>(base::json::to_text(sample)), sample);
}

TEST(ConfigResponse, FlagsTakeTextWithTheFlagOrTextRule) {
  struct Case {
    std::string_view value;
    bool expected;
  };
  const Case cases[] = {{"true", true},     {"false", false}, {R"("True")", true}, {R"("TRUE")", true},
                        {R"("yes")", false}, {R"("1")", false}, {R"("")", false}};
  // Each value goes through both flags, since each field names its own codec and could lose it
  // separately. The quoted "1" reads as false, although the bare 1 is refused below.
  for (const auto& c : cases) {
    auto config = from_text<ConfigResponse>(config_json({}, kInterface, c.value));
    ASSERT_TRUE(config) << c.value << ": " << config.error().message();
    EXPECT_EQ(config->is_quarantined, c.expected) << c.value;

    auto teleported = from_text<ConfigResponse>(config_json("\"is_teleported\":" + std::string(c.value)));
    ASSERT_TRUE(teleported) << c.value;
    EXPECT_EQ(teleported->is_teleported, c.expected) << c.value;
  }
  // A number, null or an escaped text is neither shape.
  for (std::string_view bad : {"1", "null", R"("\u0074rue")"}) {
    const std::string text = config_json("\"is_teleported\":" + std::string(bad));
    // The escaped text would decode to "true" and is refused all the same, so the refusal depends
    // on how the text is written, not on its value.
    EXPECT_EQ(buffered_read_error<ConfigResponse>(text), "data did not match any variant of untagged enum StrOrBool")
        << bad;
  }
}

// An MTU that is no usable number reads as none, never as 0.
TEST(InterfaceModel, MtuTakesNumberOrTextAndTreatsNonsenseAsNone) {
  struct Case {
    std::string_view mtu;
    std::optional<std::uint32_t> expected;
  };
  // The text must be digits as a whole, with at most a leading plus. A space, a minus, a fraction
  // or 4294967296, one past the 32-bit maximum, gives none and not an error.
  const Case cases[] = {
      {"1420", 1420},       {R"("1420")", 1420},        {R"("+1420")", 1420}, {"4294967295", 4294967295u},
      {R"("auto")", {}},    {R"("-5")", {}},            {R"("")", {}},        {R"(" 1420")", {}},
      {R"("1420.0")", {}},  {R"("4294967296")", {}},    {R"("0")", {}},       {"0", {}},
  };
  for (const auto& c : cases) {
    auto interface = from_text<InterfaceModel>(interface_with_mtu(c.mtu));
    ASSERT_TRUE(interface) << c.mtu << ": " << interface.error().message();
    EXPECT_EQ(interface->mtu, c.expected) << c.mtu;
  }
  // A bare number gets no such leniency: -5 and 4294967296 read as none when quoted, but here they
  // fail the whole interface. So does null, although the field is optional in the struct.
  for (std::string_view bad : {"-5", "1420.5", "4294967296", "null", R"("\u0031420")", "[1420]"}) {
    EXPECT_EQ(buffered_read_error<InterfaceModel>(interface_with_mtu(bad)),
              "data did not match any variant of untagged enum StrOrU32")
        << bad;
  }
  // None is written as 0, which reads back as none.
  InterfaceModel none{"100.64.0.7", {}, std::nullopt, "", std::nullopt};
  const std::string written = base::json::to_text(none);
  EXPECT_EQ(written, R"({"address":"100.64.0.7","dns":[],"mtu":0,"dns_suffix":"","public_key":null})");
  EXPECT_EQ(from_text<InterfaceModel>(written), none);
}

TEST(ConfigResponse, RefusesWhatTheRulesRefuse) {
  const std::string no_mtu = config_json({}, R"({"address":"a","dns":[],"dns_suffix":""})");
  const std::string no_quarantine = R"({"id":1,"interface":)" + std::string(kInterface) + R"(,"peer":)" +
                                    std::string(kPeer) + R"(,"public_probe":"p","private_probe":"q","is_teleported":true})";
  // Columns count from 1 and name the character where reading stopped: in `{"id":"42"}` six
  // characters precede the value, whose closing quote is the 10th. A missing field is known only
  // at the closing brace, hence column 62 for a text of 62 characters. 18446744073709551616 is one
  // past the 64-bit maximum, so it is taken as floating point and fails by type. The `extra` row
  // shows that a skipped value must still be well-formed JSON.
  const Case cases[] = {
      // `is_teleported` may be missing; `is_quarantined` may not.
      {no_quarantine, "missing field `is_quarantined` at line 1 column 296"},
      // The first missing field in declaration order is named.
      {R"({"public_probe":"p","private_probe":"q","is_quarantined":true})", "missing field `id` at line 1 column 62"},
      {no_mtu, "missing field `mtu` at line 1 column 61"},
      {R"({"id":"42"})", "invalid type: string \"42\", expected u64 at line 1 column 10"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":4.0})", "invalid type: floating point `4.0`, expected u64 at line 1 column 9"},
      {R"({"id":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 9"},
      {R"({"id":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {config_json(R"("zone_id":7)"), "invalid type: integer `7`, expected a string at line 1 column 340"},
      {config_json({}, R"({"address":"a","dns":"1.1.1.1","mtu":1,"dns_suffix":""})"),
       "invalid type: string \"1.1.1.1\", expected a sequence at line 1 column 51"},
      {config_json({}, R"(["a",[],1420])"), "invalid length 3, expected struct InterfaceModel with 5 elements at line 1 column 34"},
      {R"({"id":1,"extra":{"deep":[1,2}})", "expected `,` or `]` at line 1 column 29"},
      {"\"config\"", "invalid type: string \"config\", expected struct ConfigResponse at line 1 column 8"},
      {config_json() + "{}", "trailing characters at line 1 column 330"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ConfigResponse>(c.text), c.message) << c.text;
}

TEST(ConfigResponse, SkipsUnknownKeysWhateverTheirValue) {
  // `ID` holds a text, so it would fail as an id if keys were matched without regard to case.
  auto config = from_text<ConfigResponse>(config_json(R"("zone":{"id":[1,{"x":null}]},"ID":"x")"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->id, 42u);
  // Offset 6 and length 2 cover the 42 after `{"id":`; the new value is the largest that 64 bits
  // hold.
  auto largest = from_text<ConfigResponse>(config_json().replace(6, 2, "18446744073709551615"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->id, 18446744073709551615u);
}

TEST(ConfigResponse, ArrayFormReadsLikeTheObject) {
  const std::string interface = R"(["100.64.0.7",["100.64.0.1"],"1420","corp.acme.test",null])";
  const std::string peer = R"(["HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","203.0.113.5:51820",["10.0.0.0/8"]])";
  // Six elements, up to `is_quarantined`, with the array left open so that each case adds its own
  // tail. The MTU and the flag are texts here, so the lenient codecs are tested by position too.
  const std::string head = "[42," + interface + "," + peer + R"(,"https://probe.acme.test/","10.0.0.1","false")";

  auto nine = from_text<ConfigResponse>(head + R"(,true,"z-7",null])");
  ASSERT_TRUE(nine) << nine.error().message();
  ConfigResponse expected = testing::sample_config();
  expected.interface.public_key.reset();
  EXPECT_EQ(*nine, expected);

  // The first row has six elements but reports length 7: the missing `is_teleported` takes its
  // default and is counted, and `zone_id` at index 7 is the first without a default. In the object
  // form the zone keys may be missing.
  const Case cases[] = {
      // `is_teleported` may be left out at the end; the zone texts may not.
      {head + "]", "invalid length 7, expected struct ConfigResponse with 9 elements at line 1 column 193"},
      {head + R"(,true,"z-7"])", "invalid length 8, expected struct ConfigResponse with 9 elements at line 1 column 204"},
      {head + R"(,true,"z-7",null,1])", "trailing characters at line 1 column 210"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ConfigResponse>(c.text), c.message) << c.text;
  // The same text as the last row above: read directly, it fails at the tenth element as trailing
  // characters, while the buffered value reports the full count.
  EXPECT_EQ(buffered_read_error<ConfigResponse>(head + R"(,true,"z-7",null,1])"),
            "invalid length 10, expected 9 elements in sequence");
}

TEST(ConfigResponse, BufferedValueReadsTheSameWithoutPositions) {
  const std::string text = config_json(R"("is_teleported":"True","zone_name":"Lisbon")");
  auto document = base::json::parse(text);
  ASSERT_TRUE(document);
  EXPECT_EQ(base::json::from_value<ConfigResponse>(document->root()), from_text<ConfigResponse>(text));
  // `id` is present, so `interface` is the first missing field in order; read directly from text,
  // the message would also end with a line and column.
  EXPECT_EQ(buffered_read_error<ConfigResponse>(R"({"id":1})"), "missing field `interface`");
}

}  // namespace
}  // namespace manager::data_model
