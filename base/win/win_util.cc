/*
 * Answers questions about the machine and the process through Windows APIs, and changes DPI and
 * power settings. The device-management, Azure and DPI entry points are looked up by name at run
 * time, and a missing one leads to a negative answer or an older call. Function-local statics hold
 * the answers that are computed once, by the first caller, while other threads wait for it. The
 * UAC and power-throttling functions ask the system on each call and leave their decisions to
 * helpers in `internal`, which take the key or the state as an argument.
 */
#include "base/win/win_util.h"

#include <windows.h>

#include <shellscalingapi.h>
#include <shlwapi.h>
#include <winternl.h>

#include <atomic>
#include <cwchar>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/metrics/histogram_functions.h"
#include "base/native_library.h"
#include "base/threading/scoped_thread_priority.h"
#include "base/threading/thread_restrictions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "base/win/windows_version.h"

namespace base::win {

namespace {

constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// ntdll.dll is mapped into every Windows process, so its handle is found without loading anything
// or taking a reference. A name that is not exported gives null.
FARPROC GetNtdllFunction(const char* name) {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name);
}

}  // namespace

bool IsSystemCallDisablePolicyOff() {
  static const bool policy_off = [] {
    PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy = {};
    // A failed query counts as "policy off", so EnableHighDpiSupport goes on to use user32.
    if (!::GetProcessMitigationPolicy(::GetCurrentProcess(),
                                      ProcessSystemCallDisablePolicy, &policy,
                                      sizeof(policy))) {
      return true;
    }
    return (policy.Flags & 1) == 0;  // DisallowWin32kSystemCalls
  }();
  return policy_off;
}

bool IsDeviceRegisteredWithManagement() {
  return internal::IsDeviceRegisteredWithManagement(
      WindowsVersionInfo::Get().edition());
}

