/*
 * Checks the output buffers first (growth, shrinking, inserting), then the escaping and decoding
 * built on them, and last the removal of tabs and newlines. The inline buffers are mostly kept
 * small, so many cases also cross from inline to heap storage while writing. Expected texts are
 * spelled out, except for long queries, whose block path is compared with the same text escaped
 * piece by piece.
 */
#include "url/canonical_output.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace url {
namespace {

std::string EscapedText(std::string_view text, uint8_t flag) {
  InlineCanonicalOutput<char, 8> output;
  AppendEscapedText(text, flag, &output);
  // Copied into a string because the view points into `output`, which ends with this function.
  return std::string(output.view());
}

TEST(CanonicalOutputTest, StringOutputGrowsFromEmptyToThirtyTwo) {
  std::string str;
  StringCanonicalOutput output(&str);
  EXPECT_EQ(output.capacity(), 0);
  output.Append('x');
  // Growth starts from 16 but doubles before it first compares, so even one unit gives 32.
  EXPECT_EQ(output.capacity(), 32);
  EXPECT_EQ(str.size(), 32u);
  output.Complete();
  EXPECT_EQ(str, "x");
}

TEST(CanonicalOutputTest, StringOutputStartsWithTheStringsSize) {
  std::string str(5, '?');
  StringCanonicalOutput output(&str);
  EXPECT_EQ(output.capacity(), 5);
  output.Append("abcdef", 6);
  // One growth: 5 doubles to 10, enough for six units.
  EXPECT_EQ(output.capacity(), 10);
  output.Complete();
  EXPECT_EQ(str, "abcdef");
}

TEST(CanonicalOutputTest, InlineOutputMovesToTheHeapWhenFull) {
  InlineCanonicalOutput<char, 4> output;
  output.Append("abcd", 4);
  EXPECT_EQ(output.capacity(), 4);
  output.Append('e');
  EXPECT_EQ(output.capacity(), 8);
  output.Append(std::string_view("fghijklmnopq"));
  // 5 + 12 = 17 units are needed: 8 doubles to 16, which is one short, and then to 32.
  EXPECT_EQ(output.capacity(), 32);
  EXPECT_EQ(output.view(), "abcdefghijklmnopq");
}

TEST(CanonicalOutputTest, FullKilobyteBufferDoublesOnce) {
  InlineCanonicalOutput<char16_t, 1024> output;
  for (int i = 0; i < 1025; ++i)
    output.Append(u'a');
  EXPECT_EQ(output.capacity(), 2048);
  EXPECT_EQ(output.length(), 1025);
}

TEST(CanonicalOutputTest, SetLengthTakesBackAndInsertShiftsTheTail) {
  InlineCanonicalOutput<char, 16> output;
  output.Append(std::string_view("foo://a"));
  output.SetLength(5);
  EXPECT_EQ(output.view(), "foo:/");
  output.Append(std::string_view("/x"));
  output.Insert(4, "/.");
  EXPECT_EQ(output.view(), "foo:/.//x");
}

TEST(CanonicalOutputTest, ResizeKeepsWhatFits) {
  InlineCanonicalOutput<char, 4> output;
  output.Append(std::string_view("abc"));
  output.Resize(2);
  EXPECT_EQ(output.view(), "ab");
}

TEST(CanonicalOutputTest, EscapesBytesWithUpperCaseHex) {
  InlineCanonicalOutput<char, 8> narrow;
  AppendEscapedByte(0xAB, &narrow);
  AppendEscapedByte(0x0F, &narrow);
  EXPECT_EQ(narrow.view(), "%AB%0F");
  InlineCanonicalOutput<char16_t, 8> wide;
  AppendEscapedByte(' ', &wide);
  EXPECT_EQ(wide.view(), u"%20");
}

TEST(CanonicalOutputTest, EscapesCodePointsAsUtf8) {
  InlineCanonicalOutput<char, 8> output;
  // Printable ASCII is escaped as well; choosing what to copy plainly is left to the callers. The
  // next three take two, three and four bytes.
  AppendEscapedCodePoint('a', &output);
  AppendEscapedCodePoint(0xE9, &output);
  AppendEscapedCodePoint(0x20AC, &output);
  AppendEscapedCodePoint(0x1F600, &output);
  EXPECT_EQ(output.view(), "%61%C3%A9%E2%82%AC%F0%9F%98%80");
}

TEST(CanonicalOutputTest, EscapesTextByCharacterClass) {
  EXPECT_EQ(EscapedText("a b", kCharQuery), "a%20b");
  EXPECT_EQ(EscapedText("a'b", kCharQuery), "a%27b");
  EXPECT_EQ(EscapedText("a?b/c@d", kCharQuery), "a?b/c@d");
  EXPECT_EQ(EscapedText("\"#<>\x7F", kCharQuery), "%22%23%3C%3E%7F");
  EXPECT_EQ(EscapedText("user@x", kCharUserInfo), "user%40x");
  EXPECT_EQ(EscapedText("a:b/c", kCharUserInfo), "a%3Ab%2Fc");
  EXPECT_EQ(EscapedText("\xC3\xA9", kCharUserInfo), "%C3%A9");
}

TEST(CanonicalOutputTest, EscapesMalformedUtf8AsReplacementCharacter) {
  // 0xFF can never begin a sequence; in the next case the text ends after a lead byte.
  EXPECT_EQ(EscapedText("\xFF", kCharQuery), "%EF%BF%BD");
  EXPECT_EQ(EscapedText("a\xC3", kCharQuery), "a%EF%BF%BD");
  // An encoded surrogate is three ill-formed bytes.
  EXPECT_EQ(EscapedText("\xED\xA0\x80", kCharQuery),
            "%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

TEST(CanonicalOutputTest, LongQueriesGiveTheSameResultAsShortOnes) {
  // The block fast path must never change what is written.
  const std::string plain(64, 'a');
  const std::string tail = "b'c<d e\xC3\xA9";
  // Steps of 7 put the tail at ten different offsets within a 16-byte block. Every text has at
  // least 73 bytes, above the 50 that the block path requires.
  for (size_t split = 0; split <= plain.size(); split += 7) {
    const std::string text = plain.substr(0, split) + tail + plain;
    std::string expected;
    for (size_t i = 0; i < text.size();) {
      // A piece of one byte is far below 50, so the expected text comes from the bytewise path
      // alone.
      const std::string piece = EscapedText(text.substr(i, 1), kCharQuery);
      // One byte of a two-byte character would count as malformed, so its escape is written out
      // and both bytes are skipped.
      if (static_cast<unsigned char>(text[i]) >= 0x80) {
        expected += "%C3%A9";
        i += 2;
        continue;
      }
      expected += piece;
      ++i;
    }
    EXPECT_EQ(EscapedText(text, kCharQuery), expected) << split;
  }
}

TEST(CanonicalOutputTest, EscapesNonPrintableText) {
  InlineCanonicalOutput<char, 8> output;
  AppendEscapedNonPrintable(std::string_view("a b\x01\x7F~\xC3\xA9\xFF"),
                            &output);
  EXPECT_EQ(output.view(), "a%20b%01%7F~%C3%A9%EF%BF%BD");

  InlineCanonicalOutput<char, 8> wide_source;
  // The first two surrogates form a pair; the third stands alone and becomes U+FFFD.
  AppendEscapedNonPrintable(std::u16string_view(u"x\u00E9 \xD83D\xDE00\xDC00y"),
                            &wide_source);
  EXPECT_EQ(wide_source.view(), "x%C3%A9%20%F0%9F%98%80%EF%BF%BDy");
}

TEST(CanonicalOutputTest, ConvertsUtf8ToUtf16) {
  InlineCanonicalOutput<char16_t, 4> output;
  EXPECT_TRUE(ConvertUtf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80", &output));
  EXPECT_EQ(output.view(), u"a\u00E9\xD83D\xDE00");

  InlineCanonicalOutput<char16_t, 4> bad;
  // The broken lead byte must not swallow the 'A' after it, and the cut-off sequence at the end
  // gives one U+FFFD for its two bytes. The literal is split so that 'A' is not read as another
  // hex digit of the escape.
  EXPECT_FALSE(
      ConvertUtf8ToUtf16("\xC3"
                         "A\xE2\x82",
                         &bad));
  EXPECT_EQ(bad.view(),
            u"\uFFFD"
            u"A\uFFFD");
}

TEST(CanonicalOutputTest, ReadsCodePointsAndStopsOnTheLastUnit) {
  int32_t position = 1;
  int32_t code_point = 0;
  EXPECT_TRUE(
      ReadCodePoint(std::string_view("a\xE2\x82\xAC"), &position, &code_point));
  EXPECT_EQ(code_point, 0x20AC);
  // The last of the three bytes at 1 to 3, not the position after them.
  EXPECT_EQ(position, 3);

  position = 0;
  EXPECT_FALSE(
      ReadCodePoint(std::string_view("\xE2\x82"), &position, &code_point));
  // A failed read moves on too, here over both bytes of the cut-off sequence.
  EXPECT_EQ(position, 1);

  position = 0;
  EXPECT_TRUE(ReadCodePoint(std::u16string_view(u"\xD83D\xDE00"), &position,
                            &code_point));
  EXPECT_EQ(code_point, 0x1F600);
  EXPECT_EQ(position, 1);
}

TEST(CanonicalOutputTest, HasTheCharacterClassesOfUrlComponents) {
  EXPECT_TRUE(IsCharOfClass('x', kCharIPv4));
  EXPECT_TRUE(IsCharOfClass('X', kCharIPv4));
  EXPECT_FALSE(IsCharOfClass('g', kCharIPv4));
  EXPECT_TRUE(IsCharOfClass('f', kCharHex));
  EXPECT_FALSE(IsCharOfClass('x', kCharHex));
  EXPECT_TRUE(IsCharOfClass('7', kCharOct));
  EXPECT_FALSE(IsCharOfClass('8', kCharOct));
  EXPECT_TRUE(IsCharOfClass('9', kCharDec));
  // Units from 0x80 up are refused before the table is consulted.
  EXPECT_FALSE(IsCharOfClass(0xE9, kCharQuery));
  // The digit's value divided by 32 picks the offset: '7' is 0x37 - 0x30 = 7, 'B' is 0x42 - 0x37 =
  // 11, 'f' is 0x66 - 0x57 = 15.
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('B'), 11);
  EXPECT_EQ(HexDigitValue('f'), 15);
}

TEST(RemoveTabsAndNewlinesTest, ReturnsTheTextItselfWhenNothingIsRemoved) {
  InlineCanonicalOutput<char, 16> scratch;
  bool dangling = false;
  const std::string_view text = "http://a/<b";
  const std::string_view result =
      RemoveTabsAndNewlines(text, &scratch, &dangling);
  // Equal pointers prove that nothing was copied; the '<' in the text therefore leaves the flag
  // alone.
  EXPECT_EQ(result.data(), text.data());
  EXPECT_FALSE(dangling);
  EXPECT_EQ(scratch.length(), 0);
}

TEST(RemoveTabsAndNewlinesTest, RemovesTabsAndNewlinesAnywhere) {
  InlineCanonicalOutput<char, 16> scratch;
  EXPECT_EQ(RemoveTabsAndNewlines("\tjava\nscript:x", &scratch, nullptr),
            "javascript:x");
  InlineCanonicalOutput<char, 16> long_scratch;
  // 63 bytes, so the search takes the branch for texts of 50 or more, and the copy outgrows the 16
  // inline units.
  const std::string long_text = std::string(60, 'a') + "\r\n" + "b";
  EXPECT_EQ(RemoveTabsAndNewlines(long_text, &long_scratch, nullptr),
            std::string(60, 'a') + "b");
}

TEST(RemoveTabsAndNewlinesTest, KeepsInnerTabsOfDataUrls) {
  InlineCanonicalOutput<char, 16> scratch;
  EXPECT_EQ(RemoveTabsAndNewlines("\n\tdata:a\tb", &scratch, nullptr),
            "data:a\tb");
  // `scratch` can be used twice here because "data:" texts are returned without writing to it.
  EXPECT_EQ(RemoveTabsAndNewlines("\nDATA:a\tb", &scratch, nullptr),
            "DATA:a\tb");
  InlineCanonicalOutput<char, 16> spaced;
  // A space is not removable, so the text does not begin with "data:" and loses its inner tab.
  EXPECT_EQ(RemoveTabsAndNewlines(" data:a\tb", &spaced, nullptr), " data:ab");
  // "data:" alone is not more than five bytes.
  InlineCanonicalOutput<char, 16> short_data;
  // With five bytes left the "data:" test fails and the text is copied, which gives the same
  // result.
  EXPECT_EQ(RemoveTabsAndNewlines("\tdata:", &short_data, nullptr), "data:");
}

TEST(RemoveTabsAndNewlinesTest, FlagsDanglingMarkupOnlyWhenCopying) {
  InlineCanonicalOutput<char, 16> scratch;
  bool dangling = false;
  // The newline forces a copy, and the '<' is noticed while copying.
  EXPECT_EQ(RemoveTabsAndNewlines("http://a/<\nb", &scratch, &dangling),
            "http://a/<b");
  EXPECT_TRUE(dangling);
}

}  // namespace
}  // namespace url
