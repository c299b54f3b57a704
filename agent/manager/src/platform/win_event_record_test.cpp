/*
 * Feeds hand-written event XML to parse_win_event_xml and checks the record, the look-ups on it,
 * or the exact error text. Small builders wrap a fragment in the rest of an event, so that a case
 * spells out just the part it is about. One test follows a whole logon event, a table covers
 * variations and refusals, and the last test covers escapes, ignored elements and optional parts.
 */
#include "manager/src/platform/win_event_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace manager::platform {
namespace {

// Holds the EventID and TimeCreated without which reading fails, so cases built on it can vary the
// event data alone.
constexpr std::string_view kSystem =
    R"(<System><Provider Name="Microsoft-Windows-Security-Auditing" Guid="{54849625-5478-4994-a5ba-3e3b0328c30d}"/>)"
    R"(<EventID>4624</EventID><TimeCreated SystemTime="2026-12-14T10:00:00.1234567Z"/></System>)";

// A rendered logon event in the shape Windows writes it, default namespace
// included.
std::string logon_event(std::string_view event_data) {
  return std::string(R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event">)") +
         std::string(kSystem) + std::string(event_data) + "</Event>";
}

TEST(WinEventRecord, ReadsRenderedLogonEvent) {
  // One item has an empty body and one is self-closing, to show that both forms give the same
  // result.
  auto xml = logon_event(
      R"(<EventData><Data Name="TargetUserSid">S-1-5-21-1-2-3-1001</Data>)"
      R"(<Data Name="TargetUserName">alice</Data><Data Name="TargetDomainName">HOST</Data>)"
      R"(<Data Name="LogonType">2</Data><Data Name="Empty"></Data><Data Name="Closed"/></EventData>)");
  auto record = parse_win_event_xml(xml);
  // Ends the test before the record is dereferenced, and prints the reader's own reason.
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->system.event_id, 4624u);
  ASSERT_TRUE(record->system.provider);
  // Compares an optional with a text, so an absent name fails the check instead of being
  // dereferenced.
  EXPECT_EQ(record->system.provider->name, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(record->system.provider->guid, "{54849625-5478-4994-a5ba-3e3b0328c30d}");
  EXPECT_EQ(record->system.time_created.system_time, "2026-12-14T10:00:00.1234567Z");
  EXPECT_TRUE(record->xml.empty());
  ASSERT_TRUE(find_target_user_sid(*record));
  EXPECT_EQ(find_target_user_sid(*record)->value, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(find_target_user_name(*record)->value, "alice");
  EXPECT_EQ(find_target_domain_name(*record)->value, "HOST");
  EXPECT_EQ(parse_logon_type(*record), 2u);
  // An item without text is still found and has an empty value; a null result is kept for a name
  // that does not occur.
  EXPECT_EQ(find_data_item(*record, "Empty")->value, "");
  EXPECT_EQ(find_data_item(*record, "Closed")->value, "");
  // Names are compared with their case: the event has TargetUserName, so the lower-case spelling
  // finds nothing.
  EXPECT_EQ(find_data_item(*record, "targetusername"), nullptr);

  // The text form gives back the rendered XML byte for byte.
  record->xml = xml;
  EXPECT_EQ(fmt_win_event_record(*record), xml);
}

// One row of the table. An empty error selects the success checks; otherwise the text is compared
// and the other expectations are not looked at.
struct Case {
  std::string_view what;
  // Owns its text because the builders return temporaries, which a view would outlive.
  std::string xml;
  // On success: the LogonType look-up and the items' count; on failure the
  // error text.
  std::optional<std::uint32_t> logon_type;
  std::size_t items = 0;
  std::string error;
};

// Takes whole Data elements, so a case can also give items without a Name or put other elements
// between them.
std::string with_data(std::string_view items) { return logon_event("<EventData>" + std::string(items) + "</EventData>"); }
std::string logon_type(std::string_view value) {
  return with_data(R"(<Data Name="LogonType">)" + std::string(value) + "</Data>");
}
// Leaves out Provider, EventData and the namespace. Its fixed start matters to error offsets:
// <Event><System> is 15 characters and <EventID> 9 more, so a bad reference at the start of the id
// is reported at offset 24.
std::string event_id(std::string_view element) {
  return "<Event><System>" + std::string(element) + R"(<TimeCreated SystemTime="t"/></System></Event>)";
}

TEST(WinEventRecord, TableOfCases) {
  // A bad LogonType leaves the record readable and just gives no number, while the same text as
  // EventID refuses the whole event. The limit is 32 bits: 4294967295 is read, 4294967296 is not.
  // Text and CDATA are joined before the number is read, so 1 and 1 give 11. Data items must stand
  // in one unbroken run; a Data after another element counts as a second field and is refused.
  const Case cases[] = {
      {"no EventData", logon_event(""), std::nullopt, 0, ""},
      {"Data without Name", with_data(R"(<Data>2</Data>)"), std::nullopt, 1, ""},
      {"repeated LogonType takes the first", with_data(R"(<Data Name="LogonType">x</Data><Data Name="LogonType">2</Data>)"),
       std::nullopt, 2, ""},
      {"LogonType +10", logon_type("+10"), 10, 1, ""},
      {"LogonType 10", logon_type("10"), 10, 1, ""},
      {"LogonType trimmed", logon_type("\n  10\t"), 10, 1, ""},
      {"LogonType -1", logon_type("-1"), std::nullopt, 1, ""},
      {"LogonType +", logon_type("+"), std::nullopt, 1, ""},
      {"LogonType empty", logon_type(""), std::nullopt, 1, ""},
      {"LogonType inner blank", logon_type("1 0"), std::nullopt, 1, ""},
      {"LogonType 4294967296", logon_type("4294967296"), std::nullopt, 1, ""},
      {"LogonType 4294967295", logon_type("4294967295"), 4294967295u, 1, ""},
      {"LogonType in CDATA beside text", logon_type("1<![CDATA[1]]>"), 11, 1, ""},
      {"LogonType by character reference", logon_type("&#x33;"), 3, 1, ""},
      {"Name as a child element", with_data("<Data><Name>LogonType</Name>5</Data>"), 5, 1, ""},
      {"other elements after the run end it", with_data(R"(<Data Name="LogonType">7</Data><Data/><Other/>)"), 7, 2, ""},
      {"Data after an interruption", with_data("<Data/><Data/><Other/><Data/>"), std::nullopt, 0,
       "custom: duplicate field `Data`"},
      {"EventID with Qualifiers", event_id(R"(<EventID Qualifiers="16384">7036</EventID>)"), std::nullopt, 0, ""},
      {"EventID as an attribute", R"(<Event><System EventID="7"><TimeCreated SystemTime="t"/></System></Event>)",
       std::nullopt, 0, ""},
      {"EventID empty", event_id("<EventID/>"), std::nullopt, 0, "ParseIntError: cannot parse integer from empty string"},
      {"EventID -1", event_id("<EventID>-1</EventID>"), std::nullopt, 0,
       "ParseIntError: invalid digit found in string"},
      {"EventID too large", event_id("<EventID>4294967296</EventID>"), std::nullopt, 0,
       "ParseIntError: number too large to fit in target type"},
      {"EventID holding an element", event_id("<EventID><X/></EventID>"), std::nullopt, 0,
       "custom: invalid type: element `X`, expected a text"},
      {"EventID twice", event_id("<EventID>1</EventID><EventID>2</EventID>"), std::nullopt, 0,
       "custom: duplicate field `EventID`"},
      {"EventID missing", R"(<Event><System><TimeCreated SystemTime="t"/></System></Event>)", std::nullopt, 0,
       "custom: missing field `EventID`"},
      {"TimeCreated missing", "<Event><System><EventID>1</EventID></System></Event>", std::nullopt, 0,
       "custom: missing field `TimeCreated`"},
      {"SystemTime missing", "<Event><System><EventID>1</EventID><TimeCreated/></System></Event>", std::nullopt, 0,
       "custom: missing field `SystemTime`"},
      {"System missing", "<Event><EventData/></Event>", std::nullopt, 0, "custom: missing field `System`"},
      {"Provider Name twice", R"(<Event><System><Provider Name="a"><Name>b</Name></Provider></System></Event>)",
       std::nullopt, 0, "custom: duplicate field `Name`"},
      {"System as an attribute", R"(<Event System="x"/>)", std::nullopt, 0,
       "custom: invalid type: attribute `System`, expected an element"},
      {"prefixed names", R"(<e:Event xmlns:e="urn:x"><e:System><e:EventID>9</e:EventID>)"
                         R"(<e:TimeCreated e:SystemTime="t"/></e:System></e:Event>)",
       std::nullopt, 0, ""},
      {"not well-formed", "<Event></Evnt>", std::nullopt, 0, "Syntax: Start-end tags mismatch at offset 9"},
      {"empty text", "", std::nullopt, 0, "Syntax: No document element found at offset 0"},
      {"undeclared entity", event_id("<EventID>&x;</EventID>"), std::nullopt, 0,
       "Syntax: Undeclared entity reference at offset 24"},
      {"document type", R"(<!DOCTYPE Event [<!ENTITY x "yy">]><Event/>)", std::nullopt, 0,
       "Syntax: Document type declarations are not accepted at offset 10"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. A failing ASSERT leaves the whole test, so the rows
    // after it do not run.
    SCOPED_TRACE(c.what);
    auto record = parse_win_event_xml(c.xml);
    if (!c.error.empty()) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().text, c.error);
      // A refused event has no record, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(record) << record.error().text;
    // Both sides are optional, so a row expecting no number fails if one is read after all.
    EXPECT_EQ(parse_logon_type(*record), c.logon_type);
    // Counts items whether or not they have a name: the row with a bare Data expects 1 although no
    // look-up by name can find it.
    EXPECT_EQ(record->event_data.data.size(), c.items);
  }
}

TEST(WinEventRecord, ReadsFieldsOfEveryKind) {
  // The XML declaration and comment before the event and the After element behind it do not
  // disturb reading, since the first element alone is the record. The EventID nested in Other is
  // not taken for a second one, because it is not a direct child of System.
  auto record = parse_win_event_xml(
      R"(<?xml version="1.0"?><!-- c --><Event><System><Provider Name="a &amp; b"/>)"
      R"(<EventID Qualifiers="16384"> 7036 </EventID><TimeCreated SystemTime="t&#10;u"/><Other><EventID/></Other></System>)"
      R"(<EventData><Data Name="n">line1&#13;&#10;<![CDATA[<raw>&amp;]]></Data></EventData></Event><After/>)");
  ASSERT_TRUE(record) << record.error().text;
  // Blanks around the number are dropped and the Qualifiers attribute is ignored.
  EXPECT_EQ(record->system.event_id, 7036u);
  EXPECT_EQ(record->system.provider->name, "a & b");
  // A Guid that is not written stays absent and does not become an empty text.
  EXPECT_EQ(record->system.provider->guid, std::nullopt);
  // The line break is written as a character reference because XML turns a literal one inside an
  // attribute into a space.
  EXPECT_EQ(record->system.time_created.system_time, "t\nu");
  // References outside CDATA are resolved, giving a carriage return and line feed; inside it the
  // text is kept as written, so &amp; stays five characters.
  EXPECT_EQ(find_data_item(*record, "n")->value, "line1\r\n<raw>&amp;");

  // Provider and EventData may both be missing; the look-up then returns null.
  auto no_provider = parse_win_event_xml(event_id("<EventID>1</EventID>"));
  ASSERT_TRUE(no_provider);
  EXPECT_EQ(no_provider->system.provider, std::nullopt);
  EXPECT_EQ(find_target_user_sid(*no_provider), nullptr);
}

}  // namespace
}  // namespace manager::platform
