/*
 * Applies the hardening settings to the test process itself and observes them through COM and the
 * loader. Because they are process-wide, the DLL search order is put back at the end, while heap
 * termination stays on.
 */
#include "brisel/updater/util/process_hardening.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>

#include "base/test/wine.h"
#include "base/win/com_apartment_scope.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(ProcessHardeningTest, ComExceptionsAreNotHandled) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ASSERT_TRUE(com.Succeeded());
  ASSERT_EQ(DisableComExceptionHandling(), S_OK);
  static constexpr CLSID kGlobalOptions = {
      0x0000034B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  // A second object, to show that the value is held by COM and not by the instance that set it.
  IGlobalOptions* options = nullptr;
  ASSERT_EQ(::CoCreateInstance(kGlobalOptions, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalOptions,
                               reinterpret_cast<void**>(&options)),
            S_OK);
  ULONG_PTR value = 0;
  EXPECT_EQ(options->Query(COMGLB_EXCEPTION_HANDLING, &value), S_OK);
  options->Release();
  // Placed after the query, so the calls themselves are still checked there and only the value is
  // not.
  SKIP_UNDER_WINE("the COM global options keep no values: Query answers 0");
  EXPECT_EQ(value, static_cast<ULONG_PTR>(COMGLB_EXCEPTION_DONOT_HANDLE));
}

TEST(ProcessHardeningTest, HeapAndDllSearchSettingsAreAccepted) {
  EXPECT_TRUE(EnableProcessHeapMetadataProtection());
  // Fatal, since the load below proves nothing without the restriction.
  ASSERT_TRUE(SetDefaultDllDirectoriesToSystem32());
  // A library beside the test is out of reach now; one of the system
  // directory still loads.
  HMODULE system_library = ::LoadLibraryExW(L"version.dll", nullptr, 0);
  EXPECT_NE(system_library, nullptr);
  if (system_library) {
    ::FreeLibrary(system_library);
  }
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

}  // namespace
}  // namespace updater
