#include "brisel/updater/util/com_util.h"

#include <windows.h>

#include <string>

#include "base/logging.h"
#include "base/test/check_death.h"
#include "base/test/scoped_log_capture.h"
#include "base/win/com_apartment_scope.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(GuidTextTest, RoundTripsTheBracedForm) {
  constexpr GUID kGuid = {0x6655ec75,
                          0xdfcc,
                          0x4cf6,
                          {0x8d, 0x9c, 0x43, 0xe1, 0x49, 0x5f, 0xaa, 0x81}};
  EXPECT_EQ(StringFromGuid(kGuid), L"{6655EC75-DFCC-4CF6-8D9C-43E1495FAA81}");
  GUID parsed = {};
  ASSERT_TRUE(
      GuidFromString(L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}", &parsed));
  EXPECT_TRUE(IsEqualGUID(parsed, kGuid));
  EXPECT_TRUE(GuidFromString(StringFromGuid(kGuid), nullptr));
  for (const wchar_t* bad :
       {L"6655ec75-dfcc-4cf6-8d9c-43e1495faa81", L"{6655ec75}", L"x",
        L"{6655ec75-dfcc-4cf6-8d9c-43e1495faa8g}"}) {
    EXPECT_FALSE(GuidFromString(bad, nullptr)) << static_cast<const void*>(bad);
  }
}

TEST(GuidTextDeathTest, EmptyTextIsAProgrammingError) {
  EXPECT_CHECK_DEATH(GuidFromString(std::wstring(), nullptr));
}

TEST(OpenCallerProcessTest, OutsideACallLogsWhyNoCallerIsKnown) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-2);
  base::test::ScopedLogCapture capture;
  OpenCallerProcess("CheckForUpdate");
  logging::SetMinLogLevel(old_level);
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_TRUE(capture.lines[0].second.starts_with(
      "CheckForUpdate: Unable to get ICallingProcessInfo interface: 0x"))
      << capture.lines[0].second;
}

}  // namespace
}  // namespace updater
