/*
 * Checks the UTF-8 and 16-bit conversions against tables of inputs, expected output and expected
 * validity, then the ASCII and UTF-8 tests, the single code point functions, the stream writers
 * and null input. Each table row runs through both the pointer form and the view form, for wide
 * and UTF-16 strings alike, so the overloads are held to the same result. Expected wide text is
 * copied unit by unit from the UTF-16 text, which relies on the 16-bit wchar_t of Windows.
 */
#include "base/strings/utf_string_conversions.h"

#include <sstream>
#include <string>

#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// One row: the input bytes, the 16-bit text they must become with replacements included, and the
// flag the pointer forms must return. The strings are built from plain literals, so a row's text
// would end at an embedded NUL.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
  bool valid;
};

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, ReplacesEachMaximalIllFormedSubpart) {
  const Utf8Case& c = GetParam();

  // The old content must vanish. An implementation that appended would leave "old" in front, which
  // even the empty row would catch.
  std::wstring wide = L"old";
  EXPECT_EQ(c.valid, ConvertUTF8ToWide(c.utf8.data(), c.utf8.size(), &wide));
  EXPECT_EQ(std::wstring(c.utf16.begin(), c.utf16.end()), wide);

  std::u16string utf16 = u"old";
  EXPECT_EQ(c.valid, ConvertUTF8ToUTF16(c.utf8.data(), c.utf8.size(), &utf16));
  EXPECT_EQ(c.utf16, utf16);

  EXPECT_EQ(c.utf16, ConvertUTF8ToUTF16(c.utf8));
  EXPECT_EQ(wide, ConvertUTF8ToWide(c.utf8));
  // The validity test must agree with the converter's flag. The variant that allows non-characters
  // is needed because U+FFFE converts with a true flag.
  EXPECT_EQ(c.valid, IsStringUtf8AllowingNoncharacters(c.utf8));
}

// The number of U+FFFD shows where decoding restarts. E2 82 is the start of a possible three-byte
// sequence, so both bytes share one replacement. In ED A0 80 the A0 may not follow ED, so ED, A0
// and 80 are replaced one by one, giving three.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Utf8ToUtf16Test,
    testing::Values(
        Utf8Case{"Empty", "", u"", true},
        Utf8Case{"Ascii", "plain text", u"plain text", true},
        Utf8Case{"TwoByte", "\xC3\xA9", u"\u00E9", true},
        Utf8Case{"ThreeByte", "\xE2\x82\xAC", u"\u20AC", true},
        Utf8Case{"FourByteBecomesPair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00",
                 true},
        Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
        Utf8Case{"NoncharacterIsConverted", "\xEF\xBF\xBE", u"\uFFFE", true},
        Utf8Case{"LoneLeadByte", "\xC3", u"\uFFFD", false},
        Utf8Case{"LeadThenAscii", "\xC3\x41",
                 u"\uFFFD"
                 u"A",
                 false},
        Utf8Case{"TruncatedThreeByte", "\xE2\x82", u"\uFFFD", false},
        Utf8Case{"TruncatedFourByteMidText", "a\xF0\x9F\x98z", u"a\uFFFDz",
                 false},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD",
                 false},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80",
                 u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        Utf8Case{"OverlongTwoByte", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD",
                 false},
        Utf8Case{"LoneContinuation", "\x80", u"\uFFFD", false},
        Utf8Case{"InvalidLeadF5", "\xF5\x80", u"\uFFFD\uFFFD", false},
        Utf8Case{"ByteFF", "x\xFFy", u"x\uFFFDy", false},
        Utf8Case{"ValidAfterInvalid", "\xE2\x28\xA1", u"\uFFFD(\uFFFD", false}),
    [](const testing::TestParamInfo<Utf8Case>& info) {
      // The row name becomes part of the test name, so it must be unique in the table and use only
      // letters and digits.
      return std::string(info.param.name);
    });

// The opposite direction: here `valid` is false when the 16-bit text has a lone surrogate, and
// each one is expected as the bytes EF BF BD.
struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
  bool valid;
};

class Utf16ToUtf8Test : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Test, ReplacesEachLoneSurrogate) {
  const Utf16Case& c = GetParam();
  std::string utf8 = "old";
  EXPECT_EQ(c.valid, ConvertUTF16ToUTF8(c.utf16.data(), c.utf16.size(), &utf8));
  EXPECT_EQ(c.utf8, utf8);
  EXPECT_EQ(c.utf8, ConvertUTF16ToUTF8(c.utf16));

  const std::wstring wide(c.utf16.begin(), c.utf16.end());
  // Reset so that the wchar_t overload is also seen to replace its output, not to extend the
  // earlier result.
  utf8 = "old";
  EXPECT_EQ(c.valid, ConvertUTF16ToUTF8(wide.data(), wide.size(), &utf8));
  EXPECT_EQ(c.utf8, utf8);
  EXPECT_EQ(c.utf8, ConvertWideToUTF8(wide));
}

