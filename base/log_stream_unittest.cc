/*
 * Checks the log stream mostly by comparison: a helper feeds the same operands to a LogStream and
 * a std::ostringstream, so those tests need no expected strings. Where the standard stream gives
 * no usable answer, as for null text, wide text and scoped enumerations, the expected text is
 * written out. Static assertions cover types that must not compile, and a death test covers a
 * manipulator that is not followed.
 */
#include "base/log_stream.h"

#include <stdint.h>

#include <ios>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/check.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

// Streams the same values into a log stream and into the standard narrow
// stream and expects the same text.
template <typename... Values>
void ExpectTextOfTheStandardStream(const Values&... values) {
  // One pair of streams serves the whole pack and the comma folds run left to right, so a
  // manipulator among the values affects those after it.
  LogStream log;
  std::ostringstream standard;
  ((log << values), ...);
  ((standard << values), ...);
  EXPECT_EQ(log.text(), standard.str());
}

enum UnscopedColour { kRed = 3, kGreen = -7 };
// 200 doesn't fit a signed char and -5000000000 doesn't fit 32 bits, so a value written as a
// character or cut to int would show up.
enum class ScopedSmall : uint8_t { kSeven = 7, kBig = 200 };
enum class ScopedSigned : int64_t { kLow = -5000000000 };

struct NoOperator {};

template <typename T>
concept Streamable = requires(LogStream& out, const T& value) {
  out << value;
};

static_assert(!Streamable<NoOperator>,
              "a type without an operator must not compile in a log line");
static_assert(!Streamable<std::u16string>);
// A deleted overload counts as not streamable. Without the deletions wchar_t would convert to an
// integer and const char16_t* to const void*, and a number or an address would be logged.
static_assert(!Streamable<wchar_t>);
static_assert(!Streamable<const char16_t*>);
static_assert(Streamable<ScopedSmall>);

TEST(LogStreamTest, IntegersAreWrittenAsTheStandardStreamWritesThem) {
  ExpectTextOfTheStandardStream(0, ' ', -1, ' ', 42, ' ',
                                std::numeric_limits<int>::min(), ' ',
                                std::numeric_limits<int>::max());
  ExpectTextOfTheStandardStream(
      short{-300}, ' ', static_cast<unsigned short>(65535), ' ', -5L, ' ',
      4000000000UL, ' ', std::numeric_limits<long long>::min(), ' ',
      std::numeric_limits<unsigned long long>::max());
  // int8_t and uint8_t are character types, so these go out as characters: A and not 65.
  ExpectTextOfTheStandardStream(int8_t{-3}, uint8_t{'A'}, 'x');
}

TEST(LogStreamTest, BaseAndCaseManipulatorsAreFollowed) {
  ExpectTextOfTheStandardStream(std::hex, 255, ' ', -1, ' ', short{-1}, ' ',
                                -1L, ' ', -1LL, ' ', 0, ' ', 0xdeadbeefU);
  // The line reads ABCDEF 0X1F 0 0x1f 1f; zero gets no prefix even under showbase.
  ExpectTextOfTheStandardStream(std::hex, std::uppercase, 0xabcdef, ' ',
                                std::showbase, 0x1f, ' ', 0, std::nouppercase,
                                ' ', 0x1f, std::noshowbase, ' ', 0x1f);
  ExpectTextOfTheStandardStream(std::oct, 8, ' ', std::showbase, 8, ' ', 0, ' ',
                                -1, std::dec, ' ', -1, ' ', 10);
  // The hexadecimal HRESULT of a failed call.
  ExpectTextOfTheStandardStream("hr: ", std::hex, static_cast<long>(0x80070005),
                                ", id ", std::dec, 12);
}

TEST(LogStreamTest, BoolsAreDigitsUnlessBoolAlpha) {
  // This comes out as "10 true false 1".
  ExpectTextOfTheStandardStream(true, false, ' ', std::boolalpha, true, ' ',
                                false, std::noboolalpha, ' ', true);
}

