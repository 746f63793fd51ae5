/*
 * Checks that a Home edition gets false and that the answer comes without the management library
 * being loaded.
 */
#include "base/win/enrollment.h"

#include <windows.h>

#include <string>

#include "base/win/windows_version.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(EnrollmentTest, HomeEditionIsNeverDeviceManaged) {
  EXPECT_FALSE(
      internal::IsDeviceRegisteredWithManagement(WindowsEdition::kHome));
  EXPECT_EQ(::GetModuleHandleW(L"MDMRegistration.dll"), nullptr);
}

}  // namespace
}  // namespace base::win
