/*
 * Checks FilePath and NamesDevice as pure text functions. Tables of literals are turned into
 * FilePath objects, one operation is run on each row, and the resulting string or flag is compared
 * with the expected one. No file has to exist, so names such as C:\a may point at nothing. On a
 * mismatch the streamed message shows the input, since a table row by itself does not say which
 * case failed. The tables also pin down the corner cases that callers lean on: roots, doubled
 * separators, bare drives, dots and empty text.
 */
#include "base/files/file_path.h"

#include <cwchar>
#include <string>
#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Rows hold plain pointers, so a literal ends at its first NUL when it becomes a view. Inputs with
// an embedded NUL therefore need a test of their own with an explicit length.
struct UnaryCase {
  const wchar_t* input;
  const wchar_t* expected;
};

struct PredicateCase {
  const wchar_t* input;
  bool expected;
};

// `first` is the path and `second` the text joined to it: a component for Append, an extension for
// AddExtension and ChangeExtension.
struct BinaryCase {
  const wchar_t* first;
  const wchar_t* second;
  const wchar_t* expected;
};

TEST(FilePathTest, ConstructionCutsAtFirstNul) {
  // The count 6 covers C, colon, backslash, a, NUL and b. Without it std::wstring would stop at
  // the NUL by itself and the cut in FilePath would go untested.
  const std::wstring with_nul(L"C:\\a\0b", 6);
  EXPECT_EQ(FilePath(with_nul).value(), L"C:\\a");
  EXPECT_EQ(FilePath(L"C:\\a").Append(std::wstring(L"b\0c", 3)).value(),
            L"C:\\a\\b");
}

