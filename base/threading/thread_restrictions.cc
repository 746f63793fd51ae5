/*
 * Keeps three thread-local flags and the scopes that change them. Every scope hands one flag and a
 * value to a ScopedRestrictionFlag member, which saves the old value, writes the new one and
 * writes the old one back at its end. The code here only records restrictions; callers learn of
 * them through the query functions.
 */
#include "base/threading/thread_restrictions.h"

namespace base {

namespace {

thread_local bool g_blocking_disallowed = false;
thread_local bool g_base_sync_primitives_disallowed = false;
thread_local bool g_singletons_disallowed = false;

}  // namespace

bool IsBlockingDisallowedForCurrentThread() {
  return g_blocking_disallowed;
}

bool AreBaseSyncPrimitivesDisallowedForCurrentThread() {
  return g_base_sync_primitives_disallowed;
}

bool AreSingletonsDisallowedForCurrentThread() {
  return g_singletons_disallowed;
}

void DisallowSingletonOnThread() {
  // Call this outside any ScopedDisallowSingleton, whose end writes back the value it saved at its
  // start.
  g_singletons_disallowed = true;
}

namespace internal {

// The reference binds to the constructing thread's flag, so a scope must end on that same thread,
// and nested scopes must end in reverse order.
ScopedRestrictionFlag::ScopedRestrictionFlag(bool& flag, bool value)
    : flag_(flag), previous_(flag) {
  flag_ = value;
}

ScopedRestrictionFlag::~ScopedRestrictionFlag() {
  // Restores the saved value, not false: an allow scope inside a disallow scope gives back true.
  flag_ = previous_;
}

}  // namespace internal

ScopedDisallowBlocking::ScopedDisallowBlocking()
    : flag_(g_blocking_disallowed, true) {}
ScopedDisallowBlocking::~ScopedDisallowBlocking() = default;

// trace_ is declared before flag_, so the trace event opens before the flag changes and closes
// after it is restored.
ScopedAllowBlocking::ScopedAllowBlocking(const Location& from_here)
    : trace_(TRACE_EVENT_CATEGORY("base"), "ScopedAllowBlocking", from_here),
      flag_(g_blocking_disallowed, false) {}
ScopedAllowBlocking::~ScopedAllowBlocking() = default;

ScopedDisallowBaseSyncPrimitives::ScopedDisallowBaseSyncPrimitives()
    : flag_(g_base_sync_primitives_disallowed, true) {}
ScopedDisallowBaseSyncPrimitives::~ScopedDisallowBaseSyncPrimitives() = default;

ScopedAllowBaseSyncPrimitives::ScopedAllowBaseSyncPrimitives()
    : flag_(g_base_sync_primitives_disallowed, false) {}
ScopedAllowBaseSyncPrimitives::~ScopedAllowBaseSyncPrimitives() = default;

// Hang watching is never enabled here, so there is no deadline to ignore.
ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(const Location& from_here)
    : trace_(TRACE_EVENT_CATEGORY("base"),
             "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope",
             from_here),
      flag_(g_base_sync_primitives_disallowed, false) {}
ScopedAllowBaseSyncPrimitivesOutsideBlockingScope::
    ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope() = default;

ScopedDisallowSingleton::ScopedDisallowSingleton()
    : flag_(g_singletons_disallowed, true) {}
ScopedDisallowSingleton::~ScopedDisallowSingleton() = default;

}  // namespace base
