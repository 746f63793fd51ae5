// Scopes that mark a region of code that may block. On a thread-pool worker
// the outermost scope tells the worker's blocking observer, so that the pool
// can run another worker while this one waits.
#ifndef BASE_THREADING_SCOPED_BLOCKING_CALL_H_
#define BASE_THREADING_SCOPED_BLOCKING_CALL_H_

#include <cstdint>

#include "base/location.h"
#include "base/trace_event/trace_event.h"

namespace base {

enum class BlockingType : int32_t {
  // The region might block (e.g. a file read that is usually cached).
  kMayBlock = 0,
  // The region will block (e.g. a wait on an event).
  kWillBlock = 1,
};

namespace internal {

enum class BlockingCallKind : int32_t {
  kRegular = 0,
  kBaseSyncPrimitives = 1,
};

// Told about the blocking regions of the thread it is set on. The thread
// pool's workers implement it.
class BlockingObserver {
 public:
  virtual ~BlockingObserver() = default;
  // The outermost blocking scope opened.
  virtual void BlockingStarted(BlockingType blocking_type) = 0;
  // A `kWillBlock` scope opened inside `kMayBlock` scopes.
  virtual void BlockingTypeUpgraded() = 0;
  // The outermost blocking scope closed.
  virtual void BlockingEnded() = 0;
};

// Sets (or, with null, clears) the calling thread's blocking observer. The
// observer must outlive every blocking scope opened while it is set.
void SetBlockingObserverForCurrentThread(BlockingObserver* observer);
BlockingObserver* GetBlockingObserverForCurrentThread();

// The part shared by both blocking scopes.
class UncheckedScopedBlockingCall {
 public:
  UncheckedScopedBlockingCall(BlockingType blocking_type,
                              BlockingCallKind kind);
  UncheckedScopedBlockingCall(const UncheckedScopedBlockingCall&) = delete;
  UncheckedScopedBlockingCall& operator=(const UncheckedScopedBlockingCall&) =
      delete;
  ~UncheckedScopedBlockingCall();

  bool is_will_block() const { return is_will_block_; }

 private:
  BlockingObserver* const blocking_observer_;
  UncheckedScopedBlockingCall* const previous_scope_;
  const bool is_will_block_;
};

}  // namespace internal

// Marks code that may block on files, the registry, processes and the like.
class ScopedBlockingCall : public internal::UncheckedScopedBlockingCall {
 public:
  ScopedBlockingCall(const Location& from_here, BlockingType blocking_type);
  ~ScopedBlockingCall();

 private:
  // Ends before the observer hears of the end.
  trace_event::ScopedTraceEvent trace_;
};

// Marks a wait on the program's own synchronisation primitives.
class ScopedBlockingCallWithBaseSyncPrimitives
    : public internal::UncheckedScopedBlockingCall {
 public:
  ScopedBlockingCallWithBaseSyncPrimitives(const Location& from_here,
                                           BlockingType blocking_type);
  ~ScopedBlockingCallWithBaseSyncPrimitives();

 private:
  trace_event::ScopedTraceEvent trace_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_BLOCKING_CALL_H_
