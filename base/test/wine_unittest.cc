#include "base/test/wine.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base::test {
namespace {

// The harness runs tests under Wine; on Windows this answer must be false.
TEST(WineDetectionTest, AgreesWithNtdllExport) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(IsRunningUnderWine(),
            ::GetProcAddress(ntdll, "wine_get_version") != nullptr);
}

// The test prefix carries a stand-in for the generator the product loads.
TEST(WinePrefixTest, ProcessPrngIsLoadable) {
  HMODULE lib = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr,
                                 LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(lib, nullptr);
  using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
  auto process_prng =
      reinterpret_cast<ProcessPrngFn>(::GetProcAddress(lib, "ProcessPrng"));
  ASSERT_NE(process_prng, nullptr);
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_TRUE(process_prng(a, sizeof(a)));
  EXPECT_TRUE(process_prng(b, sizeof(b)));
  EXPECT_NE(0, memcmp(a, b, sizeof(a)));
  ::FreeLibrary(lib);
}

// The prefix is set to report Windows 10, which the system requires.
TEST(WinePrefixTest, ReportsWindows10OrLater) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
  ASSERT_NE(rtl_get_version, nullptr);
  OSVERSIONINFOW info = {sizeof(info)};
  ASSERT_EQ(rtl_get_version(&info), 0);
  EXPECT_GE(info.dwMajorVersion, 10u);
}

// The application manifest declares Windows 10 support; without it the
// documented version query reports 6.2 on Windows 10 and later.
TEST(AppManifestTest, VersionQueryReportsWindows10) {
  OSVERSIONINFOW info = {sizeof(info)};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(::GetVersionExW(&info));
#pragma GCC diagnostic pop
  EXPECT_GE(info.dwMajorVersion, 10u);
}

}  // namespace
}  // namespace base::test
