/*
 * Checks the wide-string helpers against literal inputs with known results, including empty
 * strings, characters outside ASCII and text that is both source and destination. The tests share
 * no state.
 */
#include "base/win/wide_string_util.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(WideStringUtilTest, ConvertsThroughCodePages) {
  EXPECT_EQ(WideToUtf8(L""), "");
  EXPECT_EQ(WideToUtf8(L"\u00e4"), "\xC3\xA4");
  EXPECT_EQ(Utf8ToWide("\xC3\xA4x"), L"\u00e4x");
  EXPECT_EQ(Utf8ToWide(""), L"");
  // The same letter takes one byte in code page 1252 but two in UTF-8, so a mixed-up code page
  // would show here.
  EXPECT_EQ(WideToCodePage(L"\u00e4", 1252), "\xE4");
  EXPECT_EQ(CodePageToWide("\xE4", 1252), L"\u00e4");
  // The system converter decides what an unrepresentable unit becomes; the
  // call still gives text, not an error.
  EXPECT_FALSE(WideToCodePage(L"\u4e2d", 1252).empty());
}

TEST(WideStringUtilTest, AsciiTestCoversEveryAlignmentAndLength) {
  EXPECT_TRUE(IsStringASCIIWide(L""));
  std::wstring text(64, L'a');
  // A non-ASCII unit anywhere, at any start alignment, is seen.
  for (size_t start = 0; start < 4; ++start) {
    // Positions before `start` lie outside the view, so a unit changed there could not be seen;
    // `pos` therefore begins at `start`.
    for (size_t pos = start; pos < text.size(); ++pos) {
      std::wstring copy = text;
      copy[pos] = L'\u0080';
      std::wstring_view view(copy);
      view.remove_prefix(start);
      ASSERT_FALSE(IsStringASCIIWide(view)) << start << " " << pos;
    }
    std::wstring_view view(text);
    view.remove_prefix(start);
    EXPECT_TRUE(IsStringASCIIWide(view));
  }
  // The low byte of this unit is zero, so a test of low bytes alone would take it for ASCII.
  EXPECT_FALSE(IsStringASCIIWide(L"\u0100"));
}

TEST(WideStringUtilTest, TrimsTheGivenEnds) {
  EXPECT_EQ(TrimWhitespaceWide(L"  a b  ", kTrimLeadingWide), L"a b  ");
  EXPECT_EQ(TrimWhitespaceWide(L"  a b  ", kTrimTrailingWide), L"  a b");
  EXPECT_EQ(TrimWhitespaceWide(L"  a b  ", kTrimAllWide), L"a b");
  EXPECT_EQ(TrimWhitespaceWide(L"\u3000\u3000", kTrimAllWide), L"");
  EXPECT_EQ(TrimWhitespaceWide(L"\u2028x\u00a0\u205f", kTrimAllWide), L"x");
  // U+200B has zero width but does not count as white space, so it stays.
  EXPECT_EQ(TrimWhitespaceWide(L"\u200bx", kTrimAllWide), L"\u200bx");
}

TEST(WideStringUtilTest, PrefixTestFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(StartsWithWide(L"C:\\x", L"c:", true));
  EXPECT_FALSE(StartsWithWide(L"C:\\x", L"c:", false));
  EXPECT_TRUE(StartsWithWide(L"C:\\x", L"C:", false));
  EXPECT_FALSE(StartsWithWide(L"C:", L"C:\\", true));
  // Only the low 8 bits take part in the folded comparison.
  EXPECT_TRUE(StartsWithWide(L"\u0141", L"\u0041", true));
}

TEST(WideStringUtilTest, ReplacesAndRemovesCharacters) {
  std::wstring out;
  EXPECT_TRUE(ReplaceCharsWide(L"Software\\A\\B", L"\\", L"_", &out));
  EXPECT_EQ(out, L"Software_A_B");
  // With no characters to look for the result is false, yet `out` still receives the input.
  EXPECT_FALSE(ReplaceCharsWide(L"Software\\A", L"", L"_", &out));
  EXPECT_EQ(out, L"Software\\A");
  EXPECT_TRUE(RemoveCharsWide(L"a-b-c", L"-", &out));
  EXPECT_EQ(out, L"abc");
  out = L"x/y";
  // `out` is both source and destination, and the text grows from three units to four.
  EXPECT_TRUE(ReplaceCharsWide(out, L"/", L"\\\\", &out));
  EXPECT_EQ(out, L"x\\\\y");
}

}  // namespace
}  // namespace base::win
