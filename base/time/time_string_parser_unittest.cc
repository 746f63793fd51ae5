/*
 * Feeds fixed inputs to ParseTimeString() and NormalizeExplodedTime() and compares the results
 * with known values. The parsing checks go through one helper that turns the success flag and
 * output pointer into an optional. Normalisation is tested directly on a field struct. The
 * local-time check depends on the machine's zone, so its expected value comes from
 * Time::FromLocalExploded() and not from a constant.
 */
#include "base/time/time_string_parser.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int64_t kSecond = 1000000;

// 2015-10-21 07:28:00 UTC, in microseconds since the Unix epoch.
constexpr int64_t kReference = 1445412480 * kSecond;

// Seeds the output with -7, a value no case expects, so that a write by a failed parse is noticed.
std::optional<int64_t> Parse(const char* text, bool default_to_utc = true) {
  int64_t result = -7;
  if (!ParseTimeString(text, default_to_utc, &result)) {
    EXPECT_EQ(result, -7) << "a failed parse wrote its output: " << text;
    return std::nullopt;
  }
  return result;
}

TEST(TimeStringParserTest, ParsesCommonFormats) {
  // The expected values pin down the rules: 69 is read as 2069 but 70 as 1970, a seventh fraction
  // digit is cut off, and a day or hour past its range carries over, so 30 February 2015 becomes 2
  // March. A negative offset is added to reach UTC: 07:28 -0130 is 08:58 UTC.
  const struct {
    const char* text;
    std::optional<int64_t> expected_us;
  } cases[] = {
      {"Sat, 30-Aug-1966 12:00:00 GMT", -105364800 * kSecond},
      {"Wed, 21 Oct 2015 07:28:00 GMT", kReference},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", kReference},
      {"2015-10-21T07:28:00Z", kReference},
      {"2015/10/21 07:28:00 +0000", kReference},
      {"2015-10-21T07:28:00.5Z", kReference + 500000},
      {"2015-10-21T07:28:00.1234567Z", kReference + 123456},
      {"2015-10-21T07:28:00.Z", kReference},
      {"10/21/15 7:28am GMT", kReference},
      {"21/10/15 07:28 GMT", kReference},
      {"21-10-2015 07:28:00 GMT", kReference},
      {"Oct 21 07:28:00 2015 GMT", kReference},
      {"oct 21 2015 07:28 gmt", kReference},
      {"Oct 21 2015 07:28 UT", kReference},
      {"Oct 21 2015 12:00 am GMT", 1445385600 * kSecond},
      {"Oct 21 2015 12:30 PM GMT", 1445430600 * kSecond},
      {"Oct 21 2015 1:00 pm GMT", 1445432400 * kSecond},
      {"Oct 21 2015 13:00 pm GMT", 1445432400 * kSecond},
      {"Oct 21 2015 07:28 -0130", 1445417880 * kSecond},
      {"Oct 21 2015 07:28 +5", kReference - 5 * 3600 * kSecond},
      {"Oct 21 2015 07:28 -07", kReference + 7 * 3600 * kSecond},
      {"Oct 21 2015 10:00 PST+0300", 1445450400 * kSecond},
      {"Oct 21 2015 00:28 PDT", kReference},
      {"Oct 21 2015 00:28 MST", kReference},
      {"Oct 21 2015 02:28 EST", kReference},
      {"Oct 21 2015 16:28 JST", kReference},
      {"Oct 21 2015 08:28 BST", kReference},
      {"Oct 21 2015 07:28 +130", kReference},
      {"21 Oct 2015 UTC", 1445385600 * kSecond},
      {"Feb 30 2015 GMT", 1425254400 * kSecond},
      {"Oct 21 2015 25:00 GMT", 1445475600 * kSecond},
      {"Oct 21 69 GMT", 3149539200 * kSecond},
      {"Oct 21 70 GMT", 25315200 * kSecond},
      {"0-10-21 GMT", 972086400 * kSecond},
      {"13/13/15", std::nullopt},
      {"Oct 2015", std::nullopt},
      {"21 Oct", std::nullopt},
      {"Oct 21 40000", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Parse(c.text), c.expected_us) << c.text;
}

TEST(TimeStringParserTest, NullTextFails) {
  EXPECT_EQ(Parse(nullptr), std::nullopt);
}

TEST(TimeStringParserTest, TextWithoutZoneIsLocalUnlessDefaultingToUtc) {
  EXPECT_EQ(Parse("21 Oct 2015 UTC", /*default_to_utc=*/true),
            1445385600 * kSecond);

  Time local_midnight;
  ASSERT_TRUE(
      Time::FromLocalExploded({2015, 10, 3, 21, 0, 0, 0, 0}, &local_midnight));
  // Same text with only the flag changed: the result must now be midnight in the machine's own
  // zone.
  const std::optional<int64_t> local =
      Parse("21 Oct 2015 UTC", /*default_to_utc=*/false);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (local_midnight - Time::UnixEpoch()).InMicroseconds());
}

