/*
 * Starts Windows threads and manages their types and names. CreateWithType hands a heap record to
 * ThreadStart, which applies the type, registers the thread, runs the delegate and undoes the
 * registration. A thread's type has two inputs, its base type and its open ThreadTypeScopes; both
 * live in a thread-local state, and each change to them goes through UpdateCurrentThreadType,
 * which calls the system only when the resulting type differs from the one last applied.
 * SetThreadTypeOnHandle goes past that state, since it can't reach another thread's copy.
 */
#include <windows.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_name_registry.h"
#include "base/threading/thread_restrictions.h"
#include "base/win/scoped_handle.h"

namespace base {

namespace {

// The system headers of the toolchain lack the thread form of this record.
struct ThreadPowerThrottlingState {
  ULONG version;
  ULONG control_mask;
  ULONG state_mask;
};
constexpr ULONG kThreadPowerThrottlingCurrentVersion = 1;
constexpr ULONG kThreadPowerThrottlingExecutionSpeed = 0x1;

// The exception a debugger takes as "name this thread".
constexpr DWORD kVcThreadNameException = 0x406D1388;

// Allocated by CreateWithType and owned by it until CreateThread succeeds; from then on
// ThreadStart frees it.
struct ThreadStartParams {
  PlatformThread::Delegate* delegate;
  bool joinable;
  ThreadType thread_type;
};

// One per thread: the open type scopes and the type last applied.
struct ThreadTypeState {
  // Empty until SetCurrentThreadType is called, which is not the same as kDefault: without a base
  // type a kBackground scope can lower the thread.
  std::optional<ThreadType> base_type;
  std::optional<ThreadType> applied_type;
  std::array<int32_t, 6> active_count = {};
  // Bit i is set exactly while active_count[i] is above 0.
  uint32_t active_mask = 0;
};

thread_local ThreadTypeState g_thread_type_state;
thread_local bool g_current_thread_is_io = false;

void CheckValidThreadType(ThreadType thread_type) {
  // The unsigned casts let one comparison reject both ends: -1 becomes 4294967295. The scopes
  // index a six-element array and shift by this value, so it must be checked before they do.
  CHECK(static_cast<uint32_t>(thread_type) <=
        static_cast<uint32_t>(ThreadType::kMaxValue));
}

ThreadType EffectiveThreadType(const ThreadTypeState& state) {
  // Must come first, since __builtin_clz has no defined result for 0.
  if (state.active_mask == 0)
    return state.base_type.value_or(ThreadType::kDefault);
  // The highest set bit is the highest open type: with kUtility (1) and kHighest (4) open the mask
  // is 18, which has 27 leading zeros, and 31 - 27 = 4.
  const auto highest_scope =
      static_cast<ThreadType>(31 - __builtin_clz(state.active_mask));
  if (!state.base_type)
    return highest_scope;
  return std::max(highest_scope, *state.base_type);
}

void UpdateCurrentThreadType() {
  ThreadTypeState& state = g_thread_type_state;
  const ThreadType effective = EffectiveThreadType(state);
  // applied_type starts empty, so the first call goes through even for kDefault.
  if (state.applied_type == effective)
    return;
  state.applied_type = effective;
  internal::ApplyThreadTypeToCurrentThread(effective);
}

void SetThreadPriorityForType(HANDLE thread, ThreadType thread_type) {
  int priority = THREAD_PRIORITY_NORMAL;
  switch (thread_type) {
    case ThreadType::kBackground: {
      ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_BEGIN);
      // Background mode also lowers memory priority, which would page out
      // working memory too eagerly.
      MEMORY_PRIORITY_INFORMATION memory_priority = {MEMORY_PRIORITY_NORMAL};
      ::SetThreadInformation(thread, ThreadMemoryPriority, &memory_priority,
                             sizeof(memory_priority));
      // Where background mode is not honoured the thread keeps its
      // priority; lower it explicitly.
      if (::GetThreadPriority(thread) >= THREAD_PRIORITY_BELOW_NORMAL)
        ::SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
      // Returns before the shared ending below, which would end the background mode again.
      return;
    }
    case ThreadType::kUtility:
      priority = THREAD_PRIORITY_BELOW_NORMAL;
      break;
    case ThreadType::kDefault:
      priority = THREAD_PRIORITY_NORMAL;
      break;
    case ThreadType::kAboveNormal:
      priority = THREAD_PRIORITY_ABOVE_NORMAL;
      break;
    case ThreadType::kHighest:
      priority = THREAD_PRIORITY_HIGHEST;
      break;
    case ThreadType::kTimeCritical:
      priority = THREAD_PRIORITY_TIME_CRITICAL;
      break;
  }
  ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
  ::SetThreadPriority(thread, priority);
}

void SetPowerThrottlingForType(HANDLE thread, ThreadType thread_type) {
  const bool throttle = thread_type == ThreadType::kBackground ||
                        thread_type == ThreadType::kUtility;
  // With a mask of 0 the record claims no setting, so the types from kDefault up leave the choice
  // to the system instead of forcing full speed.
  const ULONG mask = throttle ? kThreadPowerThrottlingExecutionSpeed : 0;
  ThreadPowerThrottlingState state = {kThreadPowerThrottlingCurrentVersion,
                                      mask, mask};
  ::SetThreadInformation(thread, ThreadPowerThrottling, &state, sizeof(state));
}

void ApplyThreadTypeToHandle(HANDLE thread, ThreadType thread_type) {
  CheckValidThreadType(thread_type);
  SetThreadPriorityForType(thread, thread_type);
  SetPowerThrottlingForType(thread, thread_type);
}

void RecordThreadCreationError(DWORD error) {
  static debug::CrashKeyString* const key =
      debug::AllocateCrashKey("create_thread_last_error", debug::Size32);
  debug::SetCrashKey(key, std::to_string(error));
}

DWORD WINAPI ThreadStart(void* raw_params) {
  std::unique_ptr<ThreadStartParams> params(
      static_cast<ThreadStartParams*>(raw_params));
  if (!params->joinable)
    DisallowSingletonOnThread();
  // A kDefault thread keeps its base type unset, so that a later kBackground scope can lower it.
  if (params->thread_type != ThreadType::kDefault)
    PlatformThread::SetCurrentThreadType(params->thread_type);

  HANDLE real_handle = nullptr;
  const PlatformThreadId id = PlatformThread::CurrentThreadId();
  // GetCurrentThread gives a pseudo-handle that means whichever thread uses it, so the registry
  // gets a real one. If the duplication fails, the thread still runs, but unregistered, and the
  // removal below is skipped.
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                        ::GetCurrentProcess(), &real_handle, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    ThreadNameRegistry::GetInstance()->RegisterThread(real_handle, id);
  }
  win::ScopedHandle scoped_handle(real_handle);

