#include "base/profiler/suspendable_thread_delegate.h"

#include <winternl.h>

#include "base/check.h"
#include "base/location.h"

namespace base {
namespace {

constexpr DWORD kThreadAccess =
    THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME;

// The TEB address of another thread of this process; a failed query is
// fatal, since the thread was just opened with the right to query it.
uintptr_t StackBaseOf(HANDLE thread) {
  struct ThreadBasicInformation {
    NTSTATUS exit_status;
    void* teb_base_address;
    void* client_id[2];
    ULONG_PTR affinity_mask;
    LONG priority;
    LONG base_priority;
  };
  static_assert(sizeof(ThreadBasicInformation) == 48);
  using QueryFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const auto query =
      reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  CHECK(query);
  ThreadBasicInformation information = {};
  // ThreadBasicInformation is class 0.
  CHECK(query(thread, 0, &information, sizeof(information), nullptr) >= 0);
  // The TEB starts with the NT_TIB, whose second field is the stack base.
  const auto* tib = static_cast<const NT_TIB*>(information.teb_base_address);
  return reinterpret_cast<uintptr_t>(tib->StackBase);
}

}  // namespace

std::array<uintptr_t, 3> SuspendableThreadDelegate::RegistersToRelocate(
    const CONTEXT& context) const {
  return {context.Rbx, context.Rbp, context.Rsp};
}

void SuspendableThreadDelegate::StoreRelocatedRegisters(
    CONTEXT* context,
    const std::array<uintptr_t, 3>& values) {
  context->Rbx = values[0];
  context->Rbp = values[1];
  context->Rsp = values[2];
}

SuspendableThreadDelegateWin::SuspendableThreadDelegateWin(DWORD thread_id)
    : thread_id_(thread_id) {
  if (thread_id == ::GetCurrentThreadId()) {
    HANDLE duplicate = nullptr;
    CHECK(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                            ::GetCurrentProcess(), &duplicate, kThreadAccess,
                            FALSE, 0));
    thread_.Set(duplicate);
    // The high limit is the StackBase of the thread's own information block.
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    stack_base_ = high;
    return;
  }
  // Each open must succeed; only the last, with every right, is kept.
  win::ScopedHandle context_only(
      ::OpenThread(THREAD_GET_CONTEXT, FALSE, thread_id));
  CHECK(context_only.Get());
  win::ScopedHandle with_query(::OpenThread(
      THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, thread_id));
  CHECK(with_query.Get());
  thread_.Set(::OpenThread(kThreadAccess, FALSE, thread_id));
  CHECK(thread_.Get());
  stack_base_ = StackBaseOf(thread_.Get());
}

SuspendableThreadDelegateWin::~SuspendableThreadDelegateWin() = default;

bool SuspendableThreadDelegateWin::Suspend() {
  return ::SuspendThread(thread_.Get()) != static_cast<DWORD>(-1);
}

void SuspendableThreadDelegateWin::Resume() {
  // A boost on resume would make the sampled thread run ahead of its
  // priority; it is switched off around the resume and restored.
  BOOL boost_disabled = FALSE;
  const bool read_boost =
      ::GetThreadPriorityBoost(thread_.Get(), &boost_disabled);
  if (read_boost)
    ::SetThreadPriorityBoost(thread_.Get(), TRUE);
  if (::ResumeThread(thread_.Get()) == static_cast<DWORD>(-1)) {
    ::logging::FatalCheckFailure(
        ::logging::CheckFailure::PCheck(Location("Resume", __FILE__, 181)))
            .stream()
        << "ResumeThread failed";
  }
  if (read_boost)
    ::SetThreadPriorityBoost(thread_.Get(), boost_disabled);
}

bool SuspendableThreadDelegateWin::ReadContext(CONTEXT* context) {
  *context = {};
  context->ContextFlags = CONTEXT_FULL;
  return ::GetThreadContext(thread_.Get(), context);
}

bool SuspendableThreadDelegateWin::CanCopyFrom(uintptr_t stack_pointer) const {
  MEMORY_BASIC_INFORMATION info = {};
  if (::VirtualQuery(reinterpret_cast<const void*>(stack_pointer), &info,
                     sizeof(info)) == 0) {
    return true;
  }
  return (info.Protect & PAGE_GUARD) == 0;
}

}  // namespace base
