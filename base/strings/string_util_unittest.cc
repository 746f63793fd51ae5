/*
 * Pins down the behaviour of the string helpers for char, char16_t and wchar_t text: trimming,
 * collapsing, case mapping, prefix and suffix tests, joining, replacing and bounded copying. There
 * is no fixture, so each test builds its own inputs. Within a test an output string or offset
 * vector is often used again, and its old content shows whether a call overwrites or extends it.
 * The death tests at the end pass arguments that break a precondition and expect a check to stop
 * the process. The last of them takes its buffers from a partition root, so that the allocator
 * knows where they end.
 */
#include "base/strings/string_util.h"

#include <string>
#include <vector>

#include "allocator/partition_root.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringUtilTest, TrimAsciiWhitespaceAtChosenEnds) {
  EXPECT_EQ("x", TrimAsciiWhitespace("\t x \n", kTrimAll));
  EXPECT_EQ("x \n", TrimAsciiWhitespace("\t x \n", kTrimLeading));
  EXPECT_EQ("\t x", TrimAsciiWhitespace("\t x \n", kTrimTrailing));
  EXPECT_EQ("\t x \n", TrimAsciiWhitespace("\t x \n", kTrimNone));
  // Text made only of whitespace is tried with each trimming mode, since a scan from either end
  // then runs through the whole input.
  EXPECT_EQ("", TrimAsciiWhitespace(" \t\v\f\r\n", kTrimAll));
  EXPECT_EQ("", TrimAsciiWhitespace(" \t\v\f\r\n", kTrimLeading));
  EXPECT_EQ("", TrimAsciiWhitespace(" \t\v\f\r\n", kTrimTrailing));
  EXPECT_EQ("", TrimAsciiWhitespace("", kTrimAll));
  // NUL and non-ASCII spaces are not ASCII whitespace.
  EXPECT_EQ(std::string_view("\0a\0", 3),
            TrimAsciiWhitespace(std::string_view(" \0a\0 ", 5), kTrimAll));
  EXPECT_EQ("\xC2\xA0", TrimAsciiWhitespace("\xC2\xA0", kTrimAll));
}

TEST(StringUtilTest, TrimAsciiWhitespaceReturnsViewIntoInput) {
  const std::string input = "  abc  ";
  std::string_view trimmed = TrimAsciiWhitespace(input, kTrimAll);
  // The result must point into the caller's storage, here past the two leading spaces. `input` is
  // a named string because a view of a temporary would dangle.
  EXPECT_EQ(input.data() + 2, trimmed.data());
}

TEST(StringUtilTest, WhitespaceSetsHaveTheirFixedMembers) {
  EXPECT_EQ(std::string_view("\t\v\f \n\r"), kWhitespaceASCII);
  const std::u16string_view unicode(kWhitespaceUTF16);
  // The count catches extra members, which the lookups below would not notice.
  ASSERT_EQ(25u, unicode.size());
  for (char16_t unit :
       {u'\u0085', u'\u00A0', u'\u1680', u'\u2000', u'\u200A', u'\u2028',
        u'\u2029', u'\u202F', u'\u205F', u'\u3000'}) {
    EXPECT_NE(std::u16string_view::npos, unicode.find(unit)) << int(unit);
  }
  // Neither the zero-width space nor the byte-order mark is whitespace.
  EXPECT_EQ(std::u16string_view::npos, unicode.find(u'\u200B'));
  EXPECT_EQ(std::u16string_view::npos, unicode.find(u'\uFEFF'));
  // The wide set must hold the same units in the same order as the UTF-16 set.
  EXPECT_EQ(std::wstring_view(kWhitespaceWide),
            std::wstring(unicode.begin(), unicode.end()));
}

