/*
 * Runs the enumerator over a small real directory tree that the fixture builds anew for each of
 * its tests. List drains an enumerator into sorted relative names, which frees the expectations
 * from the order the file system reports. The table test covers types, patterns and match rules.
 * The others change the tree or the options to reach "..", entry data, failed searches, deletion
 * and junctions.
 */
#include "base/files/file_enumerator.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/test/file_test_util.h"
#include "base/test/check_death.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Names = std::vector<std::wstring>;

class FileEnumeratorTest : public testing::Test {
 protected:
  // root: a.tmp, b.txt, c.tmp\ (x.txt, y.tmp), d\ (e.tmp, f\ (g.txt)),
  // empty\.
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // Parents come before children: d has to exist when d\f is made.
    for (const wchar_t* dir : {L"c.tmp", L"d", L"d\\f", L"empty"}) {
      ASSERT_TRUE(CreateDirectory(Root().Append(dir)));
    }
    for (const wchar_t* file : {L"a.tmp", L"b.txt", L"c.tmp\\x.txt",
                                L"c.tmp\\y.tmp", L"d\\e.tmp", L"d\\f\\g.txt"}) {
      // The empty span makes files of zero length; tests that care about the size write their own
      // content.
      ASSERT_TRUE(WriteFile(Root().Append(file), std::span<const uint8_t>()));
    }
  }

  const FilePath& Root() const { return temp_dir_.GetPath(); }

  // The paths relative to the root, sorted.
  Names List(FileEnumerator& enumerator) {
    Names names;
    for (FilePath path = enumerator.Next(); !path.empty();
         path = enumerator.Next()) {
      // Has to start empty for each path, because AppendRelativePart appends to what it is given.
      FilePath relative;
      EXPECT_TRUE(Root().AppendRelativePart(path, &relative)) << path;
      names.push_back(relative.value());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDirScope temp_dir_;
};

TEST_F(FileEnumeratorTest, ListsByTypeAndPattern) {
  using Rule = FileEnumerator::FolderMatchRule;
  const int kFiles = FileEnumerator::kFiles;
  const int kDirs = FileEnumerator::kDirectories;
  // The two "*.tmp" recursive rows show how the rules differ. Under kMatchOnly the system never
  // reports d, so d\e.tmp is missing, while c.tmp is listed in full and x.txt appears. Under kAll
  // the walk passes through d and finds e.tmp, but x.txt fails the pattern.
  const struct {
    const char* name;
    bool recursive;
    int types;
    const wchar_t* pattern;
    Rule rule;
    // Must be written in std::sort order, since List sorts just the names it found.
    Names expected;
  } kCases[] = {
      {"files", false, kFiles, L"", Rule::kMatchOnly, {L"a.tmp", L"b.txt"}},
      {"directories",
       false,
       kDirs,
       L"",
       Rule::kMatchOnly,
       {L"c.tmp", L"d", L"empty"}},
      {"both",
       false,
       kFiles | kDirs,
       L"*",
       Rule::kMatchOnly,
       {L"a.tmp", L"b.txt", L"c.tmp", L"d", L"empty"}},
      {"names only means both",
       false,
       FileEnumerator::kNamesOnly,
       L"*",
       Rule::kMatchOnly,
       {L"a.tmp", L"b.txt", L"c.tmp", L"d", L"empty"}},
      {"recursive files",
       true,
       kFiles,
       L"",
       Rule::kMatchOnly,
       {L"a.tmp", L"b.txt", L"c.tmp\\x.txt", L"c.tmp\\y.tmp", L"d\\e.tmp",
        L"d\\f\\g.txt"}},
      {"pattern in the root only",
       false,
       kFiles | kDirs,
       L"*.tmp",
       Rule::kMatchOnly,
       {L"a.tmp", L"c.tmp"}},
      // Matching directories are then listed in full.
      {"recursive pattern, match only",
       true,
       kFiles | kDirs,
       L"*.tmp",
       Rule::kMatchOnly,
       {L"a.tmp", L"c.tmp", L"c.tmp\\x.txt", L"c.tmp\\y.tmp"}},
      {"recursive pattern, all",
       true,
       kFiles | kDirs,
       L"*.tmp",
       Rule::kAll,
       {L"a.tmp", L"c.tmp", L"c.tmp\\y.tmp", L"d\\e.tmp"}},
      {"question mark",
       true,
       kFiles,
       L"?.txt",
       Rule::kAll,
       {L"b.txt", L"c.tmp\\x.txt", L"d\\f\\g.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileEnumerator enumerator(
        Root(), c.recursive, c.types, c.pattern, c.rule,
        FileEnumerator::EnumerationErrorRule::kIgnoreErrors);
    EXPECT_EQ(c.expected, List(enumerator));
    EXPECT_EQ(File::FILE_OK, enumerator.GetError());
  }
}

TEST_F(FileEnumeratorTest, IncludesDotDotOnlyWhenAsked) {
  FileEnumerator without(Root().Append(L"empty"), false,
                         FileEnumerator::kDirectories);
  // The directory holds nothing but its "." and ".." entries, and both are skipped by default.
  EXPECT_TRUE(without.Next().empty());
  FileEnumerator with(
      Root().Append(L"empty"), false,
      FileEnumerator::kDirectories | FileEnumerator::kIncludeDotDot);
  FilePath dot_dot = with.Next();
  // Next appends the reported name as it is, so the path ends in ".." and is not resolved to the
  // parent.
  EXPECT_EQ(L"..", dot_dot.BaseName().value());
  EXPECT_TRUE(with.Next().empty());
}

TEST_F(FileEnumeratorTest, GetInfoDescribesTheLastEntry) {
  // SetUp left this file empty; five bytes give the size check below a value that a zeroed
  // structure could not pass.
  ASSERT_TRUE(WriteFile(
      Root().Append(L"d").Append(L"e.tmp"),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("12345"), 5)));
  FileEnumerator enumerator(
      Root().Append(L"d"), false,
      FileEnumerator::kFiles | FileEnumerator::kDirectories);
  int seen = 0;
  for (FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next(), ++seen) {
    // Has to be called before the loop advances: once Next has returned an empty path, no search
    // is open and GetInfo fails its CHECK.
    FileEnumerator::EntryInfo info = enumerator.GetInfo();
    if (path.BaseName().value() == L"f") {
      EXPECT_TRUE(info.IsDirectory());
    } else {
      EXPECT_FALSE(info.IsDirectory());
      EXPECT_EQ(5u, info.find_data().nFileSizeLow);
      EXPECT_FALSE(info.GetLastModifiedTime().is_null());
    }
  }
  // Without the count, a walk that returned nothing would pass.
  EXPECT_EQ(2, seen);
}

TEST(FileEnumeratorDeathTest, GetInfoWithoutASearchIsFatal) {
  // No fixture is needed, as the constructor only queues the path and opens no search.
  FileEnumerator enumerator(FilePath(L"C:\\"), false, FileEnumerator::kFiles);
  EXPECT_CHECK_DEATH(enumerator.GetInfo());
}

TEST_F(FileEnumeratorTest, ForEachVisitsInNextOrder) {
  FileEnumerator first(Root(), true, FileEnumerator::kFiles);
  std::vector<FilePath> by_next;
  for (FilePath path = first.Next(); !path.empty(); path = first.Next()) {
    by_next.push_back(path);
  }
  // A second enumerator is needed because the first is used up. The lists are compared unsorted,
  // so the order counts too.
  FileEnumerator second(Root(), true, FileEnumerator::kFiles);
  std::vector<FilePath> by_for_each;
  second.ForEach(
      [&by_for_each](const FilePath& path) { by_for_each.push_back(path); });
  EXPECT_EQ(by_next, by_for_each);
  // Guards against two equal but empty lists; the tree has six files.
  EXPECT_EQ(6u, by_for_each.size());
}

TEST_F(FileEnumeratorTest, StopsOnAFailedSearchWhenAskedTo) {
  // Nothing matches, so the system search fails with ERROR_FILE_NOT_FOUND.
  FileEnumerator stopping(
      Root().Append(L"empty"), false, FileEnumerator::kFiles, L"*.nothing",
      FileEnumerator::FolderMatchRule::kMatchOnly,
      FileEnumerator::EnumerationErrorRule::kStopEnumeration);
  EXPECT_TRUE(stopping.Next().empty());
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, stopping.GetError());

  // The same failing search through the four-argument constructor, which ignores errors: the walk
  // ends in the same way but leaves no error behind.
  FileEnumerator ignoring(Root().Append(L"empty"), false,
                          FileEnumerator::kFiles, L"*.nothing");
  EXPECT_TRUE(ignoring.Next().empty());
  EXPECT_EQ(File::FILE_OK, ignoring.GetError());

  // Here the directory itself is absent, so even "*" fails on the first open.
  FileEnumerator missing(
      Root().Append(L"missing"), true, FileEnumerator::kFiles, L"*",
      FileEnumerator::FolderMatchRule::kAll,
      FileEnumerator::EnumerationErrorRule::kStopEnumeration);
  EXPECT_TRUE(missing.Next().empty());
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, missing.GetError());
}

