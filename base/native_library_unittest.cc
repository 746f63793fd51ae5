/*
 * Checks loading, pinning and owning Windows modules against the real loader, using a small DLL
 * built beside the test program and some system libraries. Results are judged by the module
 * returned, the error code stored and whether the process still has the library mapped. The tests
 * share one process, so a test that loads the DLL must also leave it unloaded, or later checks for
 * its absence would fail. Cases that crash, or that change the process for good, run in a child
 * process.
 */
#include "base/native_library.h"

#include <windows.h>

#include <stdio.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/path_registry.h"
#include "base/files/temp_dir_scope.h"
#include "base/native_library_handle.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Built beside the test program by the test build; never in the system
// directory.
constexpr wchar_t kTestLibraryName[] = L"native_library_test_dll.dll";
// A system library the test program does not load by itself.
constexpr wchar_t kUnloadedSystemLibrary[] = L"atmlib.dll";

using TestValueFunction = int (*)();

FilePath TestLibraryPath() {
  FilePath directory;
  EXPECT_TRUE(PathRegistry::Get(ExecutableDirectory, &directory));
  return directory.Append(kTestLibraryName);
}

// The returned length bounds the text. A failed call returns 0, which records a test failure and
// leaves an empty view, so the uninitialised buffer is not read.
FilePath ModuleDirectory(HMODULE module) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(module, buffer, MAX_PATH);
  EXPECT_GT(length, 0u);
  return FilePath(std::wstring_view(buffer, length)).DirName();
}

FilePath SystemDirectoryPath() {
  FilePath directory;
  EXPECT_TRUE(PathRegistry::Get(SystemDirectory, &directory));
  return directory;
}

// GetModuleHandleW adds no reference, so asking cannot keep the library loaded and needs no
// matching free.
bool IsLoaded(const wchar_t* name) {
  return ::GetModuleHandleW(name) != nullptr;
}

TEST(NativeLibraryTest, LoadsSystemLibraryFromSystemDirectory) {
  // Starts from a nonzero marker because a stray store of 0 on success would go unseen in a zeroed
  // error.
  NativeLibraryLoadError error{0xdeadbeef};
  HMODULE module = LoadSystemLibrary(L"version.dll", &error);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(error.code, 0xdeadbeefu) << "success leaves the error alone";
  EXPECT_EQ(FilePath::CompareCaseFolded(ModuleDirectory(module).value(),
                                        SystemDirectoryPath().value()),
            0);
  EXPECT_NE(GetFunctionPointerFromNativeLibrary(module, "GetFileVersionInfoW"),
            nullptr);
  UnloadNativeLibrary(module);
}