namespace internal {

// The edition test stands outside the cached part, so a call for Home neither loads the library
// nor fixes the answer for later calls. Among the other editions the first result holds for the
// whole process, whichever edition is passed.
bool IsDeviceRegisteredWithManagement(WindowsEdition edition) {
  // Device management needs a Professional or higher edition.
  if (edition == WindowsEdition::kHome)
    return false;
  static const bool registered = [] {
    static std::atomic<bool> loaded_before{false};
    // Must be declared before the load, so that the scope is in force while the loader runs.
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
    // When the export is missing, `result` stays false and the library is still unloaded below.
    if (is_registered) {
      BOOL is_device_registered = FALSE;
      const HRESULT hr = is_registered(&is_device_registered, 0, nullptr);
      result = SUCCEEDED(hr) && is_device_registered;
    }
    // `is_registered` points into this library, so the unload has to follow the call.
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
    // Taken before the library is loaded, so the histogram time includes the load. The early
    // returns record nothing, and the cached result means at most one sample per process.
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
    // Success alone is not enough: the call must also have given a record. The answer is kept in a
    // bool because the record is freed before it is returned.
    const bool is_joined = information && SUCCEEDED(hr);
    if (information && free_join)
      free_join(information);
    UnloadNativeLibrary(library);
    UmaHistogramTimes("EnterpriseCheck.AzureADJoinStatusCheckTime",
                      TimeTicks::Now() - start);
    return is_joined;
  }();
  return joined;
}

bool IsUserAccountControlOn() {
  return internal::IsUserAccountControlOnAt(
      HKEY_LOCAL_MACHINE,
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System");
}

void EnableHighDpiSupport() {
  if (!IsSystemCallDisablePolicyOff())
    return;
  using SetContextFunction = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // The cached pointer stays valid because user32 is pinned and cannot be unloaded. It is null
  // when the library or the export is missing.
  static const auto set_context = [] {
    HMODULE user32 = PinnedUser32();
    return user32 ? reinterpret_cast<SetContextFunction>(
                        GetFunctionPointerFromNativeLibrary(
                            user32, "SetProcessDpiAwarenessContext"))
                  : nullptr;
  }();
  // Goes from the most capable setting to the least: per-monitor version 2, then per-monitor, then
  // system-wide awareness. Each step runs only if the one before it was unavailable or failed.
  if (set_context && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    return;
  }
  if (FAILED(::SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE)))
    ::SetProcessDPIAware();
}

std::wstring GuidToString(const GUID& guid) {
  // 32 digits, 4 hyphens and 2 braces make 38 characters; the 39th is the terminator.
  wchar_t buffer[39] = {};
  ::swprintf(buffer, std::size(buffer),
             L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
             guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
             guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
  return std::wstring(buffer);
}

// Pseudo handles are turned away before the query, since the kernel would otherwise resolve them
// to the current process or thread. Every early return leaves `name` as it was.
LONG GetObjectTypeName(HANDLE handle, std::wstring* name) {
  if (!IsHandleValue(handle))
    return kStatusInvalidHandle;
  using NtQueryObjectFunction =
      NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const auto nt_query_object = reinterpret_cast<NtQueryObjectFunction>(
      GetNtdllFunction("NtQueryObject"));
  // Room for the record and a type name of up to 32 characters.
  alignas(PUBLIC_OBJECT_TYPE_INFORMATION) BYTE buffer[168] = {};
  ULONG needed = 0;
  const NTSTATUS status = nt_query_object(handle, ObjectTypeInformation, buffer,
                                          sizeof(buffer), &needed);
  // The type name did not fit in `buffer`. The needed size goes into a crash key before the dump
  // is taken, so that the dump carries it, and is cleared afterwards so that later reports do not.
  if (status == kStatusInfoLengthMismatch) {
    static debug::CrashKeyString* const length_key = debug::AllocateCrashKey(
        "NtQueryObject-type_info_length", debug::Size32);
    debug::SetCrashKey(length_key, std::to_string(needed));
    debug::DumpWithoutCrashing(
        Location("GetObjectTypeName", __FILE__, __LINE__), Days(1));
    debug::ClearCrashKey(length_key);
    return status;
  }
  // NTSTATUS values with the top bit set are warnings and errors, which are negative as a LONG.
  if (status < 0)
    return status;
  const auto* information =
      reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  // `Length` counts bytes, not characters: "Event" has 10, and 10 / 2 gives 5. The name lies
  // inside `buffer`, so it is copied out before the function returns.
  name->assign(information->TypeName.Buffer,
               information->TypeName.Length / sizeof(wchar_t));
  return status;
}

LONG GetLastNtStatus() {
  using RtlGetLastNtStatusFunction = NTSTATUS(NTAPI*)();
  static const auto get_last_status =
      reinterpret_cast<RtlGetLastNtStatusFunction>(
          GetNtdllFunction("RtlGetLastNtStatus"));
  CHECK(get_last_status);
  return get_last_status();
}

bool SetProcessPowerThrottling(HANDLE process, PowerThrottlingMode mode) {
  if (GetWindowsVersion() < WindowsVersion::kWin11Build22621)
    return false;
  // The current state is read, changed and written back, so throttling bits other than execution
  // speed keep their settings. A failure of either call gives false.
  PROCESS_POWER_THROTTLING_STATE state = {};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  if (!::GetProcessInformation(process, ProcessPowerThrottling, &state,
                               sizeof(state))) {
    return false;
  }
  internal::ApplyPowerThrottlingMode(mode, &state);
  return ::SetProcessInformation(process, ProcessPowerThrottling, &state,
                                 sizeof(state)) != FALSE;
}

WNDCLASSEXW FillWindowClass(const wchar_t* class_name,
                            WNDPROC window_proc,
                            UINT style,
                            int class_extra_bytes,
                            int window_extra_bytes,
                            HCURSOR cursor,
                            HBRUSH background,
                            const wchar_t* menu_name,
                            HICON large_icon,
                            HICON small_icon) {
  WNDCLASSEXW window_class = {};
  // RegisterClassExW rejects a record whose size is not filled in.
  window_class.cbSize = sizeof(window_class);
  window_class.style = style;
  window_class.lpfnWndProc = window_proc;
  window_class.cbClsExtra = class_extra_bytes;
  window_class.cbWndExtra = window_extra_bytes;
  // The module that holds the window procedure owns the class.
  HMODULE module = nullptr;
  // With the FROM_ADDRESS flag the second argument is an address inside the module, not a name. No
  // reference is added, so nothing has to be released, but the module must stay loaded while the
  // class is in use. An address outside any loaded module ends the process.
  CHECK(::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<const char*>(window_proc),
                             &module));
  window_class.hInstance = module;
  window_class.hIcon = large_icon;
  window_class.hCursor = cursor;
  window_class.hbrBackground = background;
  // The record keeps the two name pointers, not copies, so the strings must live until the class
  // is registered.
  window_class.lpszMenuName = menu_name;
  window_class.lpszClassName = class_name;
  window_class.hIconSm = small_icon;
  return window_class;
}

HMODULE PinnedUser32(NativeLibraryLoadError* error) {
  struct Pinned {
    HMODULE module;
    NativeLibraryLoadError error;
  };
  // Loading is tried once per process. After a failure, later calls do not try again but hand out
  // the same stored error.
  static const Pinned pinned = [] {
    Pinned result = {};
    result.module = PinSystemLibrary(L"user32.dll", &result.error);
    return result;
  }();
  if (!pinned.module && error)
    *error = pinned.error;
  return pinned.module;
}

namespace internal {

bool IsUserAccountControlOnAt(HKEY root, const wchar_t* subkey) {
  // Reading the registry can block, so it is allowed here even on threads that otherwise forbid
  // it.
  ScopedAllowBlocking allow_blocking(
      Location("ScopedAllowBlockingForUserAccountControl", __FILE__, __LINE__));
  RegistryKey key(root, subkey, KEY_READ);
  DWORD enable_lua = 0;
  // Any failed read, be it a missing key, a missing value or another type, counts as on; only a
  // stored DWORD 0 gives false.
  return key.ReadValueDW(L"EnableLUA", &enable_lua) != ERROR_SUCCESS ||
         enable_lua != 0;
}

// `ControlMask` says which mechanisms the caller decides, and `StateMask` whether those are on.
// With both masks at 5 (execution speed 1, timer resolution 4), kOff leaves control 5 and state 4,
// while kAutomatic leaves 4 in both.
void ApplyPowerThrottlingMode(PowerThrottlingMode mode,
                              PROCESS_POWER_THROTTLING_STATE* state) {
  constexpr ULONG kExecutionSpeed = PROCESS_POWER_THROTTLING_EXECUTION_SPEED;
  switch (mode) {
    case PowerThrottlingMode::kOn:
      state->ControlMask |= kExecutionSpeed;
      state->StateMask |= kExecutionSpeed;
      break;
    case PowerThrottlingMode::kOff:
      state->ControlMask |= kExecutionSpeed;
      state->StateMask &= ~kExecutionSpeed;
      break;
    // Clearing the control bit hands the decision back to the system; the state bit is cleared
    // too, as it must not be set without its control bit.
    case PowerThrottlingMode::kAutomatic:
      state->ControlMask &= ~kExecutionSpeed;
      state->StateMask &= ~kExecutionSpeed;
      break;
  }
}

}  // namespace internal

}  // namespace base::win