TEST(StringUtilTest, TrimStringWithUnicodeWhitespace) {
  EXPECT_EQ(u"a b", TrimString(u"\u3000\u00A0 a b\u2029\u0085",
                               kWhitespaceUTF16, true, true));
  // The two flags choose the leading and the trailing end, in that order.
  EXPECT_EQ(u"a\u2000",
            TrimString(u"\u1680a\u2000", kWhitespaceUTF16, true, false));
  EXPECT_EQ(u"\u1680a",
            TrimString(u"\u1680a\u2000", kWhitespaceUTF16, false, true));
  EXPECT_EQ(u"", TrimString(u"\u202F\u205F", kWhitespaceUTF16, true, true));
  EXPECT_EQ(L"x", TrimString(L"--x-", L"-", true, true));
  // Whitespace outside the set stays.
  EXPECT_EQ(u"\u200Bx", TrimString(u"\u200Bx ", kWhitespaceUTF16, true, true));
}

TEST(StringUtilTest, CollapseWhitespace) {
  struct {
    const wchar_t* input;
    // When true, a whitespace run that contains a line break vanishes instead of becoming one
    // space: "a \r\n b" gives "ab" rather than "a b". Runs without a line break still shrink to
    // one space.
    bool trim_line_breaks;
    const wchar_t* expected;
  } cases[] = {
      {L"a \r\n b", true, L"ab"},
      {L"a \r\n b", false, L"a b"},
      {L" x  y ", false, L"x y"},
      {L"\u3000x\u2028\u00A0y\u0085", false, L"x y"},
      {L"", false, L""},
      {L" \t\n ", true, L""},
      {L"a\nb", true, L"ab"},
      {L"a\n", false, L"a"},
      {L"one  two\tthree", true, L"one two three"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, CollapseWhitespace(std::wstring_view(c.input),
                                             c.trim_line_breaks))
        << c.input;
  }
  EXPECT_EQ(u"x y",
            CollapseWhitespace(std::u16string_view(u" x \u2003 y "), false));
}

TEST(StringUtilTest, AsciiCaseMappingLeavesOtherBytes) {
  // "@" and "[" are the neighbours of "A" and "Z", just as "`" and "{" are those of "a" and "z"
  // below, so a range that is off by one would change them.
  EXPECT_EQ("abc\xC3\x80z@[", ToLowerAscii("AbC\xC3\x80Z@["));
  EXPECT_EQ("ABC\xC3\xA0Z`{", ToUpperAscii("abc\xC3\xA0z`{"));
  EXPECT_EQ(u"\u00C0bc", ToLowerAscii(std::u16string_view(u"\u00C0Bc")));
  EXPECT_EQ(L"\u0141x", ToLowerAscii(std::wstring_view(L"\u0141X")));
}

TEST(StringUtilTest, StartsWithAndEndsWith) {
  EXPECT_TRUE(StartsWith("Abc", "aB", CompareCase::kInsensitiveAscii));
  EXPECT_FALSE(StartsWith("Abc", "aB", CompareCase::kSensitive));
  EXPECT_TRUE(StartsWith("Abc", "Ab"));
  EXPECT_TRUE(StartsWith("Abc", ""));
  // An affix longer than the text is a plain mismatch, while an empty one matches.
  EXPECT_FALSE(StartsWith("Ab", "Abc"));
  EXPECT_TRUE(EndsWith("file.EXE", ".exe", CompareCase::kInsensitiveAscii));
  EXPECT_FALSE(EndsWith("file.EXE", ".exe"));
  EXPECT_TRUE(EndsWith("x", ""));
  EXPECT_FALSE(EndsWith("c", "abc"));
  // U+0141 is not folded, and its low byte is not compared alone.
  EXPECT_FALSE(StartsWith(std::u16string_view(u"\u0141bc"), u"A"));
  // The low byte of U+0141 is 0x41, which is "A", so a comparison cut down to bytes would wrongly
  // match here.
  EXPECT_FALSE(StartsWith(std::u16string_view(u"\u0141bc"), u"A",
                          CompareCase::kInsensitiveAscii));
  EXPECT_FALSE(StartsWith(std::u16string_view(u"\u0141bc"), u"a",
                          CompareCase::kInsensitiveAscii));
  EXPECT_TRUE(StartsWith(std::wstring_view(L"HKEY_Local"), L"hkey_",
                         CompareCase::kInsensitiveAscii));
  EXPECT_TRUE(EndsWith(std::u16string_view(u"aBC"), u"bc",
                       CompareCase::kInsensitiveAscii));
}

