/*
 * Asks the kernel about handles through functions of ntdll.dll that are looked up at run time.
 * Both handle queries turn away values that are not real handles, call NtQueryObject and write
 * their output only on success. Each looked-up pointer is kept in a function-local static, so the
 * lookup happens once per process.
 */
#include "base/win/nt_object.h"

#include <winternl.h>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base::win {

namespace {

constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// ntdll.dll is loaded in every Windows process, so its module handle can be fetched without
// loading it or holding a reference.
FARPROC GetNtdllFunction(const char* name) {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name);
}

using NtQueryObjectFunction =
    NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

NtQueryObjectFunction GetNtQueryObject() {
  static const auto nt_query_object = reinterpret_cast<NtQueryObjectFunction>(
      GetNtdllFunction("NtQueryObject"));
  return nt_query_object;
}

}  // namespace

LONG GetObjectTypeName(HANDLE handle, std::wstring* name) {
  // Returns before any query, so `name` keeps its old value.
  if (!IsHandleValue(handle))
    return kStatusInvalidHandle;
  const NtQueryObjectFunction nt_query_object = GetNtQueryObject();
  // Room for the record and a type name of up to 32 characters.
  alignas(PUBLIC_OBJECT_TYPE_INFORMATION) BYTE buffer[168] = {};
  ULONG needed = 0;
  // In a 64-bit build the record takes 104 bytes, which leaves 64 bytes for the name, or 32 UTF-16
  // units.
  const NTSTATUS status = nt_query_object(handle, ObjectTypeInformation, buffer,
                                          sizeof(buffer), &needed);
  // The name did not fit. The size the kernel asked for is reported in a dump, and the caller
  // still gets the failure status.
  if (status == kStatusInfoLengthMismatch) {
    static debug::CrashKeyString* const length_key = debug::AllocateCrashKey(
        "NtQueryObject-type_info_length", debug::Size32);
    // Set before the dump so that the dump carries it, and cleared afterwards so that later ones
    // do not.
    debug::SetCrashKey(length_key, std::to_string(needed));
    debug::DumpWithoutCrashing(
        Location("GetObjectTypeName", __FILE__, __LINE__), Days(1));
    debug::ClearCrashKey(length_key);
    return status;
  }
  // Error and warning statuses are negative; zero and informational ones count as success.
  if (status < 0)
    return status;
  const auto* information =
      reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  // Length is in bytes: "Event" has 10, which gives 5 characters. The text lies in the local
  // buffer, so it must be copied before returning.
  name->assign(information->TypeName.Buffer,
               information->TypeName.Length / sizeof(wchar_t));
  return status;
}

LONG GetGrantedAccess(HANDLE handle, ACCESS_MASK* access) {
  if (!IsHandleValue(handle))
    return kStatusInvalidHandle;
  const NtQueryObjectFunction nt_query_object = GetNtQueryObject();
  // This record has a fixed size, so the needed length is not requested.
  PUBLIC_OBJECT_BASIC_INFORMATION information = {};
  const NTSTATUS status =
      nt_query_object(handle, ObjectBasicInformation, &information,
                      sizeof(information), nullptr);
  if (status >= 0)
    *access = information.GrantedAccess;
  return status;
}

LONG GetLastNtStatus() {
  using RtlGetLastNtStatusFunction = NTSTATUS(NTAPI*)();
  static const auto get_last_status =
      reinterpret_cast<RtlGetLastNtStatusFunction>(
          GetNtdllFunction("RtlGetLastNtStatus"));
  CHECK(get_last_status);
  // The value belongs to the thread and later system calls may overwrite it, so call this right
  // after the failure.
  return get_last_status();
}

}  // namespace base::win