TEST(NativeLibraryTest, SystemLoadDoesNotSearchTheApplicationDirectory) {
  // Without the DLL beside the program, the failed load below would prove nothing about the
  // search.
  ASSERT_TRUE(PathExists(TestLibraryPath()));
  NativeLibraryLoadError error;
  EXPECT_EQ(LoadSystemLibrary(kTestLibraryName, &error), nullptr);
  EXPECT_EQ(error.code, static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(IsLoaded(kTestLibraryName));
}

TEST(NativeLibraryTest, SystemLoadDoesNotSearchTheCurrentDirectory) {
  TempDirScope temp_dir;
  ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
  const wchar_t kPlanted[] = L"planted_test_library.dll";
  ASSERT_TRUE(
      CopyFilePath(TestLibraryPath(), temp_dir.GetPath().Append(kPlanted)));
  FilePath previous;
  ASSERT_TRUE(GetCurrentDirectory(&previous));
  ASSERT_TRUE(SetCurrentDirectory(temp_dir.GetPath()));

  NativeLibraryLoadError system_error;
  HMODULE from_system = LoadSystemLibrary(kPlanted, &system_error);
  NativeLibraryLoadError helper_error;
  HMODULE from_helper =
      LoadNativeLibraryHelper(FilePath(kPlanted), &helper_error);

  // Comes before the checks and before temp_dir ends, because Windows does not delete a directory
  // that is a process's current one.
  EXPECT_TRUE(SetCurrentDirectory(previous));
  EXPECT_EQ(from_system, nullptr);
  EXPECT_EQ(system_error.code, static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(from_helper, nullptr) << "a relative name is not searched for";
  EXPECT_NE(helper_error.code, 0u);
  if (from_helper)
    UnloadNativeLibrary(from_helper);
}

TEST(NativeLibraryTest, RefusesNamesThatLeaveTheSystemDirectory) {
  // Kept in a named string because the array below stores its c_str() pointer, which must stay
  // valid through the loop.
  const std::wstring absolute =
      SystemDirectoryPath().Append(L"kernel32.dll").value();
  // The form of the name decides, not where it leads: the second entry can lead back to the real
  // kernel32.dll and the sub entries stay below the system directory, yet all are refused. The c:
  // entry has no separator but is relative to that drive's current directory.
  const wchar_t* const kNames[] = {
      L"",
      L"..\\system32\\kernel32.dll",
      L"..",
      L"sub\\kernel32.dll",
      L"sub/kernel32.dll",
      L"c:kernel32.dll",
      absolute.c_str(),
  };
  for (const wchar_t* name : kNames) {
    SCOPED_TRACE(FilePath(name));
    NativeLibraryLoadError load_error;
    EXPECT_EQ(LoadSystemLibrary(name, &load_error), nullptr);
    EXPECT_EQ(load_error.code, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    NativeLibraryLoadError pin_error;
    EXPECT_EQ(PinSystemLibrary(name, &pin_error), nullptr);
    EXPECT_EQ(pin_error.code, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  }
}

TEST(NativeLibraryTest, LoadsLibraryByAbsolutePath) {
  NativeLibraryLoadError error;
  HMODULE module = LoadNativeLibraryHelper(TestLibraryPath(), &error);
  ASSERT_NE(module, nullptr);
  auto function = reinterpret_cast<TestValueFunction>(
      GetFunctionPointerFromNativeLibrary(module, "NativeLibraryTestValue"));
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function(), 42);
  EXPECT_EQ(GetFunctionPointerFromNativeLibrary(module, "NoSuchExport"),
            nullptr);
  UnloadNativeLibrary(module);
  EXPECT_FALSE(IsLoaded(kTestLibraryName));
}

TEST(NativeLibraryTest, FailedPathLoadRestoresTheCurrentDirectory) {
  TempDirScope temp_dir;
  ASSERT_TRUE(temp_dir.CreateUniqueTempDir());
  FilePath before;
  ASSERT_TRUE(GetCurrentDirectory(&before));

  NativeLibraryLoadError error;
  EXPECT_EQ(LoadNativeLibraryHelper(
                temp_dir.GetPath().Append(L"missing_library.dll"), &error),
            nullptr);
  EXPECT_EQ(error.code, static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));

  FilePath after;
  ASSERT_TRUE(GetCurrentDirectory(&after));
  // The current directory belongs to the whole process, so a failed load that left it changed
  // would redirect relative paths everywhere.
  EXPECT_EQ(after, before);
}

TEST(NativeLibraryTest, PinsLoadedSystemLibraryWithoutLoadingAgain) {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel32, nullptr);
  NativeLibraryLoadError error;
  EXPECT_EQ(PinSystemLibrary(L"kernel32.dll", &error), kernel32);
  EXPECT_EQ(error.code, 0u);
}

// A pinned library stays for the life of the process, so the pin runs in a
// process of its own: a second run in this process would find the library
// pinned already. The child names each step that fails, then the count.
TEST(NativeLibraryTest, PinnedLibraryOutlivesEveryFree) {
  // The child exits with 0 even when steps fail, so its stderr decides. A failed step prints its
  // line before the count, and the pattern is anchored to the start of the output, so only a run
  // without failures matches. _Exit skips static destructors and exit handlers, which could add
  // output or change the exit code.
  EXPECT_EXIT(
      {
        int failures = 0;
        auto expect = [&failures](bool ok, const char* step) {
          // An EXPECT that fails in the child is not counted by the parent, so the step goes to
          // stderr, which the parent captures.
          if (!ok) {
            fprintf(stderr, "failed: %s\n", step);
            ++failures;
          }
        };
        expect(!IsLoaded(kUnloadedSystemLibrary), "not loaded before the pin");
        NativeLibraryLoadError error;
        HMODULE pinned = PinSystemLibrary(kUnloadedSystemLibrary, &error);
        expect(pinned != nullptr, "the pin loads the library");
        if (pinned) {
          expect(FilePath::CompareCaseFolded(ModuleDirectory(pinned).value(),
                                             SystemDirectoryPath().value()) ==
                     0,
                 "loaded from the system directory");
          // More frees than loads: a library that was not pinned would be
          // gone.
          for (int i = 0; i < 3; ++i)
            ::FreeLibrary(pinned);
          expect(::GetModuleHandleW(kUnloadedSystemLibrary) == pinned,
                 "still loaded after every free");
          // Pinning again finds the loaded module.
          expect(PinSystemLibrary(kUnloadedSystemLibrary, nullptr) == pinned,
                 "a second pin finds the loaded module");
        }
        fprintf(stderr, "failures: %d\n", failures);
        fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "^failures: 0");
}

TEST(NativeLibraryTest, PinOfMissingSystemLibraryReportsTheSystemError) {
  NativeLibraryLoadError error;
  // A plain file name is not refused with ERROR_INVALID_PARAMETER, so the code seen here comes
  // from the search itself.
  EXPECT_EQ(PinSystemLibrary(L"zembla_no_such_library.dll", &error), nullptr);
  EXPECT_EQ(error.code, static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
}

TEST(NativeLibraryHandleTest, FreesItsModuleAtTheEnd) {
  {
    NativeLibraryHandle handle(TestLibraryPath());
    ASSERT_TRUE(handle.is_valid());
    EXPECT_EQ(handle.load_error().code, 0u);
    auto function = reinterpret_cast<TestValueFunction>(
        handle.GetFunctionPointer("NativeLibraryTestValue"));
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function(), 42);
    EXPECT_TRUE(IsLoaded(kTestLibraryName));
  }
  EXPECT_FALSE(IsLoaded(kTestLibraryName));
}

TEST(NativeLibraryHandleTest, KeepsTheErrorOfAFailedLoad) {
  NativeLibraryHandle handle(
      SystemDirectoryPath().Append(L"zembla_no_such_library.dll"));
  EXPECT_FALSE(handle.is_valid());
  EXPECT_EQ(handle.load_error().code,
            static_cast<uint32_t>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(handle.GetFunctionPointer("anything"), nullptr);
}

TEST(NativeLibraryHandleTest, ReleasedModuleStaysLoaded) {
  HMODULE module;
  {
    NativeLibraryHandle handle(TestLibraryPath());
    // From here the caller owns the reference: the handle's end frees nothing, and the unload
    // below removes the DLL.
    module = handle.release();
    EXPECT_FALSE(handle.is_valid());
  }
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(IsLoaded(kTestLibraryName));
  UnloadNativeLibrary(module);
  EXPECT_FALSE(IsLoaded(kTestLibraryName));
}

TEST(NativeLibraryHandleTest, ResetFreesThePreviousModule) {
  NativeLibraryHandle handle(TestLibraryPath());
  ASSERT_TRUE(handle.is_valid());
  // The argument is loaded before reset runs, so both libraries are mapped for a moment; reset
  // then frees only the test DLL.
  handle.reset(LoadSystemLibrary(L"version.dll", nullptr));
  EXPECT_FALSE(IsLoaded(kTestLibraryName));
  EXPECT_NE(handle.GetFunctionPointer("GetFileVersionInfoW"), nullptr);
}

TEST(NativeLibraryHandleTest, ReceiverMovesTheModuleIn) {
  NativeLibraryHandle handle;
  {
    NativeLibraryHandle::Receiver receiver(&handle);
    // With flags 0 the call adds a reference, so the handle owns one of its own and may free it at
    // its end.
    ASSERT_TRUE(::GetModuleHandleExW(0, L"kernel32.dll", receiver.get()));
    EXPECT_FALSE(handle.is_valid()) << "filled only when the receiver ends";
  }
  EXPECT_EQ(handle.get(), ::GetModuleHandleW(L"kernel32.dll"));
}

TEST(NativeLibraryHandleTest, MoveTransfersOwnership) {
  NativeLibraryHandle first(TestLibraryPath());
  NativeLibraryHandle second(std::move(first));
  EXPECT_FALSE(first.is_valid());
  EXPECT_TRUE(second.is_valid());
  NativeLibraryHandle third;
  third = std::move(second);
  // Two moves have passed without a free. That the single reset below unloads the DLL shows that
  // neither move left a second reference.
  EXPECT_TRUE(IsLoaded(kTestLibraryName));
  third.reset();
  EXPECT_FALSE(IsLoaded(kTestLibraryName));
}

// Freeing the held module and then keeping the same value would leave the handle owning a module
// it had already freed.
TEST(NativeLibraryHandleDeathTest, ResetToTheHeldModuleEndsTheProcess) {
  EXPECT_CHECK_DEATH(
      {
        NativeLibraryHandle handle(LoadSystemLibrary(L"version.dll", nullptr));
        handle.reset(handle.get());
      });
}

// Each receiver delivers its module when it ends, and a handle can hold just one, so it accepts
// one receiver at a time.
TEST(NativeLibraryHandleDeathTest, SecondReceiverCrashes) {
  EXPECT_CHECK_DEATH(
      {
        NativeLibraryHandle handle;
        NativeLibraryHandle::Receiver first(&handle);
        NativeLibraryHandle::Receiver second(&handle);
      });
}

TEST(NativeLibraryHandleDeathTest, DestroyingWhileReceivingCrashes) {
  // The reset below is the unique_ptr's and destroys the handle itself. The receiver still points
  // at it and would later move a module into freed memory, so the handle's destructor must crash
  // first.
  EXPECT_CHECK_DEATH(
      {
        auto handle = std::make_unique<NativeLibraryHandle>();
        NativeLibraryHandle::Receiver receiver(handle.get());
        handle.reset();
      });
}

}  // namespace
}  // namespace base