TEST(StringUtilTest, JoinAndConcat) {
  EXPECT_EQ("", JoinStrings(std::vector<std::string>(), ", "));
  EXPECT_EQ("one", JoinStrings({"one"}, ", "));
  // The empty piece keeps both of its separators.
  EXPECT_EQ("a, , b", JoinStrings({"a", "", "b"}, ", "));
  EXPECT_EQ(
      "ThreadPool.Foreground",
      JoinStrings(std::vector<std::string>{"ThreadPool", "Foreground"}, "."));
  EXPECT_EQ(L"a;b", JoinWideStrings({L"a", L"b"}, L";"));
  EXPECT_EQ(L"", JoinWideStrings({}, L";"));
  EXPECT_EQ("abc", ConcatStrings({"a", "b", "c"}));
  // An empty span takes the early return in DoJoin, ahead of the `pieces.size() - 1` that would
  // wrap.
  EXPECT_EQ("", ConcatStrings(std::span<const std::string_view>()));
  EXPECT_EQ(L"xy", ConcatStrings({std::wstring_view(L"x"), L"y"}));
}

TEST(StringUtilTest, AppendToStringAppendsInOrder) {
  std::string narrow = "start:";
  // The empty middle piece adds nothing and does not end the appending.
  const std::string_view pieces[] = {"a", "", "bc"};
  AppendToString(&narrow, pieces);
  EXPECT_EQ("start:abc", narrow);

  std::u16string utf16 = u"x";
  const std::u16string_view utf16_pieces[] = {u"y", u"z"};
  AppendToString(&utf16, utf16_pieces);
  EXPECT_EQ(u"xyz", utf16);

  std::wstring wide;
  const std::wstring_view wide_pieces[] = {L"1", L"2"};
  AppendToString(&wide, wide_pieces);
  EXPECT_EQ(L"12", wide);
}

TEST(StringUtilTest, ReplaceCharsNarrow) {
  // The old content would show up if a call left the output alone. ReplaceChars has to store the
  // input even when it returns false.
  std::string out = "junk";
  EXPECT_TRUE(ReplaceChars("a+b/c", "+", "-", &out));
  EXPECT_EQ("a-b/c", out);
  out = "junk";
  EXPECT_FALSE(ReplaceChars("abc", "+", "-", &out));
  EXPECT_EQ("abc", out);
  EXPECT_FALSE(ReplaceChars("a+b", "", "-", &out));
  EXPECT_EQ("a+b", out);
  // A replacement that contains a set character is not replaced again.
  EXPECT_TRUE(ReplaceChars("a+b+", "+", "++", &out));
  EXPECT_EQ("a++b++", out);
  // An empty replacement deletes the matches. It takes the counting path, because only a
  // replacement of exactly one unit is written in place.
  EXPECT_TRUE(ReplaceChars("+/x", "+/", "", &out));
  EXPECT_EQ("x", out);
}

TEST(StringUtilTest, ReplaceCharsInPlace) {
  std::string text = "a+b/c";
  // The input is the output itself. Each match gets the full "-_"; the two arguments are not
  // paired character by character.
  EXPECT_TRUE(ReplaceChars(text, "+/", "-_", &text));
  EXPECT_EQ("a-_b-_c", text);
  text = "a+b";
  EXPECT_TRUE(ReplaceChars(text, "+", "-", &text));
  EXPECT_EQ("a-b", text);
  // A view of part of the output is copied before the output changes.
  text = "xx+yy";
  // The view covers "x+y", so the outer "x" and "y" of the old text must be gone from the result.
  EXPECT_TRUE(
      ReplaceChars(std::string_view(text).substr(1, 3), "+", "-", &text));
  EXPECT_EQ("x-y", text);
}