  // Copied out so that the record is freed before the delegate runs, however long that takes. A
  // delegate may delete itself in ThreadMain, so it is not touched afterwards.
  PlatformThread::Delegate* delegate = params->delegate;
  params.reset();
  delegate->ThreadMain();

  if (scoped_handle.IsValid())
    ThreadNameRegistry::GetInstance()->RemoveName(scoped_handle.Get(), id);
  // Leave at normal priority: a thread that exits while lowered can hold
  // up the loader lock for others.
  if (::GetThreadPriority(::GetCurrentThread()) < THREAD_PRIORITY_NORMAL)
    PlatformThread::SetCurrentThreadType(ThreadType::kDefault);
  return 0;
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFunction LookUpSetThreadDescription() {
  HMODULE kernel32 = ::GetModuleHandleW(L"Kernel32.dll");
  if (!kernel32)
    return nullptr;
  return reinterpret_cast<SetThreadDescriptionFunction>(
      ::GetProcAddress(kernel32, "SetThreadDescription"));
}

LONG WINAPI ContinueAfterThreadNameException(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == kVcThreadNameException
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

// Tells an attached debugger the name through the exception it watches
// for. The toolchain has no structured exception blocks, so a vectored
// handler installed for the call lets execution continue.
void TellDebuggerThreadName(const char* name) {
  // Passed as an array of pointer-sized values, so the order and types of the fields matter: in a
  // 64-bit build it is 24 bytes, 3 values.
  struct {
    DWORD type;
    LPCSTR name;
    DWORD thread_id;
    DWORD flags;
  } info = {0x1000, name, ::GetCurrentThreadId(), 0};
  PVOID handler =
      ::AddVectoredExceptionHandler(1, &ContinueAfterThreadNameException);
  ::RaiseException(kVcThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
  if (handler)
    ::RemoveVectoredExceptionHandler(handler);
}

}  // namespace

// static
PlatformThreadId PlatformThread::CurrentThreadId() {
  return ::GetCurrentThreadId();
}

// static
HANDLE PlatformThread::CurrentThreadHandle() {
  return ::GetCurrentThread();
}

// static
void PlatformThread::SwitchToOtherThread() {
  ::SwitchToThread();
}

// static
bool PlatformThread::IsCurrentThreadIo() {
  return g_current_thread_is_io;
}

// static
void PlatformThread::Sleep(TimeDelta duration) {
  const TimeTicks end =
      duration.is_max() ? TimeTicks::Max() : TimeTicks::Now() + duration;
  for (TimeTicks now = TimeTicks::Now(); now < end; now = TimeTicks::Now()) {
    const TimeDelta remaining = end - now;
    DWORD ms = INFINITE;
    if (!remaining.is_max()) {
      // Rounded up because rounding down would turn the last fraction of a millisecond into a busy
      // loop of zero-length sleeps. A finite wait too long for a DWORD is cut to INFINITE - 1,
      // about 49.7 days, and the loop sleeps the rest.
      const int64_t rounded_up = remaining.InMillisecondsRoundedUp();
      ms = rounded_up < static_cast<int64_t>(INFINITE)
               ? static_cast<DWORD>(rounded_up)
               : INFINITE - 1;
    }
    ::Sleep(ms);
  }
}

// static
void PlatformThread::YieldThread() {
  ::Sleep(0);
}

// static
bool PlatformThread::CreateWithType(size_t stack_size,
                                    Delegate* delegate,
                                    PlatformThreadHandle* thread_handle,
                                    ThreadType thread_type) {
  CheckValidThreadType(thread_type);
  auto params = std::make_unique<ThreadStartParams>(
      ThreadStartParams{delegate, thread_handle != nullptr, thread_type});
  // The thread may run and free the record before this call returns, so the record is not read
  // after success; release() only forgets the pointer. Without the reservation flag a non-zero
  // stack_size would set the committed size instead.
  HANDLE handle = ::CreateThread(
      nullptr, stack_size, &ThreadStart, params.get(),
      stack_size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (!handle) {
    const DWORD error = ::GetLastError();
    switch (error) {
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
      case ERROR_COMMITMENT_MINIMUM:
      case ERROR_COMMITMENT_LIMIT:
        TerminateBecauseOutOfMemory(stack_size);
      default:
        RecordThreadCreationError(error);
        return false;
    }
  }
  // The new thread owns the parameters now.
  (void)params.release();
  // The thread may already be running here, so the delegate can't count on the caller's handle
  // being set.
  if (thread_handle)
    *thread_handle = PlatformThreadHandle(handle);
  else
    ::CloseHandle(handle);
  return true;
}

// static
void PlatformThread::Join(PlatformThreadHandle thread_handle) {
  CHECK(!thread_handle.is_null());
  {
    ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE,
                                                      BlockingType::kMayBlock);
    const DWORD result =
        ::WaitForSingleObject(thread_handle.platform_handle(), INFINITE);
    // Going on after a failed wait would let the caller free a delegate that still runs.
    CHECK(result == WAIT_OBJECT_0);
  }
  ::CloseHandle(thread_handle.platform_handle());
}

// static
void PlatformThread::Detach(PlatformThreadHandle thread_handle) {
  ::CloseHandle(thread_handle.platform_handle());
}

// static
void PlatformThread::SetThreadName(const std::string& name) {
  ThreadNameRegistry::GetInstance()->SetName(name);

  static const SetThreadDescriptionFunction set_thread_description =
      LookUpSetThreadDescription();
  if (set_thread_description)
    set_thread_description(::GetCurrentThread(),
                           ConvertUTF8ToWide(name).c_str());

  if (::IsDebuggerPresent())
    TellDebuggerThreadName(name.c_str());
}

// static
void PlatformThread::SetCurrentThreadType(ThreadType thread_type) {
  CheckValidThreadType(thread_type);
  // Under an open higher scope this only stores the type: kUtility set under a kHighest scope
  // takes effect when that scope ends.
  g_thread_type_state.base_type = thread_type;
  UpdateCurrentThreadType();
}

// static
void PlatformThread::SetThreadTypeOnHandle(HANDLE thread_handle,
                                           ThreadType thread_type) {
  // The target's applied_type stays as it was, so GetAppliedThreadType there still gives the older
  // type.
  ApplyThreadTypeToHandle(thread_handle, thread_type);
}

ThreadTypeScope::ThreadTypeScope(ThreadType thread_type)
    : thread_type_(thread_type) {
  CheckValidThreadType(thread_type);
  ThreadTypeState& state = g_thread_type_state;
  const auto index = static_cast<size_t>(thread_type);
  ++state.active_count[index];
  state.active_mask |= 1u << index;
  UpdateCurrentThreadType();
}

// Must run on the thread that opened the scope, as the counts are thread-local. The bit goes only
// with the last scope of its type, so scopes may end in any order.
ThreadTypeScope::~ThreadTypeScope() {
  ThreadTypeState& state = g_thread_type_state;
  const auto index = static_cast<size_t>(thread_type_);
  if (--state.active_count[index] == 0)
    state.active_mask &= ~(1u << index);
  UpdateCurrentThreadType();
}

namespace internal {

void ApplyThreadTypeToCurrentThread(ThreadType thread_type) {
  ApplyThreadTypeToHandle(::GetCurrentThread(), thread_type);
}

std::optional<ThreadType> GetAppliedThreadTypeForTesting() {
  return g_thread_type_state.applied_type;
}

std::optional<ThreadType> GetAppliedThreadType() {
  return g_thread_type_state.applied_type;
}

void SetCurrentThreadIsIo() {
  // Stays set until the thread ends; nothing clears it.
  g_current_thread_is_io = true;
}

}  // namespace internal

}  // namespace base
