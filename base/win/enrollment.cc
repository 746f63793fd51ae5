/*
 * Answers whether the machine is managed or joined to a directory, asking the system once per
 * question and keeping the answer in a function-local static, which the language initializes only
 * once even with several threads. The management and Azure lookups load a system library, resolve
 * its exports by name and unload it again. A failure on the way becomes false and is kept for the
 * rest of the run like a real negative.
 */
#include "base/win/enrollment.h"

#include <windows.h>

#include <shlwapi.h>

#include <atomic>

#include "base/location.h"
#include "base/metrics/histogram_functions.h"
#include "base/native_library.h"
#include "base/threading/thread_priority_scope.h"
#include "base/time/time.h"
#include "base/win/windows_version.h"

namespace base::win {

bool IsDeviceRegisteredWithManagement() {
  return internal::IsDeviceRegisteredWithManagement(
      WindowsVersionInfo::Get().edition());
}

namespace internal {

bool IsDeviceRegisteredWithManagement(WindowsEdition edition) {
  // Device management needs a Professional or higher edition.
  if (edition == WindowsEdition::kHome)
    return false;
  // The edition is tested before this static, so a Home call neither loads the library nor fixes
  // the answer for a later call with another edition.
  static const bool registered = [] {
    static std::atomic<bool> loaded_before{false};
    ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE,
                                                      &loaded_before);
    HMODULE library = LoadSystemLibrary(L"MDMRegistration.dll", nullptr);
    if (!library)
      return false;
    using IsRegisteredFunction = HRESULT(WINAPI*)(BOOL*, DWORD, LPWSTR);
    const auto is_registered = reinterpret_cast<IsRegisteredFunction>(
        GetFunctionPointerFromNativeLibrary(
            library, "IsDeviceRegisteredWithManagement"));
    bool result = false;
    if (is_registered) {
      BOOL is_device_registered = FALSE;
      const HRESULT hr = is_registered(&is_device_registered, 0, nullptr);
      // A failed HRESULT gives false whatever the BOOL holds.
      result = SUCCEEDED(hr) && is_device_registered;
    }
    UnloadNativeLibrary(library);
    return result;
  }();
  return registered;
}

}  // namespace internal

bool IsDomainJoined() {
  static const bool joined = ::IsOS(OS_DOMAINMEMBER) != FALSE;
  return joined;
}

bool IsAzureAdJoined() {
  static const bool joined = [] {
    const TimeTicks start = TimeTicks::Now();
    static std::atomic<bool> loaded_before{false};
    ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE,
                                                      &loaded_before);
    HMODULE library = LoadSystemLibrary(L"netapi32.dll", nullptr);
    if (!library)
      return false;
    // The join information record begins with its join type.
    struct JoinInformation {
      int join_type;
    };
    using GetJoinFunction = HRESULT(WINAPI*)(LPCWSTR, JoinInformation**);
    using FreeJoinFunction = void(WINAPI*)(JoinInformation*);
    const auto get_join =
        reinterpret_cast<GetJoinFunction>(GetFunctionPointerFromNativeLibrary(
            library, "NetGetAadJoinInformation"));
    const auto free_join =
        reinterpret_cast<FreeJoinFunction>(GetFunctionPointerFromNativeLibrary(
            library, "NetFreeAadJoinInformation"));
    if (!get_join) {
      UnloadNativeLibrary(library);
      return false;
    }
    JoinInformation* information = nullptr;
    const HRESULT hr = get_join(nullptr, &information);
    // The call can succeed and still leave the pointer null, which means the machine is not
    // joined.
    const bool is_joined = information && SUCCEEDED(hr);
    // The record is the caller's to release, through the library's own function and so before the
    // library is unloaded.
    if (information && free_join)
      free_join(information);
    UnloadNativeLibrary(library);
    // Recorded at most once per process, and not when the library or the export was missing.
    UmaHistogramTimes("EnterpriseCheck.AzureADJoinStatusCheckTime",
                      TimeTicks::Now() - start);
    return is_joined;
  }();
  return joined;
}

}  // namespace base::win
