// Queries and settings of the Windows environment: device management and
// directory membership, User Account Control, the windowing system call
// policy, DPI awareness, power throttling, kernel object types, window
// classes. Answers that cannot change during a run are computed once.
#ifndef BASE_WIN_WIN_UTIL_H_
#define BASE_WIN_WIN_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace base {
struct NativeLibraryLoadError;
}  // namespace base

namespace base::win {

// False when the process runs under the mitigation that disallows the
// windowing system calls (user32 and gdi32 then fail); computed once.
bool IsSystemCallDisablePolicyOff();

// Enrolled with a device-management service; always false on Home editions.
bool IsDeviceRegisteredWithManagement();
// A member of an Active Directory domain.
bool IsDomainJoined();
// Joined to Azure Active Directory.
bool IsAzureAdJoined();
// Read each time: UAC is on unless "EnableLUA" is a DWORD 0.
bool IsUserAccountControlOn();

// Makes the process per-monitor DPI aware (version 2 where the system has
// it) unless the windowing system calls are disallowed.
void EnableHighDpiSupport();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::wstring GuidToString(const GUID& guid);

// The kernel's type name of the object ("Event", "File", ...). Returns the
// NTSTATUS of the query; `name` is set only on success. Null and pseudo
// handles give STATUS_INVALID_HANDLE.
LONG GetObjectTypeName(HANDLE handle, std::wstring* name);

// The calling thread's last NTSTATUS, for after a failed native call.
LONG GetLastNtStatus();

enum class PowerThrottlingMode {
  kAutomatic = 0,  // The system decides.
  kOff = 1,
  kOn = 2,
};

// Execution-speed throttling of `process`; false before Windows 11 22H2 or
// when the system refuses.
bool SetProcessPowerThrottling(HANDLE process, PowerThrottlingMode mode);

// A window-class record whose instance is the module that holds
// `window_proc`.
WNDCLASSEXW FillWindowClass(const wchar_t* class_name,
                            WNDPROC window_proc,
                            UINT style = 0,
                            int class_extra_bytes = 0,
                            int window_extra_bytes = 0,
                            HCURSOR cursor = nullptr,
                            HBRUSH background = nullptr,
                            const wchar_t* menu_name = nullptr,
                            HICON large_icon = nullptr,
                            HICON small_icon = nullptr);

// "user32.dll", loaded and pinned once per process; null with the error of
// that attempt when it could not be loaded.
HMODULE PinnedUser32(NativeLibraryLoadError* error = nullptr);

enum class WindowsEdition;

namespace internal {

// IsDeviceRegisteredWithManagement on a system of `edition`.
bool IsDeviceRegisteredWithManagement(WindowsEdition edition);

// IsUserAccountControlOn reading the policy under `root`\`subkey`.
bool IsUserAccountControlOnAt(HKEY root, const wchar_t* subkey);

// Sets or clears the execution-speed bit for `mode`, keeping the others.
void ApplyPowerThrottlingMode(PowerThrottlingMode mode,
                              PROCESS_POWER_THROTTLING_STATE* state);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_WIN_UTIL_H_
