/*
 * Runs the environment functions against the live system where the result is predictable, and
 * against chosen input where it would depend on the machine. The UAC tests use a key under
 * HKEY_CURRENT_USER in place of the real policy, and the throttling masks are checked on a local
 * record. Some effects outlast their test: user32 stays pinned and the process stays DPI aware.
 */
#include "base/win/win_util.h"

#include <windows.h>

#include <string>

#include "base/native_library.h"
#include "base/win/registry.h"
#include "base/win/test/test_registry_key.h"
#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);

TEST(WinUtilTest, GuidToStringOfZeroGuidGroupsZerosInBraces) {
  const GUID zero = {};
  const std::wstring text = GuidToString(zero);
  EXPECT_EQ(text, L"{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(text.size(), 38u);
}

TEST(WinUtilTest, GuidToStringIsUpperCaseHex) {
  // The letters are given in lower case to show that the output does not follow them. The first
  // two bytes of the last array form a group of their own, 8C9D.
  const GUID guid = {0x0a1b2c3d,
                     0x4e5f,
                     0x6a7b,
                     {0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3}};
  EXPECT_EQ(GuidToString(guid), L"{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}");
}

TEST(WinUtilTest, ObjectTypeNameOfAnEventIsEvent) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::wstring name;
  EXPECT_EQ(GetObjectTypeName(event, &name), 0);
  EXPECT_EQ(name, L"Event");
  ::CloseHandle(event);
}

TEST(WinUtilTest, ObjectTypeNameOfPseudoAndNullHandlesIsInvalidHandle) {
  std::wstring name = L"untouched";
  // GetCurrentProcess and GetCurrentThread return constants that stand for the caller, not entries
  // in the handle table.
  EXPECT_EQ(GetObjectTypeName(::GetCurrentProcess(), &name),
            kStatusInvalidHandle);
  EXPECT_EQ(GetObjectTypeName(::GetCurrentThread(), &name),
            kStatusInvalidHandle);
  EXPECT_EQ(GetObjectTypeName(nullptr, &name), kStatusInvalidHandle);
  // None of the three failures may have written to `name`.
  EXPECT_EQ(name, L"untouched");
}