// The literal in HighThenLetter is split because a hex escape takes every hex digit that follows,
// so the A would be read as part of it. In ReversedPair the low surrogate comes first, so neither
// unit pairs and two replacements result.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Utf16ToUtf8Test,
    testing::Values(
        Utf16Case{"Empty", u"", "", true},
        Utf16Case{"Ascii", u"abc", "abc", true},
        Utf16Case{"OneTwoThreeBytes", u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC",
                  true},
        Utf16Case{"Pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
        Utf16Case{"LoneHigh", u"\xD800", "\xEF\xBF\xBD", false},
        Utf16Case{"ReversedPair", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD",
                  false},
        Utf16Case{"HighThenLetter",
                  u"\xD800"
                  u"A",
                  "\xEF\xBF\xBD"
                  "A",
                  false},
        Utf16Case{"LowAlone", u"x\xDFFFy", "x\xEF\xBF\xBDy", false}),
    [](const testing::TestParamInfo<Utf16Case>& info) {
      return std::string(info.param.name);
    });

TEST(UtfStringConversionsTest, SupplementaryCharacterRoundTrips) {
  const std::string utf8 = "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8, ConvertWideToUTF8(ConvertUTF8ToWide(utf8)));
  EXPECT_EQ(utf8, ConvertUTF16ToUTF8(ConvertUTF8ToUTF16(utf8)));
}

TEST(UtfStringConversionsTest, LongMixedTextConvertsBothWays) {
  // Longer than one 128-byte block so the word-wise ASCII test is passed.
  std::string utf8(300, 'a');
  utf8 += "\xE2\x82\xAC";
  utf8 += std::string(200, 'b');
  const std::u16string utf16 = ConvertUTF8ToUTF16(utf8);
  // 300 + 1 + 200 units: the three-byte character shrinks to a single unit, at index 300.
  ASSERT_EQ(501u, utf16.size());
  EXPECT_EQ(u'\u20AC', utf16[300]);
  EXPECT_EQ(utf8, ConvertUTF16ToUTF8(utf16));
}

TEST(UtfStringConversionsTest, IsStringAsciiFindsHighBitAnywhere) {
  EXPECT_TRUE(IsStringAscii(std::string_view()));
  EXPECT_TRUE(IsStringAscii(std::u16string_view()));
  // A non-ASCII byte at every position of a buffer that covers the unaligned
  // head, full blocks, whole words and the tail.
  const std::string base(300, 'x');
  EXPECT_TRUE(IsStringAscii(base));
  // The offset moves the start of the view through eight successive addresses. Starting `pos` at
  // `offset` keeps the changed byte inside the view, and the step of 7 lets it fall on every
  // position within an 8-byte word.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t pos = offset; pos < base.size(); pos += 7) {
      std::string text = base;
      text[pos] = '\x80';
      EXPECT_FALSE(IsStringAscii(std::string_view(text).substr(offset)))
          << "offset " << offset << " pos " << pos;
    }
  }
  const std::u16string wide_base(200, u'x');
  EXPECT_TRUE(IsStringAscii(wide_base));
  for (size_t pos = 0; pos < wide_base.size(); pos += 5) {
    std::u16string text = wide_base;
    // A test that looked only at the low byte would see zero here and accept the unit.
    text[pos] = u'\u0100';  // Only the high byte is set.
    EXPECT_FALSE(IsStringAscii(text)) << pos;
    text[pos] = u'\u0080';
    EXPECT_FALSE(IsStringAscii(std::wstring(text.begin(), text.end()))) << pos;
  }
}