TEST(StringUtilTest, ReplaceChars16Bit) {
  std::u16string out;
  EXPECT_TRUE(ReplaceChars(u"a b c", u" ", u"", &out));
  EXPECT_EQ(u"abc", out);
  std::wstring wide = L"C:/dir/file";
  EXPECT_TRUE(ReplaceChars(wide, L"/", L"\\", &wide));
  EXPECT_EQ(L"C:\\dir\\file", wide);
  // The input is unrelated to the output here, so the earlier path in `wide` is replaced
  // completely.
  EXPECT_TRUE(ReplaceChars(L"a.b", L".", L"<dot>", &wide));
  EXPECT_EQ(L"a<dot>b", wide);
}

TEST(StringUtilTest, ReplaceStringPlaceholders) {
  std::vector<size_t> offsets;
  // Offsets are ordered by placeholder number, not by place in the text: "$1" landed at 6 and "$2"
  // at 0.
  EXPECT_EQ(u"y and x",
            ReplaceStringPlaceholders(u"$2 and $1", {u"x", u"y"}, &offsets));
  EXPECT_EQ((std::vector<size_t>{6, 0}), offsets);

  EXPECT_EQ(u"cost: $5", ReplaceStringPlaceholders(u"cost: $$5", {}, nullptr));
  EXPECT_EQ(u"$", ReplaceStringPlaceholders(u"$$", {}, nullptr));
  EXPECT_EQ(u"$$", ReplaceStringPlaceholders(u"$$$", {}, nullptr));
  EXPECT_EQ(u"$1", ReplaceStringPlaceholders(u"$$1", {u"no"}, nullptr));

  // The 99 shows that offsets are appended to the vector. "$3" has no substitution and writes
  // nothing, yet its position 0 is reported.
  offsets = {99};
  EXPECT_EQ(u"", ReplaceStringPlaceholders(u"$3", {u"a", u"b"}, &offsets));
  EXPECT_EQ((std::vector<size_t>{99, 0}), offsets);

  EXPECT_EQ(u"a", ReplaceStringPlaceholders(u"a$", {}, nullptr));
  EXPECT_EQ(u"", ReplaceStringPlaceholders(u"$x", {}, nullptr));
  // "$0" is no placeholder, so both of its units are dropped.
  EXPECT_EQ(u"ab", ReplaceStringPlaceholders(u"a$0b", {u"zero"}, nullptr));

  // Equal indices keep the order they were met in.
  offsets.clear();
  // "$1" is written at 0 and 4 and "$2" at 2, which gives 0, 4, 2 once grouped by number.
  EXPECT_EQ(u"x-y-x",
            ReplaceStringPlaceholders(u"$1-$2-$1", {u"x", u"y"}, &offsets));
  EXPECT_EQ((std::vector<size_t>{0, 4, 2}), offsets);

  EXPECT_EQ(L"Installing App 2.0",
            ReplaceStringPlaceholders(L"Installing $1 $2", {L"App", L"2.0"},
                                      nullptr));
}

TEST(StringUtilTest, ResizeAndGetBufferLeavesRoomForTerminator) {
  std::wstring str;
  // The length passed in counts the terminator, so 5 leaves a string of four characters. The
  // `wcscpy` below fills those four and writes its terminator to `buffer[4]`.
  wchar_t* buffer = ResizeAndGetBuffer(&str, 5);
  EXPECT_EQ(str.data(), buffer);
  EXPECT_EQ(std::wstring(4, L'\0'), str);
  EXPECT_EQ(L'\0', buffer[4]);
  wcscpy(buffer, L"abcd");
  EXPECT_EQ(L"abcd", str);

  std::u16string longer = u"long text";
  ResizeAndGetBuffer(&longer, 3);
  EXPECT_EQ(u"lo", longer);

  // A length of 1 has room for the terminator alone.
  ResizeAndGetBuffer(&str, 1);
  EXPECT_TRUE(str.empty());
}

