/*
 * Records which object owns each tracked handle and stops the process when a handle is tracked
 * twice, released by the wrong owner or closed by others while still tracked. HandleVerifierLookup
 * finds the verifier, consulting the executable's export on first use, and InstallHandleVerifier
 * publishes it in an atomic pointer that later lookups read without locking. A verifier created
 * there guards its handle map with the same lock that guards the installation.
 */
#include "base/win/handle_verifier.h"

#include <intrin.h>

#include <atomic>
#include <optional>

#include "base/synchronization/lock.h"

// Supplied by the linker at the module's load address, which is also the value of its HMODULE.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base::win {
namespace {

// Set only while this module's verifier is inside the system CloseHandle, so
// OnHandleBeingClosed can tell its own closes from closes behind an owner's
// back.
thread_local bool g_closing = false;

std::atomic<HandleVerifierInterface*> g_verifier{nullptr};

// Allocated once and never deleted, so it stays usable while static objects are being destroyed.
Lock& VerifierLock() {
  static Lock* lock = new Lock();
  return *lock;
}

// Keeps the evidence in this frame, where the crash dump finds it, then stops.
[[noreturn]] __attribute__((noinline)) void ReportHandleViolation(
    int violation,
    const debug::StackTrace& verifier_stack,
    const debug::StackTrace* record_stack) {
  volatile int code = violation;
  debug::StackTrace verifier_copy = verifier_stack;
  std::optional<debug::StackTrace> record_copy;
  if (record_stack)
    record_copy.emplace(*record_stack);
  // Passing the addresses to an empty asm that clobbers memory makes the compiler keep the copies
  // and write them to the stack before the trap.
  asm volatile("" : : "r"(&verifier_copy), "r"(&record_copy), "r"(&code)
               : "memory");
  __builtin_trap();
}

}  // namespace

HandleVerifier::HandleVerifier(bool enabled, Lock* lock)
    : enabled_(enabled), lock_(lock) {
  handles_.max_load_factor(1.0f);
}

bool HandleVerifier::CloseHandle(HANDLE handle) {
  BOOL closed;
  if (enabled_) {
    // The old value is put back instead of false, so a nested close on this thread leaves the
    // outer one marked.
    const bool was_closing = g_closing;
    g_closing = true;
    closed = ::CloseHandle(handle);
    g_closing = was_closing;
  } else {
    closed = ::CloseHandle(handle);
  }
  if (!closed)
    __debugbreak();
  return true;
}

void HandleVerifier::StartTracking(HANDLE handle,
                                   const void* owner,
                                   const void* pc1,
                                   const void* pc2) {
  if (!enabled_)
    return;
  const DWORD thread_id = ::GetCurrentThreadId();
  // Built before the lock is taken, to keep this work out of the locked section.
  auto stack = std::make_unique<debug::StackTrace>();
  AutoLock guard(*lock_);
  // try_emplace leaves an existing entry alone, so for a duplicate `it` is the first tracking, and
  // its stack is the one reported.
  auto [it, inserted] = handles_.try_emplace(
      handle, TrackedHandleInfo{owner, pc1, pc2, std::move(stack), thread_id});
  if (!inserted)
    ReportHandleViolation(kAlreadyTracked, creation_stack_,
                          it->second.creation_stack.get());
}

void HandleVerifier::StopTracking(HANDLE handle,
                                  const void* owner,
                                  const void* pc1,
                                  const void* pc2) {
  if (!enabled_)
    return;
  AutoLock guard(*lock_);
  auto it = handles_.find(handle);
  if (it == handles_.end())
    ReportHandleViolation(kNotTracked, creation_stack_, nullptr);
  // The owner must be the same address that was given to StartTracking; the program counters are
  // stored but not compared.
  if (it->second.owner != owner)
    ReportHandleViolation(kWrongOwner, creation_stack_,
                          it->second.creation_stack.get());
  handles_.erase(it);
}

void HandleVerifier::Disable() {
  enabled_ = false;
}

void HandleVerifier::OnHandleBeingClosed(HANDLE handle, int operation) {
  if (!enabled_ || g_closing)
    return;
  AutoLock guard(*lock_);
  auto it = handles_.find(handle);
  if (it != handles_.end())
    ReportHandleViolation(operation, creation_stack_,
                          it->second.creation_stack.get());
}

HMODULE HandleVerifier::GetModule() const {
  return reinterpret_cast<HMODULE>(&__ImageBase);
}

void InstallHandleVerifier(HandleVerifierInterface* existing, bool enabled) {
  Lock& lock = VerifierLock();
  AutoLock guard(lock);
  // Checked under the lock, so of two threads arriving together the second finds the pointer set
  // and creates nothing.
  if (g_verifier.load(std::memory_order_relaxed))
    return;
  g_verifier.store(existing ? existing : new HandleVerifier(enabled, &lock),
                   std::memory_order_release);
}

HandleVerifierInterface* HandleVerifierLookup() {
  if (HandleVerifierInterface* verifier =
          g_verifier.load(std::memory_order_acquire))
    return verifier;
  using GetHandleVerifierFn = HandleVerifierInterface* (*)();
  auto exported = reinterpret_cast<GetHandleVerifierFn>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), "GetHandleVerifier"));
  // If the export is this very function, this module is the executable, and calling it would lead
  // back into this lookup without end.
  if (exported == &GetHandleVerifier)
    InstallHandleVerifier(nullptr, true);
  else if (exported)
    InstallHandleVerifier(exported(), true);
  else
    InstallHandleVerifier(nullptr, false);
  // Read again because another thread may have installed its verifier first.
  return g_verifier.load(std::memory_order_acquire);
}

}  // namespace base::win

base::win::HandleVerifierInterface* GetHandleVerifier() {
  return base::win::HandleVerifierLookup();
}
