#include "base/time/time_string_parser.h"

#include <cerrno>
#include <ctime>
#include <optional>

namespace base {

namespace {

constexpr int kMaxTokens = 1001;
constexpr int kMaxYear = 32767;
constexpr int64_t kMicrosecondsPerSecond = 1000000;

enum class Zone {
  kPST,
  kPDT,
  kMST,
  kMDT,
  kCST,
  kCDT,
  kEST,
  kEDT,
  kAST,
  kNST,
  kGMT,
  kBST,
  kMET,
  kEET,
  kJST,
};

struct ZoneInfo {
  const char* name;
  Zone zone;
  int offset_minutes;
  int dst_minutes;
};

constexpr ZoneInfo kZones[] = {
    {"PST", Zone::kPST, -480, 0}, {"PDT", Zone::kPDT, -480, 60},
    {"MST", Zone::kMST, -420, 0}, {"MDT", Zone::kMDT, -420, 60},
    {"CST", Zone::kCST, -360, 0}, {"CDT", Zone::kCDT, -360, 60},
    {"EST", Zone::kEST, -300, 0}, {"EDT", Zone::kEDT, -300, 60},
    {"AST", Zone::kAST, -240, 0}, {"NST", Zone::kNST, -210, 0},
    {"GMT", Zone::kGMT, 0, 0},    {"BST", Zone::kBST, 0, 60},
    {"MET", Zone::kMET, 60, 0},   {"EET", Zone::kEET, 120, 0},
    {"JST", Zone::kJST, 540, 0},
};

constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kWeekdays[] = {"SUN", "MON", "TUE", "WED",
                                     "THU", "FRI", "SAT"};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when `text` starts with the upper-case `word`, ignoring case.
bool StartsWithWord(const char* text, const char* word) {
  for (; *word; ++word, ++text) {
    if (ToUpper(*text) != *word)
      return false;
  }
  return true;
}

int CountDigits(const char* text) {
  int count = 0;
  while (IsDigit(text[count]))
    ++count;
  return count;
}

// The value of the first `count` digits of `text`.
int DigitsValue(const char* text, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i)
    value = value * 10 + (text[i] - '0');
  return value;
}

// Ends a token: NUL, blanks, brackets, "+", ",", "-", "/", ";", or a "T"
// that starts the time of an ISO-8601 text.
bool EndsToken(const char* p) {
  switch (*p) {
    case '\0':
    case ' ':
    case '\t':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '/':
    case ';':
    case '[':
    case ']':
      return true;
    case 'T':
      return IsDigit(p[1]);
    default:
      return false;
  }
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 1 && IsLeapYear(year) ? 29 : kDays[month];
}

// Moves whole units from `low` into `high` so that 0 <= low < base.
void Carry(int32_t* low, int32_t* high, int32_t base) {
  int32_t quotient = *low / base;
  int32_t remainder = *low % base;
  if (remainder < 0) {
    remainder += base;
    --quotient;
  }
  *low = remainder;
  *high += quotient;
}

// Days from 1970-01-01 to January 1 of `year` in the proleptic Gregorian
// calendar (each division truncating toward zero).
int64_t DaysBeforeYear(int64_t year) {
  return 365 * year + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 -
         719527;
}

// What the scan has found so far; every item starts unknown.
struct ScanState {
  std::optional<int> weekday;
  // 0..11; -1 is the month before January, from a numeric month of 0.
  std::optional<int> month;
  std::optional<Zone> zone;
  std::optional<int> zone_offset_minutes;
  std::optional<int> day_of_month;
  std::optional<int> year;
  std::optional<int> hour;
  std::optional<int> minute;
  std::optional<int> second;
  std::optional<int> microsecond;
};

void ScanWord(const char* p, ScanState* state) {
  for (int i = 0; i < 12; ++i) {
    if (StartsWithWord(p, kMonths[i])) {
      if (!state->month)
        state->month = i;
      return;
    }
  }
  for (int i = 0; i < 7; ++i) {
    if (StartsWithWord(p, kWeekdays[i])) {
      if (!state->weekday)
        state->weekday = i;
      return;
    }
  }
  for (const ZoneInfo& info : kZones) {
    if (StartsWithWord(p, info.name)) {
      if (!state->zone)
        state->zone = info.zone;
      return;
    }
  }
  // "UT" alone is GMT, but "UTC" is not recognised at all.
  if (StartsWithWord(p, "UT") && !IsAsciiLetter(p[2])) {
    if (!state->zone)
      state->zone = Zone::kGMT;
  }
}

// `p` is at a "+" or "-"; returns where the token goes on.
const char* ScanSign(const char* p, ScanState* state) {
  const bool negative = *p == '-';
  ++p;
  if (state->zone_offset_minutes ||
      (state->zone && *state->zone != Zone::kGMT)) {
    return p;
  }
  const int digits = CountDigits(p);
  int offset;
  switch (digits) {
    case 1:
    case 2:
      offset = DigitsValue(p, digits) * 60;
      break;
    case 4:
      offset = DigitsValue(p, 2) * 60 + DigitsValue(p + 2, 2);
      break;
    default:
      return p;
  }
  state->zone_offset_minutes = negative ? -offset : offset;
  state->zone = Zone::kGMT;
  return p + digits;
}

// `p` is at the hour of "h:mm[:ss][.frac]"; returns where the token goes on.
const char* ScanTimeOfDay(const char* p, int hour_digits, ScanState* state) {
  if ((state->hour && state->minute) || hour_digits > 2)
    return p;
  const char* s = p + hour_digits + 1;  // past the ':'
  int hour = DigitsValue(p, hour_digits);

  const int minute_digits = CountDigits(s);
  if (minute_digits == 0 || minute_digits > 2)
    return p;
  const int minute = DigitsValue(s, minute_digits);
  s += minute_digits;

  std::optional<int> second;
  if (*s == ':') {
    const int second_digits = CountDigits(s + 1);
    if (second_digits == 0 || second_digits > 2)
      return p;
    second = DigitsValue(s + 1, second_digits);
    s += 1 + second_digits;
  }

  std::optional<int> microsecond;
  if (*s == '.') {
    ++s;
    int value = 0;
    int used = 0;
    for (; IsDigit(*s); ++s) {
      if (used < 6) {
        value = value * 10 + (*s - '0');
        ++used;
      }
    }
    for (; used < 6; ++used)
      value *= 10;
    microsecond = value;
  }

  if (*s == 'Z') {
    state->zone = Zone::kGMT;
  } else if (hour <= 12) {
    const char* after = s;
    while (*after == ' ' || *after == '\t')
      ++after;
    if (StartsWithWord(after, "PM")) {
      if (hour != 12)
        hour += 12;
    } else if (StartsWithWord(after, "AM")) {
      if (hour == 12)
        hour = 0;
    }
  }

  state->hour = hour;
  state->minute = minute;
  if (second)
    state->second = second;
  if (microsecond)
    state->microsecond = microsecond;
  return s;
}

int ExpandTwoDigitYear(int year) {
  if (year < 70)
    return year + 2000;
  if (year < 100)
    return year + 1900;
  return year;
}

// `p` is at "a", followed by "-" or "/" and a digit: a numeric date
// "a sep b sep c". Returns where the token goes on.
const char* ScanNumericDate(const char* p, int a_digits, ScanState* state) {
  if (state->month)
    return p;
  if (a_digits != 1 && a_digits != 2 && a_digits != 4)
    return p;
  const int a = DigitsValue(p, a_digits);
  const char* s = p + a_digits + 1;

  const int b_digits = CountDigits(s);
  if (b_digits < 1 || b_digits > 2 ||
      (s[b_digits] != '-' && s[b_digits] != '/'))
    return p;
  const int b = DigitsValue(s, b_digits);
  s += b_digits + 1;

  const int c_digits = CountDigits(s);
  if (c_digits != 1 && c_digits != 2 && c_digits != 4 && c_digits != 5)
    return p;
  const int c = DigitsValue(s, c_digits);
  s += c_digits;

  // "2015-10-21T07:28" goes on with its time; other alphanumerics spoil it.
  if (!(*s == 'T' && IsDigit(s[1])) && (IsDigit(*s) || IsAsciiLetter(*s)))
    return p;

  if (a == 0 || a > 31) {
    if (b > 12 || c > 31)
      return p;
    state->year = ExpandTwoDigitYear(a);
    state->month = b - 1;
    state->day_of_month = c;
  } else if (a > 12 && b > 12) {
    // Neither order makes a date; the text is read past it all the same.
  } else if (a > 12) {
    state->day_of_month = a;
    state->month = b - 1;
    state->year = ExpandTwoDigitYear(c);
  } else {
    state->month = a - 1;
    state->day_of_month = b;
    state->year = ExpandTwoDigitYear(c);
  }
  return s;
}

// `p` is at a digit; returns where the token goes on.
const char* ScanNumber(const char* p, ScanState* state) {
  const int digits = CountDigits(p);
  const char next = p[digits];

  if (next == ':')
    return ScanTimeOfDay(p, digits, state);
  if ((next == '-' || next == '/') && IsDigit(p[digits + 1]))
    return ScanNumericDate(p, digits, state);
  if (IsAsciiLetter(next))
    return p;

  if (digits == 1) {
    if (!state->day_of_month)
      state->day_of_month = DigitsValue(p, 1);
  } else if (digits == 2) {
    const int value = DigitsValue(p, 2);
    if (!state->day_of_month && value < 32)
      state->day_of_month = value;
    else if (!state->year)
      state->year = ExpandTwoDigitYear(value);
  } else if (digits == 4 || digits == 5) {
    if (!state->year)
      state->year = DigitsValue(p, digits);
  }
  return p + digits;
}

// Skips the separators after a token; `start` is the whole text, so that
// the character before a "-" can be looked at.
const char* SkipSeparators(const char* start,
                           const char* p,
                           const ScanState& state) {
  while (*p) {
    switch (*p) {
      case ' ':
      case '\t':
      case '(':
      case ')':
      case ',':
      case '/':
      case ';':
      case '[':
      case ']':
        ++p;
        continue;
      case '-':
        // The second dash of "30-Aug-1966" is no sign, and neither is a
        // dash without digits after it.
        if ((p > start && IsAsciiLetter(p[-1]) && !state.year) ||
            !IsDigit(p[1])) {
          ++p;
          continue;
        }
        return p;
      case 'T':
        if (IsDigit(p[1])) {
          ++p;
          continue;
        }
        return p;
      default:
        return p;
    }
  }
  return p;
}

// Whole days from 1970-01-01 to the date of `fields`.
int64_t DaysSinceUnixEpoch(const ParsedTimeFields& fields) {
  return DaysBeforeYear(fields.year) + fields.day_of_year;
}

int64_t ToUnixMicroseconds(const ParsedTimeFields& fields) {
  const int64_t seconds = DaysSinceUnixEpoch(fields) * 86400 +
                          int64_t{fields.hour} * 3600 +
                          int64_t{fields.minute} * 60 + fields.second;
  return seconds * kMicrosecondsPerSecond + fields.microsecond;
}

// The offset from UTC, in minutes, that local time had on 1970-01-02.
std::optional<int> LocalOffsetAtEpochMinutes() {
  const __time64_t one_day = 86400;
  struct tm local = {};
  const errno_t error = _localtime64_s(&local, &one_day);
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  return local.tm_min + 60 * local.tm_hour + 1440 * (local.tm_mday - 2);
}

}  // namespace

