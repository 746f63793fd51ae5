// Lenient parsing of free-form date and time texts ("Wed, 21 Oct 2015
// 07:28:00 GMT", "10/21/15 7:28am", "2015-10-21T07:28:00Z"), as found in
// HTTP headers, cookies and logs. Time::FromString is its caller.
#ifndef BASE_TIME_TIME_STRING_PARSER_H_
#define BASE_TIME_TIME_STRING_PARSER_H_

#include <cstdint>

namespace base {

// Calendar fields of a parsed text, before and after normalisation.
struct ParsedTimeFields {
  int32_t microsecond = 0;   // 0..999999
  int32_t second = 0;        // 0..59
  int32_t minute = 0;        // 0..59
  int32_t hour = 0;          // 0..23
  int32_t day_of_month = 0;  // 1..31
  int32_t month = 0;         // 0..11
  // Wider than the 16 bits a year needs, so that carrying past 32767 cannot
  // wrap around.
  int32_t year = 0;
  int32_t weekday = 0;      // 0 is Sunday
  int32_t day_of_year = 0;  // 0..365
  int32_t utc_offset_seconds = 0;
  int32_t dst_offset_seconds = 0;
};

// Brings every field into range, carrying from microseconds up to years and
// then through the days of the months; recomputes day of year and weekday.
void NormalizeExplodedTime(ParsedTimeFields* fields);

// Parses `time_string` into microseconds since 1970-01-01 00:00:00 UTC. A
// text that names no zone is read as UTC with `default_to_utc`, else as
// local time. False, with `result_us` untouched, when no month, day or year
// is found, the year exceeds 32767 or the text has more than 1001 tokens.
bool ParseTimeString(const char* time_string,
                     bool default_to_utc,
                     int64_t* result_us);

}  // namespace base

#endif  // BASE_TIME_TIME_STRING_PARSER_H_
