// Per-thread restriction flags (blocking, waits on the program's own
// synchronisation primitives, singletons) and the scopes that set them for a
// region and restore the previous value at its end.
#ifndef BASE_THREADING_THREAD_RESTRICTIONS_H_
#define BASE_THREADING_THREAD_RESTRICTIONS_H_

#include "base/location.h"
#include "base/trace_event/trace_event.h"

namespace base {

// The calling thread's flags; all false on a new thread.
bool IsBlockingDisallowedForCurrentThread();
bool AreBaseSyncPrimitivesDisallowedForCurrentThread();
bool AreSingletonsDisallowedForCurrentThread();

// Forbids singletons for the rest of the calling thread's life.
void DisallowSingletonOnThread();

namespace internal {

// Sets one of the thread's flags for the scope's lifetime.
class ScopedRestrictionFlag {
 public:
  ScopedRestrictionFlag(bool& flag, bool value);
  ScopedRestrictionFlag(const ScopedRestrictionFlag&) = delete;
  ScopedRestrictionFlag& operator=(const ScopedRestrictionFlag&) = delete;
  ~ScopedRestrictionFlag();

 private:
  bool& flag_;
  const bool previous_;
};

}  // namespace internal

class ScopedDisallowBlocking {
 public:
  ScopedDisallowBlocking();
  ~ScopedDisallowBlocking();

 private:
  internal::ScopedRestrictionFlag flag_;
};

class ScopedAllowBlocking {
 public:
  explicit ScopedAllowBlocking(const Location& from_here);
  ~ScopedAllowBlocking();

 private:
  trace_event::ScopedTraceEvent trace_;
  internal::ScopedRestrictionFlag flag_;
};

class ScopedDisallowBaseSyncPrimitives {
 public:
  ScopedDisallowBaseSyncPrimitives();
  ~ScopedDisallowBaseSyncPrimitives();

 private:
  internal::ScopedRestrictionFlag flag_;
};

class ScopedAllowBaseSyncPrimitives {
 public:
  ScopedAllowBaseSyncPrimitives();
  ~ScopedAllowBaseSyncPrimitives();

 private:
  internal::ScopedRestrictionFlag flag_;
};

// For waits outside any blocking scope, such as waiting for a thread to
// start.
class ScopedAllowBaseSyncPrimitivesOutsideBlockingScope {
 public:
  explicit ScopedAllowBaseSyncPrimitivesOutsideBlockingScope(
      const Location& from_here);
  ~ScopedAllowBaseSyncPrimitivesOutsideBlockingScope();

 private:
  trace_event::ScopedTraceEvent trace_;
  internal::ScopedRestrictionFlag flag_;
};

class ScopedDisallowSingleton {
 public:
  ScopedDisallowSingleton();
  ~ScopedDisallowSingleton();

 private:
  internal::ScopedRestrictionFlag flag_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_RESTRICTIONS_H_
