/*
 * Implements the owned process handle and the start-up settings that end the process on heap
 * corruption or exhausted memory. A Process is empty, holds a handle, or stands for the calling
 * process through a flag with no stored handle. Handle() turns that flag into the pseudo-handle,
 * so waiting, ending and prioritising share one path for all three states. The memory settings
 * lead failures of operator new, the C runtime and the page allocator to OnResourceExhausted.
 */
#include "base/process/process.h"

#include <limits>
#include <new>

#include "allocator/allocator_shim.h"
#include "allocator/crt_heap.h"
#include "allocator/page_allocator.h"
#include "base/check.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/process/memory.h"
#include "base/trace_event/trace_event.h"
#include "base/win/power_throttling.h"

namespace base {

namespace {

// Waiting needs SYNCHRONIZE, reading the exit code and times needs PROCESS_QUERY_INFORMATION.
// PROCESS_SET_INFORMATION, which SetPriorityClass requires, is not included.
constexpr DWORD kTerminationAccess =
    SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE;
constexpr DWORD kTerminateWaitMs = 60'000;

// Cuts to whole milliseconds, so 1999 microseconds become 1 ms, and negative timeouts become 0.
DWORD TimeoutToMilliseconds(TimeDelta timeout) {
  if (timeout.is_max())
    return INFINITE;
  if (timeout.is_min())
    return 0;
  const int64_t ms = timeout.InMicroseconds() / 1000;
  if (ms < 0)
    return 0;
  // A plain cast would wrap: 4294967297 ms would turn into a wait of 1 ms. The largest DWORD is
  // itself INFINITE, so longer timeouts join it.
  if (ms > static_cast<int64_t>(std::numeric_limits<DWORD>::max()))
    return INFINITE;
  return static_cast<DWORD>(ms);
}

// Retries the allocation while the allocator can still give back its
// reserved address space; otherwise ends the process as out of memory.
int OutOfMemoryNewHandler(size_t size) {
  // A nonzero result tells the C runtime to try the allocation again.
  if (partition_alloc::ReleaseReservation())
    return 1;
  OnResourceExhausted(size);
}

// The language runtime's handler is told no size.
void OutOfMemoryObjectHandler() {
  // The result can be dropped, because operator new retries whenever its handler returns; giving
  // up means not returning at all.
  OutOfMemoryNewHandler(0);
}

}  // namespace

Process::Process(ProcessHandle handle) {
  // The current-process pseudo-handle has the value -1, the same as INVALID_HANDLE_VALUE, so that
  // value stops here as well.
  CHECK(handle != ::GetCurrentProcess())
      << "use Process::Current() for the calling process";
  process_.Set(handle);
}

Process::Process(Process&& other) noexcept
    : process_(std::move(other.process_)),
      is_current_process_(other.is_current_process_) {
  // Moving the handle does not touch the flag; left set, the source would still count as the
  // calling process.
  other.is_current_process_ = false;
}

Process& Process::operator=(Process&& other) noexcept {
  // Without this test, a self-move of Current() would clear its own flag and leave it empty.
  if (this != &other) {
    process_ = std::move(other.process_);
    is_current_process_ = other.is_current_process_;
    other.is_current_process_ = false;
  }
  return *this;
}

Process::~Process() = default;

// static
Process Process::Current() {
  Process process;
  // Set after construction, because the constructor refuses the pseudo-handle.
  process.is_current_process_ = true;
  return process;
}

// static
Process Process::Open(ProcessId pid, DWORD access) {
  // OpenProcess returns null on failure, which the constructor takes as no handle.
  return Process(::OpenProcess(access, FALSE, pid));
}

// static
Process Process::OpenForTermination(ProcessId pid) {
  return Open(pid, kTerminationAccess);
}

// static
Process Process::OpenWithExtraPrivileges(ProcessId pid) {
  return Open(pid, kTerminationAccess | PROCESS_DUP_HANDLE | PROCESS_VM_READ);
}

Process Process::Duplicate() const {
  // This comes before the validity test, since the calling process stores no handle and would
  // otherwise duplicate to an empty object.
  if (is_current_process_)
    return Current();
  if (!process_.IsValid())
    return Process();
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process_.Get(),
                         ::GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return Process();
  }
  return Process(duplicate);
}

ProcessHandle Process::Release() {
  // The flag stays set, so the object goes on standing for the calling process; the pseudo-handle
  // needs no closing.
  if (is_current_process_)
    return ::GetCurrentProcess();
  return process_.Take();
}