TEST(TimeStringParserTest, ScansAtMost1001Tokens) {
  std::string text = "Oct 21 2015";
  // The date gives three tokens and the loop adds 998, which makes 1001 exactly. One more token
  // fails the whole text, although the date comes first in it.
  for (int i = 3; i < 1001; ++i)
    text += " x";
  EXPECT_EQ(Parse(text.c_str()), 1445385600 * kSecond);
  text += " x";
  EXPECT_EQ(Parse(text.c_str()), std::nullopt);
}

TEST(TimeStringParserTest, NormalizeCarriesEveryField) {
  ParsedTimeFields fields;
  // This single -1 has to borrow through each larger unit up to the year. Month and day_of_year
  // count from zero, so 11 is December and 364 is the last day of a common year.
  fields.microsecond = -1;
  fields.second = 0;
  fields.minute = 0;
  fields.hour = 0;
  fields.day_of_month = 1;
  fields.month = 0;
  fields.year = 2000;
  NormalizeExplodedTime(&fields);
  // One microsecond before 2000-01-01: 1999-12-31 23:59:59.999999.
  EXPECT_EQ(fields.microsecond, 999999);
  EXPECT_EQ(fields.second, 59);
  EXPECT_EQ(fields.minute, 59);
  EXPECT_EQ(fields.hour, 23);
  EXPECT_EQ(fields.day_of_month, 31);
  EXPECT_EQ(fields.month, 11);
  EXPECT_EQ(fields.year, 1999);
  EXPECT_EQ(fields.day_of_year, 364);
  EXPECT_EQ(fields.weekday, 5);  // A Friday.
}

TEST(TimeStringParserTest, NormalizeFollowsGregorianLeapYears) {
  // Months count from zero, so month 1 is February. 1900 is a common year and 2000 a leap year, so
  // 29 February moves to 1 March only in 1900. Day 0 is the last day of the month before, and
  // months 12 and -1 wrap to January and December.
  const struct {
    int year;
    int month;
    int day;
    int expected_month;
    int expected_day;
  } cases[] = {
      {1900, 1, 29, 2, 1},    {2000, 1, 29, 1, 29}, {2015, 1, 30, 2, 2},
      {2016, 1, 30, 2, 1},    {2015, 2, 0, 1, 28},  {2015, 12, 1, 0, 1},
      {2015, -1, 31, 11, 31},
  };
  for (const auto& c : cases) {
    ParsedTimeFields fields;
    fields.day_of_month = c.day;
    fields.month = c.month;
    fields.year = c.year;
    NormalizeExplodedTime(&fields);
    EXPECT_EQ(fields.month, c.expected_month) << c.year << "/" << c.month;
    EXPECT_EQ(fields.day_of_month, c.expected_day) << c.year << "/" << c.month;
  }
}

}  // namespace
}  // namespace base