void NormalizeExplodedTime(ParsedTimeFields* fields) {
  Carry(&fields->microsecond, &fields->second, 1000000);
  Carry(&fields->second, &fields->minute, 60);
  Carry(&fields->minute, &fields->hour, 60);
  Carry(&fields->hour, &fields->day_of_month, 24);
  Carry(&fields->month, &fields->year, 12);

  while (fields->day_of_month < 1) {
    if (--fields->month < 0) {
      fields->month = 11;
      --fields->year;
    }
    fields->day_of_month += DaysInMonth(fields->month, fields->year);
  }
  while (fields->day_of_month > DaysInMonth(fields->month, fields->year)) {
    fields->day_of_month -= DaysInMonth(fields->month, fields->year);
    if (++fields->month > 11) {
      fields->month = 0;
      ++fields->year;
    }
  }

  fields->day_of_year = fields->day_of_month - 1;
  for (int month = 0; month < fields->month; ++month)
    fields->day_of_year += DaysInMonth(month, fields->year);

  // 1970-01-01 was a Thursday.
  int64_t weekday = (DaysSinceUnixEpoch(*fields) + 4) % 7;
  if (weekday < 0)
    weekday += 7;
  fields->weekday = static_cast<int32_t>(weekday);
}

bool ParseTimeString(const char* time_string,
                     bool default_to_utc,
                     int64_t* result_us) {
  if (!time_string)
    return false;

  ScanState state;
  int tokens = 0;
  const char* p = time_string;
  while (*p) {
    if (tokens == kMaxTokens)
      return false;
    ++tokens;

    const char* token = p;
    if (*p == '+' || *p == '-')
      p = ScanSign(p, &state);
    else if (IsDigit(*p))
      p = ScanNumber(p, &state);
    else if (IsAsciiLetter(*p))
      ScanWord(p, &state);

    while (!EndsToken(p))
      ++p;
    if (p == token && *p)
      ++p;  // Never stall on a character that ends tokens but is none.
    p = SkipSeparators(time_string, p, state);
  }

  if (!state.month || !state.day_of_month || !state.year ||
      *state.year > kMaxYear) {
    return false;
  }

  ParsedTimeFields fields;
  fields.microsecond = state.microsecond.value_or(0);
  fields.second = state.second.value_or(0);
  fields.minute = state.minute.value_or(0);
  fields.hour = state.hour.value_or(0);
  fields.day_of_month = *state.day_of_month;
  fields.month = *state.month;
  fields.year = *state.year;
  NormalizeExplodedTime(&fields);

  std::optional<int> offset_minutes;
  int dst_minutes = 0;
  if (state.zone_offset_minutes) {
    offset_minutes = state.zone_offset_minutes;
  } else if (state.zone) {
    for (const ZoneInfo& info : kZones) {
      if (info.zone == *state.zone) {
        offset_minutes = info.offset_minutes;
        dst_minutes = info.dst_minutes;
      }
    }
  } else if (default_to_utc) {
    offset_minutes = 0;
  }

  if (!offset_minutes) {
    // Local time: the runtime decides on daylight saving.
    if (fields.year >= 1970) {
      struct tm local = {};
      local.tm_sec = fields.second;
      local.tm_min = fields.minute;
      local.tm_hour = fields.hour;
      local.tm_mday = fields.day_of_month;
      local.tm_mon = fields.month;
      local.tm_year = fields.year - 1900;
      local.tm_isdst = -1;
      const __time64_t seconds = _mktime64(&local);
      if (seconds != -1) {
        *result_us = seconds * kMicrosecondsPerSecond + fields.microsecond;
        return true;
      }
    }
    offset_minutes = LocalOffsetAtEpochMinutes();
    if (!offset_minutes)
      return false;
  }

  fields.utc_offset_seconds = *offset_minutes * 60;
  fields.dst_offset_seconds = dst_minutes * 60;
  fields.second -= fields.utc_offset_seconds + fields.dst_offset_seconds;
  NormalizeExplodedTime(&fields);
  *result_us = ToUnixMicroseconds(fields);
  return true;
}

}  // namespace base