TEST(LogStreamTest, FloatingValuesHaveSixSignificantDigits) {
  // 123456.0 fits in six digits and stays 123456, while 1234567.0 turns into 1.23457e+06.
  ExpectTextOfTheStandardStream(0.0, ' ', -0.0, ' ', 0.1, ' ', 1.5, ' ',
                                123456.0, ' ', 1234567.0, ' ', 1e21, ' ',
                                1.5e-7, ' ', 2.0 / 3.0, ' ', -1234.5678);
  ExpectTextOfTheStandardStream(0.25f, ' ', 3.14159265f, ' ',
                                std::numeric_limits<double>::infinity(), ' ',
                                -std::numeric_limits<double>::infinity(), ' ',
                                std::numeric_limits<double>::max(), ' ',
                                std::numeric_limits<double>::denorm_min());
  ExpectTextOfTheStandardStream(std::uppercase, 1e21, ' ', 1.5e-7);
  // The base manipulators leave floating values alone.
  ExpectTextOfTheStandardStream(std::hex, 12.5, ' ', 1e100);
}

TEST(LogStreamTest, PointersAreHexadecimalWhateverTheState) {
  int value = 0;
  const void* pointer = &value;
  const void* null_pointer = nullptr;
  ExpectTextOfTheStandardStream(pointer, ' ', null_pointer, ' ', &value);
  // The 9 after the pointer must still print in octal, as 11, which shows that writing a pointer
  // puts the base back.
  ExpectTextOfTheStandardStream(std::uppercase, std::oct, pointer, ' ', 9);
  ExpectTextOfTheStandardStream(nullptr);
  const auto owned = std::make_unique<int>(1);
  const auto shared = std::make_shared<int>(2);
  const std::unique_ptr<int> empty;
  ExpectTextOfTheStandardStream(owned, ' ', shared, ' ', empty);
}

TEST(LogStreamTest, TextIsWrittenAsItIs) {
  const std::string text = "a string";
  const std::string_view view = "a view";
  const char* pointer = "a pointer";
  ExpectTextOfTheStandardStream("a literal ", text, ' ', view, ' ', pointer,
                                std::hex, " after hex");
}

TEST(LogStreamTest, NullTextWritesNothingAndTheLineGoesOn) {
  LogStream log;
  const char* null_text = nullptr;
  const wchar_t* null_wide = nullptr;
  log << "before " << null_text << null_wide << "after";
  EXPECT_EQ(log.text(), "before after");
}

TEST(LogStreamTest, WideTextIsUtf8) {
  LogStream log;
  const std::wstring wide = L"caf\u00e9";
  // The three non-ASCII characters need two, three and four bytes in UTF-8; the last is a
  // surrogate pair where wchar_t has 16 bits.
  log << wide << ' ' << std::wstring_view(L"\u20ac") << ' ' << L"\U0001F600";
  EXPECT_EQ(log.text(), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST(LogStreamTest, EnumerationsAreTheirNumbers) {
  // The standard stream writes unscoped ones through their promotion.
  ExpectTextOfTheStandardStream(kRed, ' ', kGreen, std::hex, ' ', kGreen);
  LogStream log;
  log << ScopedSmall::kSeven << ' ' << ScopedSmall::kBig << ' '
      << ScopedSigned::kLow;
  EXPECT_EQ(log.text(), "7 200 -5000000000");
}

TEST(LogStreamTest, WriteAppendsAndTakeTextEmpties) {
  LogStream log;
  log << std::hex << 16;
  log.Write(" raw");
  EXPECT_EQ(log.TakeText(), "10 raw");
  EXPECT_EQ(log.text(), "");
  // The hex set before TakeText still holds, so 16 is written as 10, while ToLogText has a stream
  // of its own and writes 255 in decimal.
  log << 16;
  EXPECT_EQ(ToLogText(255), "255");
  EXPECT_EQ(log.text(), "10");
}

#if DCHECK_IS_ON()
TEST(LogStreamDeathTest, AManipulatorItDoesNotFollowFailsACheck) {
  LogStream log;
  // std::fixed has the Manipulator type, so it compiles and is refused only at run time.
  EXPECT_DEATH(log << std::fixed,
               "Check failed: false. A manipulator this log stream does not "
               "follow");
}
#endif

}  // namespace
}  // namespace logging
