/*
 * Sweeps one directory holding old and new files, with names that fit the writer's pattern and
 * names that do not, and checks the count returned and which files remain. One old file is held
 * open during the first sweep and released before the second, so the two counts together show that
 * a failed deletion is only put off.
 */
#include "base/files/important_file_writer_cleaner.h"

#include <string>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/uuid.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr char kContent[] = "content";

// A file holding a few bytes, last modified at `modified`.
bool MakeFile(const FilePath& path, Time modified) {
  File file(path, File::kCreateAlways | File::kWrite);
  // The times go last, since writing would set the modification time anew.
  return file.IsValid() &&
         file.WriteAtCurrentPos(kContent, sizeof(kContent) - 1) ==
             static_cast<int>(sizeof(kContent) - 1) &&
         file.SetTimes(modified, modified);
}

std::wstring WriterTemporaryName(const std::wstring& target) {
  return target + ConvertUTF8ToWide(GenerateRandomUuidString()) + L".tmp";
}

TEST(ImportantFileWriterCleanerTest, OnlyOldTemporaryFilesOfTheWriterGo) {
  TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const FilePath dir = temp.GetPath();
  const Time cutoff = Time::Now();
  const Time before = cutoff - Days(1);
  // A minute past the cutoff puts `fresh` clearly on the side that stays.
  const Time after = cutoff + Minutes(1);

  const FilePath stale = dir.Append(WriterTemporaryName(L"prefs.json"));
  const FilePath stale_upper = dir.Append(
      L"metadata.json" +
      ConvertUTF8ToWide("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3") + L".tmp");
  const FilePath fresh = dir.Append(WriterTemporaryName(L"prefs.json"));
  const FilePath held_open = dir.Append(WriterTemporaryName(L"prefs.json"));
  // All but `fresh` get the old time, so just their name or an open handle can save them. A bare
  // GUID with ".tmp" is exactly 40 characters and the shortened GUID gives 10 + 23 + 4 = 37; both
  // fail the length check, which wants more than 40.
  const FilePath kept[] = {
      fresh,
      held_open,
      dir.Append(L"prefs.json"),
      dir.Append(L"other.tmp"),
      // No target name before the GUID, or no GUID: not the writer's.
      dir.Append(ConvertUTF8ToWide(GenerateRandomUuidString()) + L".tmp"),
      dir.Append(L"prefs.json0a1b2c3d-4e5f-4a6b-8c7d.tmp"),
      dir.Append(L"prefs.json.tmp"),
  };
  ASSERT_TRUE(MakeFile(stale, before));
  ASSERT_TRUE(MakeFile(stale_upper, before));
  ASSERT_TRUE(MakeFile(fresh, after));
  for (const FilePath& path : kept) {
    if (path != fresh) {
      ASSERT_TRUE(MakeFile(path, before));
    }
  }
  // Below the directory: not swept.
  const FilePath sub = dir.Append(L"sub");
  ASSERT_TRUE(CreateDirectory(sub));
  const FilePath below = sub.Append(WriterTemporaryName(L"prefs.json"));
  ASSERT_TRUE(MakeFile(below, before));

  {
    // A write under way holds its file open without sharing deletion.
    File open(held_open, File::kOpenExisting | File::kRead | File::kWrite |
                             File::kExclusiveRead | File::kExclusiveWrite);
    ASSERT_TRUE(open.IsValid());
    // The two are `stale` and `stale_upper`; `held_open` matches by name and age, but its deletion
    // fails and adds nothing.
    EXPECT_EQ(ImportantFileWriterCleaner::CleanDirectory(dir, cutoff), 2);
  }
  EXPECT_FALSE(PathExists(stale));
  EXPECT_FALSE(PathExists(stale_upper));
  for (const FilePath& path : kept) {
    EXPECT_TRUE(PathExists(path)) << path;
  }
  EXPECT_TRUE(PathExists(below));
  // The file a write let go of goes next time; a missing directory is no
  // failure.
  EXPECT_EQ(ImportantFileWriterCleaner::CleanDirectory(dir, cutoff), 1);
  EXPECT_FALSE(PathExists(held_open));
  EXPECT_EQ(
      ImportantFileWriterCleaner::CleanDirectory(dir.Append(L"none"), cutoff),
      0);
}

}  // namespace
}  // namespace base
