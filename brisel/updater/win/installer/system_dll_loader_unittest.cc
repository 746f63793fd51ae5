/*
 * Checks that late-bound DLLs come from the system directory alone, both through the plain loader
 * and through the delay-import hook. A non-null handle would not show which copy was taken, so the
 * tests ask the loaded module for its path and compare folders. One test works with a real file
 * that it plants beside the running program and removes at the end.
 */
#include "brisel/updater/win/installer/system_dll_loader.h"

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// A null module means the running program itself, which gives the folder to plant in.
base::FilePath ModuleDirectory(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
  EXPECT_GT(length, 0u);
  return base::FilePath(std::wstring(path, length)).DirName();
}

base::FilePath SystemDirectory() {
  wchar_t path[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
  EXPECT_GT(length, 0u);
  return base::FilePath(std::wstring(path, length));
}

// Windows paths ignore case, and the two calls may spell the folder differently, as in System32
// and system32.
bool SameDirectory(const base::FilePath& a, const base::FilePath& b) {
  return base::ToLowerAscii(a.value()) == base::ToLowerAscii(b.value());
}

TEST(SystemDllLoaderTest, LoadsTheSystemDirectorysCopy) {
  HMODULE module = LoadSystemDll("winmm.dll");
  ASSERT_TRUE(module);
  EXPECT_TRUE(SameDirectory(ModuleDirectory(module), SystemDirectory()));
  ::FreeLibrary(module);
}

TEST(SystemDllLoaderTest, IgnoresADllBesideTheProgram) {
  // A DLL the system directory lacks, planted beside this program.
  const base::FilePath beside =
      ModuleDirectory(nullptr).Append(L"planted_system_dll_loader_test.dll");
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // Copying this program's own image gives a well-formed file, so a failed load cannot be blamed
  // on its contents.
  ASSERT_TRUE(base::CopyFilePath(base::FilePath(self), beside));

  // The program's folder does hold it...
  HMODULE planted = ::LoadLibraryExW(
      beside.BaseName().value().c_str(), nullptr,
      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_AS_DATAFILE);
  EXPECT_TRUE(planted);
  // A file that is still mapped cannot be deleted, so this must come before the DeleteFile below.
  if (planted)
    ::FreeLibrary(planted);
  // ...but the system directory does not.
  EXPECT_FALSE(LoadSystemDll("planted_system_dll_loader_test.dll"));
  EXPECT_TRUE(base::DeleteFile(beside));
}

TEST(SystemDllLoaderTest, HookLoadsOnlyBeforeTheHelperWould) {
  DelayLoadInfo info = {};
  info.cb = sizeof(info);
  info.szDll = "WTSAPI32.dll";
  // Null tells the helper to carry on by itself at this stage.
  EXPECT_EQ(LoadDelayImportFromSystemDirectory(dliNotePreGetProcAddress, &info),
            nullptr);
  EXPECT_EQ(LoadDelayImportFromSystemDirectory(dliStartProcessing, &info),
            nullptr);

  FARPROC loaded =
      LoadDelayImportFromSystemDirectory(dliNotePreLoadLibrary, &info);
  ASSERT_TRUE(loaded);
  HMODULE module = reinterpret_cast<HMODULE>(loaded);
  EXPECT_TRUE(SameDirectory(ModuleDirectory(module), SystemDirectory()));
  EXPECT_TRUE(::GetProcAddress(module, "WTSFreeMemory"));
  ::FreeLibrary(module);
}

}  // namespace
}  // namespace updater