TEST(UtfStringConversionsTest, IsStringUtf8RejectsNoncharacters) {
  EXPECT_TRUE(IsStringUtf8(""));
  EXPECT_TRUE(IsStringUtf8("h\xC3\xA9llo"));
  EXPECT_FALSE(IsStringUtf8("\xEF\xBF\xBE"));  // U+FFFE
  EXPECT_TRUE(IsStringUtf8AllowingNoncharacters("\xEF\xBF\xBE"));
  EXPECT_FALSE(IsStringUtf8("\xEF\xB7\x90"));      // U+FDD0
  // Well-formed, yet rejected because its low 16 bits are FFFF.
  EXPECT_FALSE(IsStringUtf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_FALSE(IsStringUtf8("\xC3"));
  EXPECT_FALSE(IsStringUtf8AllowingNoncharacters("\xED\xA0\x80"));
}

TEST(UtfStringConversionsTest, ReadUtf8CodePointLeavesIndexOnLastByte) {
  // Byte layout: A at 0, a complete three-byte character at 1 to 3, a truncated one at 4 and 5.
  // The size is 6.
  const std::string text = "A\xE2\x82\xAC\xE2\x82";
  size_t index = 0;
  int32_t code_point = 0;
  EXPECT_TRUE(ReadUtf8CodePoint(text, &index, &code_point));
  EXPECT_EQ(0x41, code_point);
  EXPECT_EQ(0u, index);

  index = 1;
  EXPECT_TRUE(ReadUtf8CodePoint(text, &index, &code_point));
  EXPECT_EQ(0x20AC, code_point);
  EXPECT_EQ(3u, index);

  index = 4;
  EXPECT_FALSE(ReadUtf8CodePoint(text, &index, &code_point));
  EXPECT_EQ(-1, code_point);
  EXPECT_EQ(5u, index);  // Both bytes of the truncated sequence consumed.

  index = 6;
  // A marker that differs from -1, so an untouched value can be told from a reported decoding
  // error.
  code_point = 7;
  EXPECT_FALSE(ReadUtf8CodePoint(text, &index, &code_point));
  EXPECT_EQ(6u, index);
  EXPECT_EQ(7, code_point);
}

TEST(UtfStringConversionsTest, ReadUtf16CodePointAcceptsOnlyPairs) {
  size_t index = 0;
  int32_t code_point = 0;
  EXPECT_TRUE(
      ReadUtf16CodePoint(std::u16string_view(u"A"), &index, &code_point));
  EXPECT_EQ(0x41, code_point);
  EXPECT_EQ(0u, index);

  EXPECT_TRUE(ReadUtf16CodePoint(std::u16string_view(u"\xD83D\xDE00"), &index,
                                 &code_point));
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, from the low ten bits of each surrogate.
  EXPECT_EQ(0x1F600, code_point);
  EXPECT_EQ(1u, index);

  for (std::u16string_view bad :
       {std::u16string_view(u"\xDE00"), std::u16string_view(u"\xD83D"),
        std::u16string_view(u"\xD83D"
                            u"A")}) {
    index = 0;
    code_point = 7;
    EXPECT_FALSE(ReadUtf16CodePoint(bad, &index, &code_point));
    EXPECT_EQ(0u, index);
    EXPECT_EQ(7, code_point);
  }

  // Equal to the length, so this is the end of input, tried through the wide overload.
  index = 1;
  EXPECT_FALSE(
      ReadUtf16CodePoint(std::wstring_view(L"A"), &index, &code_point));
}

TEST(UtfStringConversionsTest, WriteUtf8CodePointUsesOneToFourBytes) {
  std::string out;
  // The largest code points of one, two and three bytes, then the smallest of four.
  EXPECT_EQ(1u, WriteUtf8CodePoint(0x7F, &out));
  EXPECT_EQ(2u, WriteUtf8CodePoint(0x7FF, &out));
  EXPECT_EQ(3u, WriteUtf8CodePoint(0xFFFF, &out));
  EXPECT_EQ(4u, WriteUtf8CodePoint(0x10000, &out));
  // All four results follow one another, 10 bytes in total, which shows that each call appends.
  EXPECT_EQ("\x7F\xDF\xBF\xEF\xBF\xBF\xF0\x90\x80\x80", out);
}

TEST(UtfStringConversionsTest, AsciiWidensAndNarrowsUnitByUnit) {
  EXPECT_EQ(L"abc", WidenAscii("abc"));
  EXPECT_EQ("abc", NarrowAscii(std::wstring_view(L"abc")));
  EXPECT_EQ("abc", NarrowAscii(std::u16string_view(u"abc")));
}

TEST(UtfStringConversionsTest, StreamsGetUtf8) {
  std::ostringstream out;
  // The typed pointer selects the C string overload, the one that must handle null; building a
  // string view from a null pointer would be undefined.
  const wchar_t* null_text = nullptr;
  WideStringToStream(out, null_text);
  EXPECT_EQ("", out.str());
  WideStringToStream(out, L"\u00E9");
  WideStringToStream(out, std::wstring(L"x"));
  WideStringToStream(out, std::wstring_view(L"y"));
  Utf16StringToStream(out, u"\u20AC");
  EXPECT_EQ("\xC3\xA9xy\xE2\x82\xAC", out.str());
}

TEST(UtfStringConversionsDeathTest, NullPointerWithLengthCrashes) {
  std::wstring wide;
  EXPECT_CHECK_DEATH(ConvertUTF8ToWide(nullptr, 3, &wide));
  std::string narrow;
  // Null is accepted when the length is zero: it counts as empty, well-formed input.
  EXPECT_TRUE(ConvertUTF8ToWide(nullptr, 0, &wide));
  // The cast picks the char16_t overload; a bare nullptr would fit the wchar_t one equally well.
  EXPECT_CHECK_DEATH(
      ConvertUTF16ToUTF8(static_cast<const char16_t*>(nullptr), 1, &narrow));
}

}  // namespace
}  // namespace base