TEST(StringUtilTest, StrLCopyTruncatesAndReportsSourceLength) {
  char buffer[3] = {'x', 'x', 'x'};
  // The result is the length of the source, not of the copy. A value not below the buffer size,
  // here 5 against 3, tells the caller that the text was cut.
  EXPECT_EQ(5u, StrLCopy(buffer, "hello", sizeof(buffer)));
  EXPECT_STREQ("he", buffer);

  char sentinel = 'x';
  // With size 0 not even a terminator is written.
  EXPECT_EQ(5u, StrLCopy(&sentinel, "hello", 0));
  EXPECT_EQ('x', sentinel);

  char roomy[10];
  EXPECT_EQ(2u, StrLCopy(roomy, "hi", sizeof(roomy)));
  EXPECT_STREQ("hi", roomy);

  wchar_t wide[4];
  // The size counts units, not bytes: four hold three characters and the terminator.
  EXPECT_EQ(6u, WideStrLCopy(wide, L"abcdef", 4));
  EXPECT_STREQ(L"abc", wide);
}

TEST(StringUtilTest, EmptyStringIsOneSharedObject) {
  EXPECT_TRUE(EmptyString().empty());
  // Comparing addresses proves that both calls return the same object.
  EXPECT_EQ(&EmptyString(), &EmptyString());
}

TEST(StringUtilTest, CopyEqualCopiesSameLengthSpans) {
  char16_t dest[3] = {};
  const char16_t src[3] = {u'a', u'b', u'c'};
  StringView::CopyEqual(std::span<char16_t>(dest),
                        std::span<const char16_t>(src));
  EXPECT_EQ(u"abc", std::u16string_view(dest, 3));
}

TEST(StringUtilDeathTest, ProgrammingErrorsCrash) {
  char buffer[4];
  EXPECT_CHECK_DEATH(StrLCopy(buffer, nullptr, sizeof(buffer)));
  char16_t dest[2];
  const char16_t src[3] = {};
  // The spans hold 2 and 3 units, and CopyEqual demands equal lengths.
  EXPECT_CHECK_DEATH(StringView::CopyEqual(std::span<char16_t>(dest),
                                     std::span<const char16_t>(src)));
  std::wstring str;
  // Zero leaves no room for the terminator.
  EXPECT_CHECK_DEATH(ResizeAndGetBuffer(&str, 0));
}

TEST(StringUtilDeathTest, StrLCopyDestinationStaysInItsAllocation) {
  auto* root =
      new partition_alloc::PartitionRoot(partition_alloc::PartitionRootOptions());
  // 24 bytes give a 32-byte slot.
  auto* block = static_cast<char*>(root->Alloc(24));
  // The bound is the 32-byte slot rather than the 24 bytes asked for, so a size of 32 passes.
  EXPECT_EQ(5u, StrLCopy(block, "hello", 32));
  EXPECT_STREQ("hello", block);
  // Only 16 bytes remain behind `block + 16`. The stated size of 17 is what fails, although
  // "hello" would fit.
  EXPECT_CHECK_DEATH(StrLCopy(block + 16, "hello", 17));
  auto* wide = static_cast<wchar_t*>(root->Alloc(32));
  EXPECT_EQ(3u, WideStrLCopy(wide, L"abc", 16));
  // At two bytes a unit, 16 units fill the 32-byte slot exactly, and 17 go past it.
  EXPECT_CHECK_DEATH(WideStrLCopy(wide, L"abc", 17));
}

}  // namespace
}  // namespace base