TEST(WinUtilTest, LastNtStatusFollowsAFailedCall) {
  // The directory is missing, not just the file, which is what makes the status "path not found".
  // The status belongs to the thread and can be replaced by its next system call, so it is read
  // straight after the failure.
  const HANDLE file =
      ::CreateFileW(L"C:\\brackenfold-missing-dir\\missing.txt", GENERIC_READ,
                    0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(file, INVALID_HANDLE_VALUE);
  // STATUS_OBJECT_PATH_NOT_FOUND.
  EXPECT_EQ(GetLastNtStatus(), static_cast<LONG>(0xC000003A));
}

// Points the UAC check at the key of the fixture, so the result does not depend on the policy of
// the machine.
class UserAccountControlTest : public test::OwnRegistryKeyTest {
 protected:
  bool IsOn() const {
    return internal::IsUserAccountControlOnAt(HKEY_CURRENT_USER,
                                              path().c_str());
  }
};

TEST_F(UserAccountControlTest, OffOnlyWhenEnableLuaIsDwordZero) {
  EXPECT_TRUE(IsOn());  // Missing value.
  // The steps build on each other: each write replaces the same value, first as a string, then as
  // DWORD 1, then as DWORD 0.
  ASSERT_EQ(key_.WriteValueString(L"EnableLUA", L"0"), ERROR_SUCCESS);
  EXPECT_TRUE(IsOn());  // Another type.
  ASSERT_EQ(key_.WriteValueDW(L"EnableLUA", 1), ERROR_SUCCESS);
  EXPECT_TRUE(IsOn());
  ASSERT_EQ(key_.WriteValueDW(L"EnableLUA", 0), ERROR_SUCCESS);
  EXPECT_FALSE(IsOn());
  // The value in the parent key is 0 by now, so true can come only from the missing subkey.
  EXPECT_TRUE(internal::IsUserAccountControlOnAt(
      HKEY_CURRENT_USER, (path() + L"\\missing").c_str()));
}

TEST(WinUtilTest, PowerThrottlingModesSetOnlyTheExecutionSpeedBit) {
  constexpr ULONG kSpeed = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
  constexpr ULONG kTimer = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  struct Case {
    PowerThrottlingMode mode;
    ULONG control;
    ULONG state;
  };
  // The timer bit is set in both masks beforehand and must survive every mode. For kOff with the
  // speed bit set before, control keeps both bits and state drops to the timer bit alone.
  const Case kCases[] = {
      {PowerThrottlingMode::kOn, kSpeed | kTimer, kSpeed | kTimer},
      {PowerThrottlingMode::kOff, kSpeed | kTimer, kTimer},
      {PowerThrottlingMode::kAutomatic, kTimer, kTimer},
  };
  for (const Case& c : kCases) {
    // Starting with the speed bit both clear and set shows that the result depends on the mode,
    // not on the earlier value.
    for (ULONG speed_before : {0ul, kSpeed}) {
      PROCESS_POWER_THROTTLING_STATE state = {};
      state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
      state.ControlMask = kTimer | speed_before;
      state.StateMask = kTimer | speed_before;
      internal::ApplyPowerThrottlingMode(c.mode, &state);
      EXPECT_EQ(state.ControlMask, c.control) << static_cast<int>(c.mode);
      EXPECT_EQ(state.StateMask, c.state) << static_cast<int>(c.mode);
    }
  }
}

TEST(WinUtilTest, PowerThrottlingNeedsWindows11Version22H2) {
  // On newer systems the call could succeed and really throttle the test process.
  if (GetWindowsVersion() >= WindowsVersion::kWin11Build22621)
    GTEST_SKIP() << "the system supports power throttling";
  EXPECT_FALSE(SetProcessPowerThrottling(::GetCurrentProcess(),
                                         PowerThrottlingMode::kOn));
}

// Default handling is enough for CreateWindowExW to succeed, as it accepts the creation messages.
LRESULT CALLBACK TestWindowProc(HWND window,
                                UINT message,
                                WPARAM wparam,
                                LPARAM lparam) {
  return ::DefWindowProcW(window, message, wparam, lparam);
}

TEST(WinUtilTest, WindowClassBelongsToTheModuleOfItsProcedure) {
  const WNDCLASSEXW window_class = FillWindowClass(
      L"BrackenfoldTestClass", &TestWindowProc, CS_HREDRAW, 4, 8);
  // The size of WNDCLASSEXW in a 64-bit build.
  EXPECT_EQ(window_class.cbSize, 80u);
  // The procedure is compiled into the test program, whose module a null name returns.
  EXPECT_EQ(window_class.hInstance, ::GetModuleHandleW(nullptr));
  EXPECT_EQ(window_class.lpfnWndProc, &TestWindowProc);
  EXPECT_EQ(window_class.style, static_cast<UINT>(CS_HREDRAW));
  EXPECT_EQ(window_class.cbClsExtra, 4);
  EXPECT_EQ(window_class.cbWndExtra, 8);
  EXPECT_STREQ(window_class.lpszClassName, L"BrackenfoldTestClass");
  EXPECT_EQ(window_class.hCursor, nullptr);

  const ATOM atom = ::RegisterClassExW(&window_class);
  ASSERT_NE(atom, 0);
  // A message-only window is never shown. It is destroyed before the class is unregistered,
  // because a class with a live window cannot be removed.
  HWND window =
      ::CreateWindowExW(0, L"BrackenfoldTestClass", L"", 0, 0, 0, 0, 0,
                        HWND_MESSAGE, nullptr, window_class.hInstance, nullptr);
  EXPECT_NE(window, nullptr);
  ::DestroyWindow(window);
  EXPECT_TRUE(
      ::UnregisterClassW(L"BrackenfoldTestClass", window_class.hInstance));
}

TEST(WinUtilTest, PinnedUser32IsTheLoadedUser32) {
  NativeLibraryLoadError error;
  HMODULE user32 = PinnedUser32(&error);
  ASSERT_NE(user32, nullptr);
  EXPECT_EQ(user32, ::GetModuleHandleW(L"user32.dll"));
  EXPECT_EQ(PinnedUser32(), user32);
}

TEST(WinUtilTest, HighDpiSupportMakesTheProcessPerMonitorAware) {
  ASSERT_TRUE(IsSystemCallDisablePolicyOff());
  EnableHighDpiSupport();
  // Version 1 and version 2 contexts both report this awareness, so the test passes with either.
  EXPECT_EQ(
      ::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
      DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(WinUtilTest, HomeEditionIsNeverDeviceManaged) {
  EXPECT_FALSE(
      internal::IsDeviceRegisteredWithManagement(WindowsEdition::kHome));
  // The Home answer must come before the library is loaded, so the module must be absent.
  EXPECT_EQ(::GetModuleHandleW(L"MDMRegistration.dll"), nullptr);
}

}  // namespace
}  // namespace base::win
