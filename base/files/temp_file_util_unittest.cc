/*
 * Tests the temp-file helpers on the real disk and under the token the tests run with. The fixture
 * provides a private directory that is removed with its contents; tests that create something
 * directly in the shared temp directory delete it themselves. Where a result depends on the
 * account, the expected value is worked out from the same token check.
 */
#include "base/files/temp_file_util.h"

#include <windows.h>

#include <string>

#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/test/wine.h"
#include "base/uuid.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class TempFileUtilTest : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on the
  // directory being there.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }
  TempDirScope temp_dir_;
};

TEST_F(TempFileUtilTest, TempDirectoryExistsWithoutTrailingSeparator) {
  FilePath temp;
  ASSERT_TRUE(GetTempDirectory(&temp));
  EXPECT_TRUE(DirectoryExists(temp));
  // Callers append names to this path, so the trailing separator that GetTempPathW reports must be
  // gone.
  EXPECT_FALSE(FilePath::IsSeparator(temp.value().back()));
  EXPECT_TRUE(DirectoryExists(GetHomeDirectory()));
}

TEST_F(TempFileUtilTest, SecureTempDirectoryFollowsTheToken) {
  FilePath secure;
  ASSERT_TRUE(GetSecureTempDirectory(&secure));
  FilePath expected;
  if (IsAdministratorWithoutLinkedToken()) {
    ASSERT_TRUE(PathRegistry::Get(SystemTempDirectory, &expected));
  } else {
    ASSERT_TRUE(GetTempDirectory(&expected));
  }
  EXPECT_EQ(expected, secure);
}

TEST_F(TempFileUtilTest, UnderWineTheTokenIsAnElevatedAdministrator) {
  if (!test::IsRunningUnderWine()) {
    GTEST_SKIP() << "what the token is depends on the Windows account";
  }
  // Full elevation type: a linked token exists, so the user's temp is used.
  EXPECT_FALSE(IsAdministratorWithoutLinkedToken());
}

TEST_F(TempFileUtilTest, TemporaryFilesCarryPrefixGuidAndTmp) {
  FilePath path;
  File file = CreateAndOpenTemporaryFileInDir(temp_dir_.GetPath(), &path, 0,
                                              L"prefs.json");
  ASSERT_TRUE(file.IsValid());
  EXPECT_TRUE(file.created());
  EXPECT_EQ(temp_dir_.GetPath(), path.DirName());
  const std::wstring name = path.BaseName().value();
  // 10 characters of "prefs.json", 36 of the GUID and 4 of ".tmp" make 50, so the suffix starts at
  // 10 + 36 = 46.
  ASSERT_EQ(10u + 36u + 4u, name.size());
  EXPECT_EQ(L"prefs.json", name.substr(0, 10));
  EXPECT_EQ(L".tmp", name.substr(46));
  // Cuts out the 36 characters after the prefix; an empty parse result would mean that they are no
  // valid GUID.
  EXPECT_FALSE(
      ParseUuidString(path.BaseName().ToUTF8().substr(10, 36), true).empty());

  // Read-write, exclusive, and deletable.
  EXPECT_EQ(4, file.Write(0, "data", 4));
  // The first handle is still open with exclusive access, so even a plain read is refused as in
  // use.
  File again(path, File::kOpenExisting | File::kRead);
  EXPECT_FALSE(again.IsValid());
  EXPECT_EQ(File::FILE_ERROR_IN_USE, again.error_details());
  // The deletion takes effect when the handle closes, which is why the path is checked after
  // Close.
  EXPECT_TRUE(file.DeleteOnClose(true));
  file.Close();
  EXPECT_FALSE(PathExists(path));
}

TEST_F(TempFileUtilTest, TemporaryNamesDiffer) {
  FilePath first;
  FilePath second;
  ASSERT_TRUE(CreateTemporaryFileInDir(temp_dir_.GetPath(), &first));
  ASSERT_TRUE(CreateTemporaryFileInDir(temp_dir_.GetPath(), &second));
  EXPECT_NE(first, second);
  EXPECT_TRUE(PathExists(first));
  EXPECT_TRUE(PathExists(second));
}

