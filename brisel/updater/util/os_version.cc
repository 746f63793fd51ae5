/*
 * Asks ntdll for the running system's version and tests it against a stored record.
 * CompareOSVersions calls GetOSVersion only to decide which fields count, then leaves the verdict
 * to VerifyVersionInfoW. An unreadable version counts as a different release, so the build number
 * is then left out.
 */
#include "brisel/updater/util/os_version.h"

#include <windows.h>

#include "base/check.h"

namespace updater {

std::optional<OSVERSIONINFOEXW> GetOSVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // Looked up on the first call and kept; ntdll stays mapped for the life of the process.
  static const auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW version = {};
  // RtlGetVersion goes by this size to fill the service pack fields too.
  version.dwOSVersionInfoSize = sizeof(version);
  if (!rtl_get_version || rtl_get_version(&version) < 0 ||
      version.dwMajorVersion == 0) {
    return std::nullopt;
  }
  return version;
}

bool CompareOSVersions(const OSVERSIONINFOEXW& version, BYTE op) {
  CHECK(op);
  const std::optional<OSVERSIONINFOEXW> running = GetOSVersion();
  const bool same_release =
      running && running->dwMajorVersion == version.dwMajorVersion &&
      running->dwMinorVersion == version.dwMinorVersion &&
      running->wServicePackMajor == version.wServicePackMajor &&
      running->wServicePackMinor == version.wServicePackMinor;
  DWORDLONG conditions = 0;
  // Conditions are set for five fields, but only those in `fields` are tested.
  for (DWORD field : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR,
                      VER_SERVICEPACKMINOR, VER_BUILDNUMBER}) {
    conditions = ::VerSetConditionMask(conditions, field, op);
  }
  const DWORD fields = same_release
                           ? VER_BUILDNUMBER
                           : VER_MAJORVERSION | VER_MINORVERSION |
                                 VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
  OSVERSIONINFOEXW copy = version;
  copy.dwOSVersionInfoSize = sizeof(copy);
  return ::VerifyVersionInfoW(&copy, fields, conditions);
}

}  // namespace updater
