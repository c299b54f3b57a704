/*
 * Exercises LocalDateTime through building from parts, writing, parsing, converting to and from
 * std::chrono local time, and ordering. Expected values come from at(), so the tests lean on
 * from_parts accepting good parts, and a test of its own covers what it refuses. Writer and parser
 * are held to each other: each text in the first table must be written from its value and parse
 * back to it, while the parser also takes looser forms.
 */
#include "ipc/local_date_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ipc {
namespace {

// A refused value is recorded with EXPECT, since ASSERT cannot return from a function that yields
// a value. The default value then takes its place, so no empty result is read.
LocalDateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  auto value = LocalDateTime::from_parts(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(value.has_value());
  return value.value_or(LocalDateTime{});
}

TEST(LocalDateTime, TextFormChoosesTheShortestExactFraction) {
  struct Case {
    LocalDateTime value;
    std::string_view text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250'000 ns needs six,
  // .000250, and 123'456'780 ns needs nine, as six would drop the 780. Years are padded to four
  // digits, and one above 9999 gets a plus sign.
  const Case cases[] = {
      {at(2024, 3, 5, 14, 7, 9), "2024-03-05T14:07:09"},
      {at(2024, 3, 5, 14, 7, 9, 500'000'000), "2024-03-05T14:07:09.500"},
      {at(2025, 3, 1, 12, 0, 0, 250'000'000), "2025-03-01T12:00:00.250"},
      {at(2024, 3, 5, 14, 7, 9, 250'000), "2024-03-05T14:07:09.000250"},
      {at(2024, 3, 5, 14, 7, 9, 1), "2024-03-05T14:07:09.000000001"},
      {at(2024, 3, 5, 14, 7, 9, 123'456'780), "2024-03-05T14:07:09.123456780"},
      {at(987, 1, 2, 3, 4, 5), "0987-01-02T03:04:05"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00"},
      {at(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00"},
      {at(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59"},
      // A leap second is written as second 60 with the rest of the fraction.
      {at(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60"},
      {at(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60.500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_string(), c.text);
    EXPECT_EQ(c.value.text_size(), c.text.size()) << c.text;
    auto parsed = LocalDateTime::parse(c.text);
    // ASSERT, because the result is dereferenced next.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(LocalDateTime, ParserRefusesWithItsFixedMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A field outside its own range is told apart from a date that does not exist: month 13 is out
  // of range, but the fields of 2023-02-29 are each possible alone. Second 61 is refused while 60
  // parses as a leap second. The 20-digit year does not fit in 64 bits and must still end as a
  // range error.
  const Case cases[] = {
      {"2024-03-05T14:07:09Z", "trailing input"},
      {"2024-03-05T14:07:09.500Z", "trailing input"},
      {"2024-03-05T14:07:09+01:00", "trailing input"},
      {"2024-03-05T14:07:09 x", "trailing input"},
      {"", "premature end of input"},
      {"2024-03-05", "premature end of input"},
      {"2024-03-05T14:07", "premature end of input"},
      {"2024-03-05T14:07:09.", "premature end of input"},
      {"2024/03/05T14:07:09", "input contains invalid characters"},
      {"2024-03-05 14:07:09", "input contains invalid characters"},
      {"x024-03-05T14:07:09", "input contains invalid characters"},
      {"2024-03-05T14:07:09.x", "input contains invalid characters"},
      {"2024-13-05T14:07:09", "input is out of range"},
      {"2024-00-05T14:07:09", "input is out of range"},
      {"2024-03-32T14:07:09", "input is out of range"},
      {"2024-03-05T24:07:09", "input is out of range"},
      {"2024-03-05T14:60:09", "input is out of range"},
      {"2024-03-05T14:07:61", "input is out of range"},
      {"+99999-03-05T14:07:09", "input is out of range"},
      {"+99999999999999999999-03-05T14:07:09", "input is out of range"},
      {"2023-02-29T00:00:00", "no possible date and time matching input"},
      {"2024-04-31T00:00:00", "no possible date and time matching input"},
  };
  for (const auto& c : cases) {
    auto parsed = LocalDateTime::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(LocalDateTime, ParserAcceptsLeniencesTheWriterNeverProduces) {
  EXPECT_EQ(LocalDateTime::parse("2024-03-05T14:07:09  ").value(), at(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(LocalDateTime::parse("2024-3-5T4:7:9").value(), at(2024, 3, 5, 4, 7, 9));
  // The digits are a decimal fraction: .5 means 500'000'000 ns, not 5 ns.
  EXPECT_EQ(LocalDateTime::parse("2024-03-05T14:07:09.5").value(), at(2024, 3, 5, 14, 7, 9, 500'000'000));
  // Digits beyond nanoseconds are ignored.
  EXPECT_EQ(LocalDateTime::parse("2024-03-05T14:07:09.1234567899").value(), at(2024, 3, 5, 14, 7, 9, 123'456'789));
  EXPECT_EQ(LocalDateTime::parse("2024-02-29T00:00:00").value(), at(2024, 2, 29, 0, 0, 0));
}

TEST(LocalDateTime, FromPartsRefusesImpossibleValues) {
  EXPECT_FALSE(LocalDateTime::from_parts(2023, 2, 29, 0, 0, 0));
  EXPECT_FALSE(LocalDateTime::from_parts(2024, 1, 1, 24, 0, 0));
  // A leap second is passed as second 59 with 1'000'000'000 ns or more, not as second 60.
  EXPECT_FALSE(LocalDateTime::from_parts(2024, 1, 1, 0, 0, 60));
  EXPECT_FALSE(LocalDateTime::from_parts(2024, 1, 1, 0, 0, 58, 1'000'000'000));  // leap only at :59
  EXPECT_FALSE(LocalDateTime::from_parts(2024, 1, 1, 0, 0, 59, 2'000'000'000));
  EXPECT_FALSE(LocalDateTime::from_parts(40000, 1, 1, 0, 0, 0));
}

TEST(LocalDateTime, ConvertsToAndFromLocalTime) {
  using namespace std::chrono;
  const local_time<nanoseconds> t = local_days{2024y / March / 5} + 14h + 7min + 9s + 500ms;
  const auto value = LocalDateTime::from_local_time(t);
  EXPECT_EQ(value, at(2024, 3, 5, 14, 7, 9, 500'000'000));
  EXPECT_EQ(value.to_local_time(), t);
  // Before 1970 the day still starts at midnight.
  const local_time<nanoseconds> early = local_days{1969y / December / 31} + 23h + 59min + 59s + 1ns;
  // The count since 1970 is just under one second below zero, so the day has to be found by
  // rounding down; rounding toward zero would give 1970-01-01.
  EXPECT_EQ(LocalDateTime::from_local_time(early).to_string(), "1969-12-31T23:59:59.000000001");
  EXPECT_EQ(LocalDateTime::from_local_time(t + 31s).to_string(), "2024-03-05T14:07:40.500");
}

TEST(LocalDateTime, OrdersChronologically) {
  EXPECT_LT(at(2024, 3, 5, 14, 7, 9), at(2024, 3, 5, 14, 7, 9, 1));
  EXPECT_LT(at(2023, 12, 31, 23, 59, 59), at(2024, 1, 1, 0, 0, 0));
  // Years compare with their sign.
  EXPECT_LT(at(-1, 1, 1, 0, 0, 0), at(0, 1, 1, 0, 0, 0));
}

}  // namespace
}  // namespace ipc
