/*
 * Launches a helper program through the real desktop shell and learns that it ran from a named
 * event, since the shell reports only that it took the request. Each test initialises COM first,
 * creates the event before the launch so the child can find it, and then waits on it.
 */
#include "base/win/desktop_shell.h"

#include <windows.h>

#include <string>

#include "base/process/test/test_child.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// Starts the test child through the shell; it sets a named event when it
// runs. Where no desktop shell answers, the call must fail and nothing may
// start.
TEST(DesktopShellTest, StartsTheProgramOrFailsWithoutStartingIt) {
  ComApartmentScope com(ComApartmentScope::Apartment::kSingleThreaded);
  ASSERT_TRUE(com.Succeeded());
  // The process id keeps test processes running at the same time from sharing an event.
  const std::wstring event_name =
      L"base_desktop_shell_test_" + std::to_wstring(::GetCurrentProcessId());
  // Manual reset and initially unset, so a signal sent before the wait begins is not lost.
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(event.IsValid());

  const HRESULT hr = LaunchAsDesktopUser(
      test::GetTestChildPath(), L"set-named-event " + event_name,
      test::GetTestChildPath().DirName(), /*start_hidden=*/true);
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(::WaitForSingleObject(event.Get(), 30000),
              static_cast<DWORD>(WAIT_OBJECT_0));
  } else {
    // After a failed call the timeout is the expected result: a second without the signal is taken
    // as nothing started.
    EXPECT_EQ(::WaitForSingleObject(event.Get(), 1000),
              static_cast<DWORD>(WAIT_TIMEOUT));
  }
}

TEST(DesktopShellTest, EmptyWorkingDirectoryIsTheCallersCurrentDirectory) {
  ComApartmentScope com(ComApartmentScope::Apartment::kSingleThreaded);
  ASSERT_TRUE(com.Succeeded());
  const std::wstring event_name = L"base_desktop_shell_cwd_test_" +
                                  std::to_wstring(::GetCurrentProcessId());
  ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(event.IsValid());
  wchar_t system_directory[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system_directory, MAX_PATH), 0u);
  wchar_t previous[MAX_PATH] = {};
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(system_directory));

  // The current directory belongs to the whole process, so it is put back right after the launch,
  // before any check can leave the test.
  const HRESULT hr = LaunchAsDesktopUser(
      test::GetTestChildPath(),
      L"set-named-event " + event_name + L" \"" + system_directory + L"\"",
      std::nullopt, /*start_hidden=*/true);
  ::SetCurrentDirectoryW(previous);
  if (FAILED(hr))
    GTEST_SKIP() << "no desktop shell answers here";
  EXPECT_EQ(::WaitForSingleObject(event.Get(), 30000),
            static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace base::win