TEST(FilePathTest, DirNameRemovesLastComponent) {
  // A root is its own directory, so climbing with repeated DirName calls comes to rest there.
  // Exactly two leading separators are kept as the start of a network path, while three shrink to
  // one: \\server gives \\, but ///a gives /.
  const UnaryCase cases[] = {
      {L"", L"."},
      {L"a", L"."},
      {L".", L"."},
      {L"a\\b", L"a"},
      {L"a\\b\\", L"a"},
      {L"a/b", L"a"},
      {L"C:\\a\\b", L"C:\\a"},
      {L"C:\\a", L"C:\\"},
      {L"C:\\", L"C:\\"},
      {L"C:", L"C:"},
      {L"C:foo", L"C:"},
      {L"C:\\\\", L"C:\\\\"},
      {L"\\a", L"\\"},
      {L"\\", L"\\"},
      {L"\\\\server\\share", L"\\\\server"},
      {L"\\\\server", L"\\\\"},
      {L"\\\\", L"\\\\"},
      {L"\\\\\\", L"\\"},
      {L"///a", L"/"},
      {L"a\\\\b", L"a"},
  };
  for (const UnaryCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).DirName().value(), c.expected)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, BaseNameKeepsLastComponent) {
  const UnaryCase cases[] = {
      {L"", L""},
      {L"a", L"a"},
      {L"a\\b", L"b"},
      {L"a\\b\\\\", L"b"},
      {L"C:\\a\\b\\", L"b"},
      {L"C:\\", L"\\"},
      {L"C:", L""},
      {L"C:a", L"a"},
      {L"\\", L"\\"},
      {L"\\\\", L"\\\\"},
      {L"\\\\server", L"server"},
      {L"a/b", L"b"},
  };
  for (const UnaryCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).BaseName().value(), c.expected)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, StripTrailingSeparatorsKeepsRoots) {
  const UnaryCase cases[] = {
      {L"a\\b\\\\", L"a\\b"}, {L"a/", L"a"},          {L"C:\\", L"C:\\"},
      {L"C:\\\\", L"C:\\\\"}, {L"C:\\\\\\", L"C:\\"}, {L"\\", L"\\"},
      {L"\\\\", L"\\\\"},     {L"\\\\\\", L"\\"},     {L"////", L"/"},
      {L".\\", L"."},
  };
  for (const UnaryCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).StripTrailingSeparators().value(), c.expected)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, AppendInsertsOneSeparator) {
  const BinaryCase cases[] = {
      {L"C:\\a", L"b", L"C:\\a\\b"},
      {L"C:\\a\\\\", L"b", L"C:\\a\\b"},
      {L"C:\\a/", L"b", L"C:\\a\\b"},
      {L"C:\\", L"b", L"C:\\b"},
      {L"C:", L"b", L"C:b"},
      {L"", L"b", L"b"},
      {L"a", L"", L"a"},
      {L"a\\", L"", L"a"},
      {L".", L"b", L"b"},
      {L".\\", L"b", L".\\b"},
      {L"\\\\", L"server", L"\\\\server"},
      {L"a", L"b\\c", L"a\\b\\c"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(FilePath(c.first).Append(c.second).value(), c.expected)
        << FilePath(c.first) << " + " << FilePath(c.second);
    // The FilePath overload has to agree with the text overload on each row.
    EXPECT_EQ(FilePath(c.first).Append(FilePath(c.second)).value(), c.expected);
  }
}

TEST(FilePathTest, AppendUTF8ConvertsComponent) {
  // The bytes C3 A4 are one character in UTF-8, so the component gains a single U+00E4 and not two
  // characters.
  EXPECT_EQ(FilePath(L"C:\\a").AppendUTF8("\xC3\xA4.txt").value(),
            L"C:\\a\\\u00E4.txt");
}

TEST(FilePathTest, GetComponentsSplitsRootsAndNames) {
  // The drive and the root separators are components of their own, which lets a comparison of
  // lists tell C:\a from C:a. Doubled separators between names leave no empty component, and "."
  // yields an empty list.
  const struct {
    const wchar_t* input;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"", {}},
      {L"C:\\a\\b", {L"C:", L"\\", L"a", L"b"}},
      {L"C:a", {L"C:", L"a"}},
      {L"a\\b", {L"a", L"b"}},
      {L"a\\\\b\\", {L"a", L"b"}},
      {L"\\\\server\\share", {L"\\\\", L"server", L"share"}},
      {L"/a", {L"/", L"a"}},
      {L".", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(c.input).GetComponents(), c.expected)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, IsAbsoluteNeedsRootedDriveOrTwoSeparators) {
  // \a still depends on the current drive and C:a on the current directory of that drive, so
  // neither is absolute. A digit before the colon is no drive letter.
  const PredicateCase cases[] = {
      {L"C:\\a", true},  {L"c:/", true},  {L"\\\\server", true},
      {L"//x", true},    {L"C:a", false}, {L"C:", false},
      {L"\\a", false},   {L"a", false},   {L"", false},
      {L"1:\\a", false},
  };
  for (const PredicateCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).IsAbsolute(), c.expected)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, EqualityIgnoresOnlyDriveLetterCase) {
  // Separators are not unified before comparing, and a trailing one counts, so two spellings of
  // one directory can be unequal.
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {
      {L"C:\\a", L"c:\\a", true},    {L"C:\\a", L"C:\\A", false},
      {L"C:\\a", L"C:/a", false},    {L"a", L"A", false},
      {L"a\\b", L"a\\b", true},      {L"C:", L"c:", true},
      {L"C:\\a", L"C:\\a\\", false}, {L"", L"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(c.a) == FilePath(c.b), c.equal)
        << FilePath(c.a) << " vs " << FilePath(c.b);
    EXPECT_EQ(FilePath(c.a) != FilePath(c.b), !c.equal);
  }
}

TEST(FilePathTest, IsParentComparesComponents) {
  const struct {
    const wchar_t* parent;
    const wchar_t* child;
    bool expected;
  } cases[] = {
      {L"C:\\a", L"c:\\a\\b", true},
      {L"C:\\a", L"c:\\A\\b", false},
      {L"C:\\a", L"C:\\a", false},
      {L"C:\\a", L"C:\\a\\", false},
      {L"C:\\a", L"C:/a/b", false},
      {L"C:\\", L"C:\\a", true},
      {L"C:\\a\\b", L"C:\\a", false},
      {L"\\\\Server\\s", L"\\\\server\\s\\x", true},
      {L"\\\\server\\S", L"\\\\server\\s\\x", false},
      {L"a", L"a\\b", true},
      {L"a", L"ab\\c", false},
      {L"", L"a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(c.parent).IsParent(FilePath(c.child)), c.expected)
        << FilePath(c.parent) << " over " << FilePath(c.child);
  }
}

TEST(FilePathTest, AppendRelativePartExtendsGivenPath) {
  // The components of the child below C:\a are b and c.txt, and these are joined to what the path
  // already holds.
  FilePath extended(L"D:\\backup");
  EXPECT_TRUE(FilePath(L"C:\\a").AppendRelativePart(
      FilePath(L"c:\\a\\b\\c.txt"), &extended));
  EXPECT_EQ(extended.value(), L"D:\\backup\\b\\c.txt");

  // A failed call must leave the output path as it was.
  FilePath untouched(L"D:\\x");
  EXPECT_FALSE(
      FilePath(L"C:\\a").AppendRelativePart(FilePath(L"C:\\b\\c"), &untouched));
  EXPECT_EQ(untouched.value(), L"D:\\x");
}

TEST(FilePathTest, ReferencesParentFindsDotDotComponents) {
  // Two adjacent dots are needed, so ". ." does not count while " .." and "..." do. A tab is a
  // blank here too. Any other character, as in a.. or ..a, makes the component an ordinary name.
  const PredicateCase cases[] = {
      {L"a\\..\\b", true},  {L"C:\\a\\..\\b", true}, {L"a\\ ..\\b", true},
      {L"a\\...\\b", true}, {L"a\\. .\\b", false},   {L"a\\..\t\\b", true},
      {L"..", true},        {L"a/..", true},         {L"a..b\\c", false},
      {L"..a", false},      {L"C:\\a..\\b", false},  {L"a\\.\\b", false},
      {L"", false},
  };
  for (const PredicateCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).ReferencesParent(), c.expected)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, ExtensionsKnowDoubleExtensions) {
  // Both parts decide whether an extension is double: .tar.gz and .user.js stay whole, while
  // .longer.gz and .tar.zip give just the last part. Dots in directory names do not count, and "."
  // and ".." have no extension.
  const struct {
    const wchar_t* input;
    const wchar_t* extension;
    const wchar_t* final_extension;
  } cases[] = {
      {L"a.txt", L".txt", L".txt"},
      {L"a.tar.gz", L".tar.gz", L".gz"},
      {L"a.TAR.GZ", L".TAR.GZ", L".GZ"},
      {L"a.user.js", L".user.js", L".js"},
      {L"a.txt.gz", L".txt.gz", L".gz"},
      {L"a.longer.gz", L".gz", L".gz"},
      {L"a.tar.zip", L".zip", L".zip"},
      {L"a.b.tar.bz2", L".tar.bz2", L".bz2"},
      {L".profile", L".profile", L".profile"},
      {L"file.", L".", L"."},
      {L"file", L"", L""},
      {L"C:\\dir.v2\\file", L"", L""},
      {L"C:\\dir.v2\\file.gz", L".gz", L".gz"},
      {L"..", L"", L""},
      {L".", L"", L""},
      {L"C:\\a.b\\", L".b", L".b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(c.input).GetExtension(), c.extension)
        << "input: " << FilePath(c.input);
    EXPECT_EQ(FilePath(c.input).GetFinalExtension(), c.final_extension)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, StripExtensionCutsAtExtensionDot) {
  // The two results differ just for double extensions. A name that is all extension, like
  // .profile, strips to an empty path.
  const struct {
    const wchar_t* input;
    const wchar_t* stripped;
    const wchar_t* final_stripped;
  } cases[] = {
      {L"a.tar.gz", L"a", L"a.tar"},
      {L"C:\\d\\a.txt", L"C:\\d\\a", L"C:\\d\\a"},
      {L"C:\\dir.v2\\file", L"C:\\dir.v2\\file", L"C:\\dir.v2\\file"},
      {L".profile", L"", L""},
      {L"file", L"file", L"file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath(c.input).StripExtension().value(), c.stripped)
        << "input: " << FilePath(c.input);
    EXPECT_EQ(FilePath(c.input).StripFinalExtension().value(), c.final_stripped)
        << "input: " << FilePath(c.input);
  }
}

TEST(FilePathTest, AddExtensionAppendsOneDot) {
  // A dot is put in only when neither side brings one; when both do, both stay, hence a..txt. With
  // a last component of ".", ".." or nothing there is no name to extend, and the result is empty.
  const BinaryCase cases[] = {
      {L"a", L"txt", L"a.txt"},
      {L"a", L".txt", L"a.txt"},
      {L"a.", L"txt", L"a.txt"},
      {L"a.", L".txt", L"a..txt"},
      {L"a.tar", L"gz", L"a.tar.gz"},
      {L"a", L"", L"a"},
      {L"a", L".", L"a"},
      {L"a\\", L"txt", L"a\\.txt"},
      {L"..", L"txt", L""},
      {L"C:\\d\\.", L"txt", L""},
      {L"", L"txt", L""},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(FilePath(c.first).AddExtension(c.second).value(), c.expected)
        << FilePath(c.first) << " + " << FilePath(c.second);
  }
  EXPECT_EQ(FilePath(L"a").AddExtension(std::wstring(L"t\0x", 3)).value(),
            L"a.t");
}

TEST(FilePathTest, ChangeExtensionReplacesWholeExtension) {
  // The old extension goes first, so a.tar.gz becomes a and then a.zip. An empty or lone-dot
  // extension stops after the removal.
  const BinaryCase cases[] = {
      {L"a.txt", L"log", L"a.log"},
      {L"a.txt", L".log", L"a.log"},
      {L"a.tar.gz", L".zip", L"a.zip"},
      {L"a.txt", L"", L"a"},
      {L"a.txt", L".", L"a"},
      {L"a", L"txt", L"a.txt"},
      {L"..", L"txt", L""},
      {L"C:\\dir.v2\\file", L"txt", L"C:\\dir.v2\\file.txt"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(FilePath(c.first).ChangeExtension(c.second).value(), c.expected)
        << FilePath(c.first) << " + " << FilePath(c.second);
  }
}

TEST(FilePathTest, HasExtensionIgnoresCase) {
  EXPECT_TRUE(FilePath(L"a.TXT").HasExtension(L".txt"));
  EXPECT_TRUE(FilePath(L"a.tar.GZ").HasExtension(L".TAR.gz"));
  // The whole double extension is compared, so .gz alone matches only through HasFinalExtension.
  EXPECT_FALSE(FilePath(L"a.tar.gz").HasExtension(L".gz"));
  EXPECT_TRUE(FilePath(L"a.tar.gz").HasFinalExtension(L".GZ"));
  EXPECT_TRUE(FilePath(L"a.\u00E4").HasExtension(L".\u00C4"));
  EXPECT_TRUE(FilePath(L"a").HasExtension(L""));
  // Extensions come back with their dot, so an argument without one cannot match.
  EXPECT_FALSE(FilePath(L"a.txt").HasExtension(L"txt"));
}

TEST(FilePathTest, CompareCaseFoldedUpperCasesEachCharacter) {
  // Separators are compared as characters: backslash is 0x5C and slash 0x2F, so a\b sorts after
  // A/B. A prefix sorts before the longer text.
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    int expected;
  } cases[] = {
      {L"abc", L"ABD", -1},      {L"ABD", L"abc", 1},  {L"ab", L"abc", -1},
      {L"abc", L"ab", 1},        {L"abc", L"ABC", 0},  {L"", L"", 0},
      {L"\u00E4", L"\u00C4", 0}, {L"a\\b", L"A/B", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilePath::CompareCaseFolded(c.a, c.b), c.expected)
        << FilePath(c.a) << " vs " << FilePath(c.b);
  }
}

TEST(FilePathTest, UnifySeparatorsReplacesBothKinds) {
  EXPECT_EQ(FilePath(L"C:/a\\b/c").UnifySeparators().value(), L"C:\\a\\b\\c");
  EXPECT_EQ(FilePath(L"C:/a\\b").UnifySeparators(L'/').value(), L"C:/a/b");
}

TEST(FilePathTest, ConvertsToNarrowText) {
  const FilePath path = FilePath::FromUTF8("C:\\\xC3\xA4\\b");
  EXPECT_EQ(path.value(), L"C:\\\u00E4\\b");
  EXPECT_EQ(path.ToUTF8(), "C:\\\xC3\xA4\\b");
  // One character outside ASCII empties the whole result; nothing is replaced or dropped.
  EXPECT_EQ(path.ToASCIIIfPossible(), "");
  EXPECT_EQ(FilePath(L"C:\\a\\b").ToASCIIIfPossible(), "C:\\a\\b");
}

TEST(NamesDeviceTest, TheNamesWindowsOpensAsDevices) {
  // In "lpt5 .txt" the name ends at the dot, then the space goes, leaving lpt5. In ":CON" it ends
  // at once and is empty. Other Unicode digits, such as superscript four or U+0661, do not make a
  // port name.
  const struct {
    const wchar_t* component;
    bool device;
  } kCases[] = {
      {L"CON", true},
      {L"con", true},
      {L"nul.txt", true},
      {L"NUL.tar.gz", true},
      {L"PRN", true},
      {L"aux", true},
      {L"CONIN$", true},
      {L"conout$.x", true},
      {L"COM0", true},
      {L"com9.log", true},
      {L"LPT1", true},
      {L"lpt5 .txt", true},
      {L"AUX. . ", true},
      {L"CON ", true},
      // The superscript digits one to three.
      {L"COM\u00b9", true},
      {L"com\u00b2.txt", true},
      {L"LPT\u00b3", true},
      // A colon ends the name as a dot does.
      {L"CON:", true},
      {L"nul:x", true},
      {L"COM1:", true},
      {L"lpt\u00b9:stream", true},
      {L"aux :", true},
      // Names that only look like devices.
      {L"CONSOLE", false},
      {L"COM10", false},
      {L"COM", false},
      {L"LPT\u2074", false},
      {L"COM\u0661", false},
      {L"xCON", false},
      {L" CON", false},
      {L"nul_x.txt", false},
      {L"a..b", false},
      {L"", false},
      {L":CON", false},
      {L"C\u00d6N", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NamesDevice(std::wstring_view(c.component)), c.device)
        << ConvertWideToUTF8(c.component);
    // wchar_t has 16 bits on Windows, so copying unit by unit gives the same UTF-16 text for the
    // second overload.
    const std::u16string wide16(c.component,
                                c.component + std::wcslen(c.component));
    EXPECT_EQ(NamesDevice(std::u16string_view(wide16)), c.device)
        << ConvertWideToUTF8(c.component);
  }
}

}  // namespace
}  // namespace base