TEST_F(TempFileUtilTest, FailedCreationLeavesThePathAndCarriesTheError) {
  FilePath path(L"untouched");
  // The parent directory does not exist, so each attempt fails and the error of the last one comes
  // back.
  File file = CreateAndOpenTemporaryFileInDirWithFlags(
      temp_dir_.GetPath().Append(L"missing"), &path, File::kRead | File::kWrite,
      L"");
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(File::FILE_ERROR_NOT_FOUND, file.error_details());
  EXPECT_EQ(FilePath(L"untouched"), path);
}

TEST_F(TempFileUtilTest, CreateTemporaryFileUsesTheTempDirectory) {
  FilePath path;
  ASSERT_TRUE(CreateTemporaryFile(&path));
  FilePath temp;
  ASSERT_TRUE(GetTempDirectory(&temp));
  // The created path was turned into its long form, while the temp directory may be reported with
  // short names, so both are converted before comparing.
  EXPECT_EQ(MakeLongFilePath(temp), MakeLongFilePath(path.DirName()));
  EXPECT_TRUE(DeleteFile(path));
}

TEST_F(TempFileUtilTest, TemporaryDirectoriesCarryPrefixAndProcessId) {
  FilePath dir;
  ASSERT_TRUE(CreateTemporaryDirInDir(temp_dir_.GetPath(), L"pre", &dir));
  EXPECT_TRUE(DirectoryExists(dir));
  const std::wstring expected_start =
      L"pre" + std::to_wstring(::GetCurrentProcessId()) + L"_";
  const std::wstring name = dir.BaseName().value();
  ASSERT_GT(name.size(), expected_start.size());
  EXPECT_EQ(expected_start, name.substr(0, expected_start.size()));
  // From the end of "pre", the process number and "_" on, the name may hold nothing but digits.
  EXPECT_EQ(std::wstring::npos,
            name.find_first_not_of(L"0123456789", expected_start.size()));

  // Parents are not created.
  FilePath unchanged(L"unchanged");
  EXPECT_FALSE(CreateTemporaryDirInDir(temp_dir_.GetPath().Append(L"missing"),
                                       L"pre", &unchanged));
  EXPECT_EQ(FilePath(L"unchanged"), unchanged);
}

TEST_F(TempFileUtilTest, NewTempDirectoriesDefaultToTheVarnelPrefix) {
  FilePath dir;
  ASSERT_TRUE(CreateNewTempDirectory(L"", &dir));
  EXPECT_EQ(0u, dir.BaseName().value().find(L"VarnelTemp"));
  FilePath secure;
  ASSERT_TRUE(GetSecureTempDirectory(&secure));
  // The new directory must sit directly in the secure temp directory, not in a subdirectory.
  EXPECT_EQ(secure, dir.DirName());
  EXPECT_TRUE(DeletePathRecursively(dir));
  EXPECT_EQ(L"scoped_dir", ScopedDirPrefix());
}

TEST_F(TempFileUtilTest, DenyExecuteLeavesFilesOutsideTempAlone) {
  FilePath windows;
  ASSERT_TRUE(PathRegistry::Get(WindowsDirectory, &windows));
  // The file lies outside both temp directories, so the call returns before it reaches the access
  // list.
  EXPECT_FALSE(DenyExecuteInTempDir(windows.Append(L"notepad.exe")));
}

TEST_F(TempFileUtilTest, NoExecuteFilesInTempDenyExecution) {
  // The fixture's directory lies in the secure temp directory, so the path qualifies under either
  // kind of token.
  FilePath path = temp_dir_.GetPath().Append(L"noexec.bin");
  File file(path, File::kCreateNew | File::kWrite | File::kNoExecute);
  ASSERT_TRUE(file.IsValid());
  file.Close();
  EXPECT_TRUE(DenyExecuteInTempDir(path));
  // The steps above still run under Wine; just the refusal that follows needs enforced access
  // checks.
  SKIP_UNDER_WINE("access checks are not enforced");
  File execute(path, File::kOpenExisting | File::kExecute);
  EXPECT_FALSE(execute.IsValid());
  // Access denied, unlike the in-use error, shows that the access entry refused the open and not a
  // sharing conflict.
  EXPECT_EQ(File::FILE_ERROR_ACCESS_DENIED, execute.error_details());
}

}  // namespace
}  // namespace base
