/*
 * Checks PathRegistry::Get against what Windows itself reports for the same places: the module
 * file name, the system directories and the known folders. Many checks go through GetOrEmpty,
 * while those about failure call Get directly and look at its result too. The last two tests
 * change process-wide state, then restore the current directory and unset the variable.
 */
#include "base/files/path_registry.h"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/files/temp_file_util.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A failed lookup becomes an empty path, so comparing it with a real path fails. Two failed
// lookups would compare equal.
FilePath GetOrEmpty(int key) {
  FilePath path;
  if (!PathRegistry::Get(key, &path)) {
    return FilePath();
  }
  return path;
}

TEST(PathRegistryTest, KnowsTheRunningProgram) {
  wchar_t buffer[MAX_PATH];
  ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, buffer, MAX_PATH));
  EXPECT_EQ(FilePath(buffer), GetOrEmpty(ExecutableFile));
  // The tests link statically, so this code is in the executable.
  EXPECT_EQ(FilePath(buffer), GetOrEmpty(ModuleFile));
  EXPECT_EQ(FilePath(buffer).DirName(), GetOrEmpty(ExecutableDirectory));
  EXPECT_EQ(FilePath(buffer).DirName(), GetOrEmpty(ModuleDirectory));
  // ModuleDirectory was just matched with a real path, so these comparisons cannot pass on two
  // empty answers.
  EXPECT_EQ(GetOrEmpty(ModuleDirectory), GetOrEmpty(AssetsDirectory));
  EXPECT_EQ(GetOrEmpty(ModuleDirectory), GetOrEmpty(OutputTestDataRoot));
  EXPECT_EQ(GetOrEmpty(OutputTestDataRoot).Append(L"gen"),
            GetOrEmpty(GeneratedTestDataRoot));
}

TEST(PathRegistryTest, AnswersSystemDirectories) {
  wchar_t buffer[MAX_PATH];
  ASSERT_NE(0u, ::GetSystemDirectoryW(buffer, MAX_PATH));
  EXPECT_EQ(FilePath(buffer), GetOrEmpty(SystemDirectory));
  ASSERT_NE(0u, ::GetWindowsDirectoryW(buffer, MAX_PATH));
  EXPECT_EQ(FilePath(buffer), GetOrEmpty(WindowsDirectory));
  FilePath temp;
  ASSERT_TRUE(GetTempDirectory(&temp));
  EXPECT_EQ(temp, GetOrEmpty(TempDirectory));
  EXPECT_EQ(GetHomeDirectory(), GetOrEmpty(HomeDirectory));

  for (int key : {ProgramFiles, ProgramFilesX86, ProgramFiles6432, LocalAppData,
                  CommonAppData, RoamingAppData}) {
    SCOPED_TRACE(key);
    FilePath path = GetOrEmpty(key);
    EXPECT_TRUE(path.IsAbsolute()) << path;
    EXPECT_FALSE(path.ReferencesParent());
  }
  EXPECT_EQ(GetOrEmpty(RoamingAppData)
                .Append(L"Microsoft")
                .Append(L"Internet Explorer")
                .Append(L"Quick Launch"),
            GetOrEmpty(UserQuickLaunch));
  EXPECT_EQ(
      GetOrEmpty(UserQuickLaunch).Append(L"User Pinned").Append(L"TaskBar"),
      GetOrEmpty(TaskbarPins));
}

TEST(PathRegistryTest, KnownFoldersAreTheSystemsOwn) {
  struct Case {
    int key;
    REFKNOWNFOLDERID id;
  };
  const Case cases[] = {
      {AppShortcuts, FOLDERID_ApplicationShortcuts},
      {OneDrive, FOLDERID_OneDrive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    wchar_t* text = nullptr;
    // A machine may lack a folder such as OneDrive; the lookup must then fail too and leave the
    // path empty.
    const bool known =
        SUCCEEDED(::SHGetKnownFolderPath(c.id, 0, nullptr, &text)) && text;
    const FilePath expected = known ? FilePath(text) : FilePath();
    ::CoTaskMemFree(text);
    FilePath path;
    EXPECT_EQ(PathRegistry::Get(c.key, &path), known);
    EXPECT_EQ(path, expected);
  }
}

TEST(PathRegistryTest, SystemTempIsWindowsSystemTempOrProgramFiles) {
  FilePath system_temp;
  if (!PathRegistry::Get(SystemTempDirectory, &system_temp)) {
    // No answer is accepted if Program Files, the last candidate, is not writable.
    EXPECT_FALSE(PathIsWritable(GetOrEmpty(ProgramFiles)));
    return;
  }
  FilePath windows_temp = GetOrEmpty(WindowsDirectory).Append(L"SystemTemp");
  // The choice depends on the account running the tests, so the expected path is worked out with
  // the same writability check.
  if (PathIsWritable(windows_temp)) {
    EXPECT_EQ(windows_temp, system_temp);
  } else {
    EXPECT_EQ(GetOrEmpty(ProgramFiles), system_temp);
  }
}

TEST(PathRegistryTest, UnknownKeysGiveNothing) {
  // 0 and 14 lie just outside the range 1 to 13, 100 and 122 just outside 101 to 121. The preset
  // path shows that a failed lookup leaves the output alone.
  for (int key : {0, 14, 100, 122, 200, -1}) {
    FilePath path(L"untouched");
    EXPECT_FALSE(PathRegistry::Get(key, &path)) << key;
    EXPECT_EQ(FilePath(L"untouched"), path);
  }
}

TEST(PathRegistryTest, CurrentDirectoryIsNeverCached) {
  FilePath saved;
  ASSERT_TRUE(GetCurrentDirectory(&saved));
  TempDirScope dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  // Asks once before the change, so a cached answer would show up as the old directory in the next
  // lookup.
  EXPECT_EQ(saved, GetOrEmpty(CurrentDirectory));
  ASSERT_TRUE(SetCurrentDirectory(dir.GetPath()));
  EXPECT_EQ(dir.GetPath(), GetOrEmpty(CurrentDirectory));
  // Goes back before `dir` is destroyed, because Windows does not remove a directory that is a
  // process's current one.
  ASSERT_TRUE(SetCurrentDirectory(saved));
  EXPECT_EQ(saved, GetOrEmpty(CurrentDirectory));
}

TEST(PathRegistryTest, RelativeSourceRootIsResolvedAgainstTheProgram) {
  // Nothing else in these tests asks for the source root, so this is the
  // first lookup and it reads the variable.
  std::unique_ptr<Environment> env = Environment::Create();
  ASSERT_TRUE(env->SetVar(kSourceRootEnvironmentVariable, ".."));
  FilePath root = GetOrEmpty(SourceTestDataRoot);
  env->UnSetVar(kSourceRootEnvironmentVariable);
  // One level above the program, and without "..".
  EXPECT_EQ(GetOrEmpty(ExecutableDirectory).DirName(), root);
}

}  // namespace
}  // namespace base