bool Process::IsValid() const {
  return process_.IsValid() || is_current_process_;
}

ProcessHandle Process::Handle() const {
  return is_current_process_ ? ::GetCurrentProcess() : process_.Get();
}

ProcessId Process::Pid() const {
  return GetProcId(Handle());
}

Time Process::CreationTime() const {
  FILETIME creation, exit, kernel, user;
  if (!::GetProcessTimes(Handle(), &creation, &exit, &kernel, &user))
    return Time();
  return Time::FromFileTime(creation);
}

bool Process::WaitForExit(int* exit_code) const {
  return WaitForExitWithTimeout(TimeDelta::Max(), exit_code);
}

bool Process::WaitForExitWithTimeout(TimeDelta timeout, int* exit_code) const {
  TRACE_EVENT("base", "Process::WaitForExitWithTimeout");
  // A timeout and a failed wait, such as one on an empty object, both give false.
  if (::WaitForSingleObject(Handle(), TimeoutToMilliseconds(timeout)) !=
      WAIT_OBJECT_0) {
    return false;
  }
  // Read into a local first, so that the caller's variable is written only on success.
  DWORD code = 0;
  if (!::GetExitCodeProcess(Handle(), &code))
    return false;
  if (exit_code)
    *exit_code = static_cast<int>(code);
  return true;
}

// The exit code takes effect only if this call ends the process; one that has already exited keeps
// its own.
bool Process::Terminate(int exit_code, bool wait) const {
  if (::TerminateProcess(Handle(), static_cast<UINT>(exit_code))) {
    // TerminateProcess returns before the process is gone. The result of this wait is not
    // examined, so true means that the request was accepted.
    if (wait)
      ::WaitForSingleObject(Handle(), kTerminateWaitMs);
    return true;
  }
  // Ending a process that is already on its way out fails; that is success
  // once it is gone.
  if (!wait)
    return false;
  // Other failures, such as a handle without the right to terminate, get here too and can take the
  // full minute before false is returned.
  if (::WaitForSingleObject(Handle(), kTerminateWaitMs) != WAIT_OBJECT_0)
    return false;
  DWORD code = 0;
  ::GetExitCodeProcess(Handle(), &code);
  return true;
}

bool Process::SetPriority(Priority priority) {
  if (FeatureList::IsEnabled(features::kUseEcoQoSForBackgroundProcess)) {
    // Throttling is advice to the system; the priority class decides.
    win::SetProcessPowerThrottling(Handle(),
                                   priority == Priority::kUserBlocking
                                       ? win::PowerThrottlingMode::kAutomatic
                                       : win::PowerThrottlingMode::kOn);
  }
  // Also covers a value outside the three enumerators, which no case catches.
  DWORD priority_class = NORMAL_PRIORITY_CLASS;
  switch (priority) {
    case Priority::kUserBlocking:
      priority_class =
          FeatureList::IsEnabled(features::kUserBlockingAboveNormalPriority)
              ? ABOVE_NORMAL_PRIORITY_CLASS
              : NORMAL_PRIORITY_CLASS;
      break;
    case Priority::kBestEffort:
      priority_class = IDLE_PRIORITY_CLASS;
      break;
    case Priority::kUserVisible:
      priority_class = NORMAL_PRIORITY_CLASS;
      break;
  }
  return ::SetPriorityClass(Handle(), priority_class) != 0;
}

void EnableTerminationOnHeapCorruption() {
  ::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
}

void EnableTerminationOnOutOfMemory() {
  // Serves operator new, whose handler takes no argument.
  std::set_new_handler(&OutOfMemoryObjectHandler);
  // Commits the allocator cannot get end the process the same way.
  partition_alloc::SetOutOfMemoryFunction(&OnOutOfMemory);
  // Failed calls of the C runtime's allocation functions reach the same
  // handler.
  using SetNewHandler = partition_alloc::CrtNewHandler(__cdecl*)(
      partition_alloc::CrtNewHandler);
  const auto set_new_handler =
      reinterpret_cast<SetNewHandler>(reinterpret_cast<void*>(
          partition_alloc::GetCrtFunction(
              "_set_new_handler", "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")));
  // If the lookup finds nothing, the registrations above still hold.
  if (set_new_handler)
    set_new_handler(&OutOfMemoryNewHandler);
  // In the C runtime, new mode 1 makes a failing malloc call the new handler instead of just
  // returning null.
  partition_alloc::SetNewMode(1);
}

}  // namespace base
