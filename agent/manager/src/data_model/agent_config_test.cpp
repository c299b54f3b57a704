/*
 * Checks how the pushed settings are read, refused and written as JSON. The reading helpers parse
 * text into a document and pass its root to the reader, so the tests exercise the buffered path
 * and not direct reading from text. One helper returns the record, the other the error message,
 * and comparisons use whole records so that a wrongly changed member also shows.
 */
#include "manager/src/data_model/agent_config.hpp"

#include <gtest/gtest.h>

namespace manager {
namespace {

using data_model::LogLevel;

// Gives "read" when the record is accepted, so a case that unexpectedly succeeds fails with a
// readable difference. Parse errors get the prefix "syntax: " to keep them apart from errors of
// the record reader.
std::string read_error(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) return "syntax: " + document.error().message();
  auto config = read_agent_config(document->root());
  return config ? std::string("read") : config.error().message();
}

AgentConfig read(std::string_view text) {
  auto document = base::json::parse(text);
  EXPECT_TRUE(document) << text;
  auto config = read_agent_config(document->root());
  // The streamed operands are evaluated only when the expectation fails, so error() is not touched
  // on a result that holds a value.
  EXPECT_TRUE(config) << text << ": " << config.error().message();
  return config.value_or(AgentConfig{});
}

// All other members keep their defaults, so comparing with this record also proves that reading a
// level changed nothing else.
AgentConfig with_level(LogLevel level) {
  AgentConfig config;
  config.log_level = level;
  return config;
}

TEST(AgentConfig, MissingMembersTakeTheirDefaults) {
  EXPECT_EQ(read("{}"), AgentConfig{});
  EXPECT_EQ(read("[]"), AgentConfig{});
  EXPECT_EQ(read(R"({"log_level":"Debug","other":[1,2,{}]})"), with_level(LogLevel::Debug));
  // The array form fills members by position: true goes to dirty, "1.2.3" to requested_version,
  // and the remaining three keep their defaults.
  EXPECT_EQ(read(R"([true,"1.2.3"])"), (AgentConfig{true, "1.2.3", false, LogLevel::Any, false}));
  EXPECT_EQ(read(R"({"log_level":{"Info":null}})"), with_level(LogLevel::Info));
  // Read from a parsed message, an empty object stands for null there.
  EXPECT_EQ(read(R"({"log_level":{"Info":{}}})"), with_level(LogLevel::Info));
  // Keys are matched by name, so their order here may differ from the declaration order.
  EXPECT_EQ(read(R"({"pending_diagnostics":true,"pending_pbr_update":true,"requested_version":"2.7.0","dirty":false})"),
            (AgentConfig{false, "2.7.0", true, LogLevel::Any, true}));
}

// These messages end without a line and column, because the reader works on a parsed value and no
// longer on the text.
TEST(AgentConfig, RefusesTheWholeRecordOnAnyFault) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"log_level":"debug"})", "unknown variant `debug`, expected one of `Info`, `Debug`, `Any`"},
      {R"({"log_level":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"dirty":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"dirty":null})", "invalid type: null, expected a boolean"},
      {R"({"dirty":true,"dirty":true})", "duplicate field `dirty`"},
      {R"({"requested_version":1})", "invalid type: integer `1`, expected a string"},
      {R"([false,"",false,"Any",false,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"("Info")", "invalid type: string \"Info\", expected struct AgentConfig"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(AgentConfig, WritesAllFiveMembers) {
  EXPECT_EQ(write_agent_config(AgentConfig{}),
            R"({"dirty":false,"requested_version":"","pending_diagnostics":false,"log_level":"Any","pending_pbr_update":false})");
  // Every member differs from its default, so one lost in writing or reading would break the
  // comparison below. The newline and quotes force escaping.
  const AgentConfig config{true, "2.7.0\n\"beta\"", true, LogLevel::Debug, true};
  const std::string text = write_agent_config(config);
  EXPECT_EQ(text,
            R"({"dirty":true,"requested_version":"2.7.0\n\"beta\"","pending_diagnostics":true,"log_level":"Debug","pending_pbr_update":true})");
  EXPECT_EQ(read(text), config);
  EXPECT_EQ(read(write_agent_config(AgentConfig{})), AgentConfig{});
}

TEST(LogLevel, FromItsExactName) {
  EXPECT_EQ(log_level_from_name("Info"), LogLevel::Info);
  EXPECT_EQ(log_level_from_name("Debug"), LogLevel::Debug);
  EXPECT_EQ(log_level_from_name("Any"), LogLevel::Any);
  auto other = log_level_from_name("info");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unknown variant `info`, expected one of `Info`, `Debug`, `Any`");
}

}  // namespace
}  // namespace manager
