/*
 * Checks the conversions between numbers and text: integers and doubles to decimal text, decimal
 * and hex text to integers, hex text to and from bytes, and byte counts to text with binary units.
 * Most tests walk a table of inputs and expected results, and the parsing tables state the value
 * left in the output as well as the returned flag. That pairing matters because a failed parse
 * still writes its best result: the digits read so far, the nearest limit, or 0. Output variables
 * therefore start with a filler that no case in their table expects.
 */
#include "base/strings/string_number_conversions.h"

#include <stdint.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringNumberConversionsTest, IntegersToDecimalText) {
  EXPECT_EQ("0", NumberToString(0));
  EXPECT_EQ("-1", NumberToString(-1));
  // The magnitude 2147483648 does not fit in an int, so this case fails for a conversion that
  // negates the value before taking its digits.
  EXPECT_EQ("-2147483648", NumberToString(std::numeric_limits<int>::min()));
  EXPECT_EQ("4294967295", NumberToString(std::numeric_limits<unsigned>::max()));
  EXPECT_EQ("-9223372036854775808",
            NumberToString(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("18446744073709551615",
            NumberToString(std::numeric_limits<uint64_t>::max()));
  // long is a type of its own beside int and int64_t, so these calls also show that the overloads
  // accept it without ambiguity.
  EXPECT_EQ("5", NumberToString(5ul));
  EXPECT_EQ("-7", NumberToString(-7l));
  EXPECT_EQ(L"-2147483648", NumberToWString(std::numeric_limits<int>::min()));
  EXPECT_EQ(L"4294967295",
            NumberToWString(std::numeric_limits<unsigned>::max()));
  EXPECT_EQ(L"18446744073709551615",
            NumberToWString(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(L"0", NumberToWString(0ul));
}

// Each text is the shortest that reads back as the same double. The switch to exponent form lies
// between 123456789012 and 1e12 for large values, and between 0.000001 and 1e-7 for small ones.
// Negative zero keeps its sign.
TEST(StringNumberConversionsTest, DoubleToShortestText) {
  struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.1, "0.1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e12, "1e+12"},
      {1.23456789012e11, "123456789012"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, NumberToString(c.value)) << c.expected;
  // Values that are not finite have no number text and give an empty string.
  EXPECT_EQ("", NumberToString(std::numeric_limits<double>::infinity()));
  EXPECT_EQ("", NumberToString(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ("", NumberToString(std::numeric_limits<double>::quiet_NaN()));
}

TEST(StringNumberConversionsTest, DoubleToFixedPrecisionText) {
  EXPECT_EQ("1.500", NumberToStringWithFixedPrecision(1.5, 3));
  // 1.0009765625 is exact in binary (1 + 1/1024), so the result depends on rounding alone: the
  // fourth decimal, 9, lifts 1.000 to 1.001.
  EXPECT_EQ("1.001", NumberToStringWithFixedPrecision(1.0009765625, 3));
  EXPECT_EQ("0.00", NumberToStringWithFixedPrecision(0.001, 2));
  // The tie goes away from zero, to 3, where rounding half to even would give 2. Zero decimals
  // also means no decimal point.
  EXPECT_EQ("3", NumberToStringWithFixedPrecision(2.5, 0));
  EXPECT_EQ("-0.50", NumberToStringWithFixedPrecision(-0.5, 2));
  // Fixed text stays in plain digits where NumberToString writes 1e+21.
  EXPECT_EQ("1000000000000000000000.0",
            NumberToStringWithFixedPrecision(1e21, 1));
  // Texts longer than a small buffer are written whole, not cut.
  EXPECT_EQ(
      std::string("1") + std::string(22, '0') + "." + std::string(20, '0'),
      NumberToStringWithFixedPrecision(1e22, 20));
  // A finite value can also be too large for fixed text. 1e60 gives the same empty string as NaN
  // and infinity, while 1e22 above is still written.
  EXPECT_EQ("", NumberToStringWithFixedPrecision(1e60, 1));
  EXPECT_EQ("", NumberToStringWithFixedPrecision(
                    std::numeric_limits<double>::quiet_NaN(), 1));
  EXPECT_EQ("", NumberToStringWithFixedPrecision(
                    std::numeric_limits<double>::infinity(), 1));
}

// One parser input with its expected outcome. `value` is checked for failing inputs too, so it has
// to state what the parser leaves behind.
template <typename Int>
struct ParseCase {
  const char* input;
  Int value;
  bool success;
};

// Failure does not mean a zero result. Whitespace at either end fails but keeps 42, "12a" keeps
// the 12 before the stray character, and 99999999999 is clamped to 2147483647. Only one sign is
// taken, so in "+-1" the minus is already a stray character and the result is 0.
TEST(StringNumberConversionsTest, StringToIntIsStrict) {
  const ParseCase<int> cases[] = {
      {"42", 42, true},
      {" 42", 42, false},
      {"\t\n42", 42, false},
      {"42 ", 42, false},
      {"+42", 42, true},
      {"-42", -42, true},
      {"-", 0, false},
      {"+", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"2147483647", 2147483647, true},
      {"2147483648", 2147483647, false},
      {"99999999999", 2147483647, false},
      {"-2147483648", std::numeric_limits<int>::min(), true},
      {"-2147483649", std::numeric_limits<int>::min(), false},
      {"12a", 12, false},
      {"-a", 0, false},
      {"1.5", 1, false},
      {"+-1", 0, false},
      {"0x10", 0, false},
      {"007", 7, true},
  };
  for (const auto& c : cases) {
    // No case expects 12345, so a parser that returns without writing its output fails the second
    // check, even for an empty input.
    int value = 12345;
    EXPECT_EQ(c.success, StringToInt(c.input, &value)) << '"' << c.input << '"';
    EXPECT_EQ(c.value, value) << '"' << c.input << '"';
  }
  // Embedded NUL is a stray character.
  int value = 0;
  // An octal escape takes at most three digits, so the literal is '1', NUL, '2'. The explicit
  // length keeps the view from ending at the NUL.
  EXPECT_FALSE(StringToInt(std::string_view("1\0002", 3), &value));
  EXPECT_EQ(1, value);
}

// A minus sign fails even for "-0" and leaves 0, so "-1" is not wrapped round to 4294967295. A
// plus sign is accepted.
TEST(StringNumberConversionsTest, StringToUintRejectsSigns) {
  const ParseCase<unsigned> cases[] = {
      {"-1", 0, false},
      {"-0", 0, false},
      {"+7", 7, true},
      {"4294967295", 4294967295u, true},
      {"4294967296", 4294967295u, false},
      {" 1", 1, false},
  };
  for (const auto& c : cases) {
    unsigned value = 12345;
    EXPECT_EQ(c.success, StringToUint(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
}

TEST(StringNumberConversionsTest, SixtyFourBitParsingLimits) {
  // Each limit is paired with the number one past it, which must fail and stay clamped at the
  // limit.
  const ParseCase<int64_t> signed_cases[] = {
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), true},
      {"9223372036854775808", std::numeric_limits<int64_t>::max(), false},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), true},
      {"-9223372036854775809", std::numeric_limits<int64_t>::min(), false},
  };
  for (const auto& c : signed_cases) {
    int64_t value = 1;
    EXPECT_EQ(c.success, StringToInt64(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
  const ParseCase<uint64_t> unsigned_cases[] = {
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), true},
      {"18446744073709551616", std::numeric_limits<uint64_t>::max(), false},
      {"-5", 0, false},
  };
  for (const auto& c : unsigned_cases) {
    uint64_t value = 1;
    EXPECT_EQ(c.success, StringToUint64(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
}

TEST(StringNumberConversionsTest, HexStringToInt) {
  // The digits are read as a magnitude with a separate sign, not as a bit pattern: 80000000 is one
  // more than the largest int and is clamped, while -80000000 is exactly the smallest. The prefix
  // is optional and taken once, so "0xx1" stops at the second x with 0.
  const ParseCase<int> cases[] = {
      {"0x1A", 26, true},
      {"1a", 26, true},
      {"0X7fffffff", 2147483647, true},
      {"80000000", 2147483647, false},
      {"-80000000", std::numeric_limits<int>::min(), true},
      {"-80000001", std::numeric_limits<int>::min(), false},
      {"0x", 0, false},
      {"-0x10", -16, true},
      {"+0xff", 255, true},
      {" 0x1", 1, false},
      {"0x1g", 1, false},
      {"0xx1", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    int value = 12345;
    EXPECT_EQ(c.success, HexStringToInt(c.input, &value)) << c.input;
    EXPECT_EQ(c.value, value) << c.input;
  }
}

TEST(StringNumberConversionsTest, HexEncodeBothCases) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x1F};
  EXPECT_EQ("00AB1F", HexEncode(bytes));
  EXPECT_EQ("00ab1f", HexEncodeLower(bytes));
  EXPECT_EQ("", HexEncode(std::span<const uint8_t>()));
}

TEST(StringNumberConversionsTest, HexStringToBytesKeepsEarlierPairs) {
  // The existing byte shows that decoded bytes are appended and do not replace the content.
  std::vector<uint8_t> bytes = {0x99};
  EXPECT_TRUE(HexStringToBytes("00aBfF", &bytes));
  EXPECT_EQ((std::vector<uint8_t>{0x99, 0x00, 0xAB, 0xFF}), bytes);

  bytes.clear();
  // The pair "0a" is stored before "0G" fails, and it stays in the output.
  EXPECT_FALSE(HexStringToBytes("0a0G", &bytes));
  EXPECT_EQ((std::vector<uint8_t>{0x0A}), bytes);

  bytes.clear();
  // An odd length fails before anything is stored, although "ab" alone would decode. A sign is not
  // a hex digit, unlike in HexStringToInt.
  EXPECT_FALSE(HexStringToBytes("abc", &bytes));
  EXPECT_FALSE(HexStringToBytes("", &bytes));
  EXPECT_FALSE(HexStringToBytes("+1", &bytes));
  EXPECT_TRUE(bytes.empty());
}

TEST(StringNumberConversionsTest, HexStringToSpanNeedsExactLength) {
  uint8_t out[2] = {0x55, 0x55};
  EXPECT_TRUE(HexStringToSpan("0aFf", out));
  EXPECT_EQ(0x0A, out[0]);
  EXPECT_EQ(0xFF, out[1]);

  out[0] = out[1] = 0x55;
  // The length is compared before any byte is written. Otherwise "0a" would already have changed
  // out[0] to 0x0A.
  EXPECT_FALSE(HexStringToSpan("0a", out));
  EXPECT_FALSE(HexStringToSpan("0a0b0c", out));
  EXPECT_FALSE(HexStringToSpan("", out));
  EXPECT_EQ(0x55, out[0]);

  // With the right length, decoding goes pair by pair, so the good first pair is written and the
  // second byte keeps its filler.
  EXPECT_FALSE(HexStringToSpan("01zz", out));
  EXPECT_EQ(0x01, out[0]);
  EXPECT_EQ(0x55, out[1]);
}

TEST(StringNumberConversionsTest, HexDigitToInt) {
  EXPECT_EQ(0, HexDigitToInt('0'));
  EXPECT_EQ(9, HexDigitToInt('9'));
  EXPECT_EQ(10, HexDigitToInt('a'));
  EXPECT_EQ(15, HexDigitToInt('F'));
}

// The unit is the largest power of 1024 that is not above the count. An exact multiple gets the
// short form; other counts from 1024 up show the bytes first and then three decimals, so 1049600 /
// 1048576 = 1.0009765625 becomes 1.001MiB. The byte figure keeps what rounding hides, as in
// 1.000EiB for one byte more than 2^60.
TEST(StringNumberConversionsTest, ByteCountText) {
  struct {
    int64_t count;
    const char* expected;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1000, "1000B"},
      {1023, "1023B"},
      {1024, "1KiB"},
      {1025, "1025B (1.001KiB)"},
      {1536, "1536B (1.500KiB)"},
      {1023 * 1024, "1023KiB"},
      {1024 * 1024, "1MiB"},
      {1049600, "1049600B (1.001MiB)"},
      {int64_t{3} << 30, "3GiB"},
      {int64_t{1} << 40, "1TiB"},
      {int64_t{1023} << 50, "1023PiB"},
      {int64_t{1} << 60, "1EiB"},
      {int64_t{1} << 62, "4EiB"},
      {(int64_t{1} << 60) + 1, "1152921504606846977B (1.000EiB)"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807B (8.000EiB)"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ByteCountToStream(out, c.count);
    EXPECT_EQ(c.expected, out.str()) << c.count;
  }
  std::string appended = "free: ";
  // The text is added after the existing content of the string.
  FormatByteCount(&appended, 2048);
  EXPECT_EQ("free: 2KiB", appended);
}

// A negative count breaks a precondition and ends the process instead of giving text. GoogleTest
// runs suites whose names end in DeathTest before the others.
TEST(StringNumberConversionsDeathTest, NegativeByteCountCrashes) {
  std::ostringstream out;
  EXPECT_CHECK_DEATH(ByteCountToStream(out, -1));
}

}  // namespace
}  // namespace base