TEST_F(FileEnumeratorTest, DirectoriesRemovedDuringTheWalkYieldNothing) {
  FileEnumerator enumerator(Root(), true, FileEnumerator::kFiles);
  // The enumerator has only queued the root so far. Its search opens at the first Next, after the
  // deletion, and therefore does not report d.
  ASSERT_TRUE(DeletePathRecursively(Root().Append(L"d")));
  Names names = List(enumerator);
  EXPECT_EQ((Names{L"a.tmp", L"b.txt", L"c.tmp\\x.txt", L"c.tmp\\y.tmp"}),
            names);
}

TEST_F(FileEnumeratorTest, YieldsAJunctionButDoesNotEnterIt) {
  // A loop: d\loop points back at the root.
  if (!test::CreateJunction(Root().Append(L"d").Append(L"loop"), Root())) {
    SKIP_UNDER_WINE("junctions cannot be made");
    FAIL() << "FSCTL_SET_REPARSE_POINT failed: " << ::GetLastError();
  }
  // d\loop appears once and nothing below it does. Entering it would list the root again as
  // d\loop\c.tmp, d\loop\d and so on.
  FileEnumerator enumerator(Root(), true, FileEnumerator::kDirectories);
  EXPECT_EQ((Names{L"c.tmp", L"d", L"d\\f", L"d\\loop", L"empty"}),
            List(enumerator));
}

TEST_F(FileEnumeratorTest, IsDirectoryEmpty) {
  EXPECT_TRUE(IsDirectoryEmpty(Root().Append(L"empty")));
  EXPECT_FALSE(IsDirectoryEmpty(Root().Append(L"c.tmp")));
  // Strips d of its contents and gives it a lone subdirectory, to show that a directory without
  // files is still not empty.
  ASSERT_TRUE(DeletePathRecursively(Root().Append(L"d").Append(L"f")));
  ASSERT_TRUE(DeleteFile(Root().Append(L"d").Append(L"e.tmp")));
  ASSERT_TRUE(CreateDirectory(Root().Append(L"d").Append(L"only")));
  EXPECT_FALSE(IsDirectoryEmpty(Root().Append(L"d")));
}

}  // namespace
}  // namespace base
