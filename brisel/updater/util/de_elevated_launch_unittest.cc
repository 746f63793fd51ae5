/*
 * Runs the launch for real: a child program is asked to signal a named event, which proves that it
 * started, and a missing program must give a failure. What can be checked depends on whether the
 * test itself runs elevated.
 */
#include "brisel/updater/util/de_elevated_launch.h"

#include <windows.h>

#include <shlobj.h>

#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/rand_util.h"
#include "base/test/wine.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/test/process_test_child_path.h"
#include "brisel/updater/util/win_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(RunDeElevatedCmdLineTest, StartsTheProgram) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kSingleThreaded);
  const std::wstring name =
      L"Local\\updater_de_elevated_" + std::to_wstring(base::RandomUint64());
  // Manual-reset and unsignalled, and created before the launch, so that it exists when the child
  // looks for the name. The random number keeps simultaneous runs apart.
  base::win::ScopedHandle event(
      ::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(event.IsValid());
  const HRESULT hr = RunDeElevatedCmdLine(
      base::QuoteArgument(test::ProcessTestChildPath().value()) + L" signal " +
      name);
  // Only a failure on the shell route may be skipped; a direct launch has to work everywhere.
  if (FAILED(hr) && ::IsUserAnAdmin() && IsUACOn()) {
    // Through the shell's windows, which need a desktop shell.
    SKIP_UNDER_WINE("no shell windows of a desktop shell to run through");
  }
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(::WaitForSingleObject(event.Get(), 60000), WAIT_OBJECT_0);
}

TEST(RunDeElevatedCmdLineTest, AMissingProgramFailsWhenStartedDirectly) {
  if (::IsUserAnAdmin() && IsUACOn()) {
    GTEST_SKIP() << "the shell reports no failure of the program it starts";
  }
  const HRESULT hr = RunDeElevatedCmdLine(L"\"C:\\no\\such\\program.exe\"");
  EXPECT_TRUE(FAILED(hr));
}

}  // namespace
}  // namespace updater
