/*
 * Answers questions about process ids and handles. The parent's id is read through ntdll's
 * NtQueryInformationProcess, whose address is looked up at run time. Ids that cannot be read come
 * back as 0, but GetProcId stops the process when given an invalid handle.
 */
#include "base/process/process_handle.h"

#include <winternl.h>

#include "base/check.h"

namespace base {

namespace {

// ntdll's own layout of ProcessBasicInformation (48 bytes on 64-bit).
struct BasicProcessInformation {
  NTSTATUS exit_status;
  void* peb_base_address;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR inherited_from_unique_process_id;
};
// Padding after the two 4-byte members brings each of the six members to 8 bytes, 48 in all; a
// 32-bit build stops here.
static_assert(sizeof(BasicProcessInformation) == 48);

using NtQueryInformationProcessFunction =
    NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

NtQueryInformationProcessFunction GetNtQueryInformationProcess() {
  // Looked up on the first call only; a null result is kept as well.
  static const auto function =
      reinterpret_cast<NtQueryInformationProcessFunction>(
          reinterpret_cast<void*>(::GetProcAddress(
              ::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return function;
}

}  // namespace

ProcessId GetCurrentProcId() {
  return ::GetCurrentProcessId();
}

ProcessHandle GetCurrentProcessHandle() {
  return ::GetCurrentProcess();
}

ProcessId GetProcId(ProcessHandle process) {
  // Tested first, as null would otherwise count as an invalid handle and fail the CHECK below.
  if (!process)
    return 0;
  const ProcessId id = ::GetProcessId(process);
  if (id == 0)
    CHECK(::GetLastError() != ERROR_INVALID_HANDLE) << "not a process handle";
  return id;
}

ProcessId GetParentProcessId(ProcessHandle process) {
  const NtQueryInformationProcessFunction query =
      GetNtQueryInformationProcess();
  if (!query)
    return 0;
  BasicProcessInformation info = {};
  const NTSTATUS status =
      query(process, ProcessBasicInformation, &info, sizeof(info), nullptr);
  // NTSTATUS warnings and errors have the top bit set and so are negative.
  if (status < 0)
    return 0;
  // The parent may have exited, and its id may since have passed to another process.
  return static_cast<ProcessId>(info.inherited_from_unique_process_id);
}

}  // namespace base
