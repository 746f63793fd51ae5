/*
 * Tracks nested blocking scopes per thread and reports them to that thread's observer as one
 * region. Open scopes form a chain through previous_scope_ with g_current_scope at its innermost
 * end, so they must close in reverse order on the thread that opened them. Only a scope without a
 * predecessor reports a start and an end; an inner one can at most report an upgrade.
 */
#include "base/threading/scoped_blocking_call.h"

#include <windows.h>

#include <cerrno>

namespace base {
namespace internal {

namespace {

thread_local BlockingObserver* g_blocking_observer = nullptr;
thread_local UncheckedScopedBlockingCall* g_current_scope = nullptr;

// Keeps the thread's errno and Windows last error across the observer call
// so that closing a scope leaves them as the blocked code left them.
class PreserveErrors {
 public:
  // Both values are zeroed once saved, so the observer call starts without a stale error.
  PreserveErrors() : last_error_(::GetLastError()), errno_(errno) {
    ::SetLastError(0);
    errno = 0;
  }
  ~PreserveErrors() {
    ::SetLastError(last_error_);
    errno = errno_;
  }

 private:
  const DWORD last_error_;
  const int errno_;
};

}  // namespace

void SetBlockingObserverForCurrentThread(BlockingObserver* observer) {
  g_blocking_observer = observer;
}

BlockingObserver* GetBlockingObserverForCurrentThread() {
  return g_blocking_observer;
}

// The observer is read once, so setting another while the scope is open does not change whom this
// scope tells. Will-block is inherited from the enclosing scope: kMayBlock, kWillBlock, kWillBlock
// nested in that order report a start, one upgrade and then nothing.
UncheckedScopedBlockingCall::UncheckedScopedBlockingCall(
    BlockingType blocking_type,
    BlockingCallKind kind)
    : blocking_observer_(g_blocking_observer),
      previous_scope_(g_current_scope),
      is_will_block_(blocking_type == BlockingType::kWillBlock ||
                     (previous_scope_ && previous_scope_->is_will_block_)) {
  // Linked before the observer is told, so a scope opened inside its callback counts as nested and
  // starts no second region.
  g_current_scope = this;
  if (!blocking_observer_)
    return;
  if (!previous_scope_) {
    blocking_observer_->BlockingStarted(blocking_type);
  } else if (blocking_type == BlockingType::kWillBlock &&
             !previous_scope_->is_will_block_) {
    blocking_observer_->BlockingTypeUpgraded();
  }
}

UncheckedScopedBlockingCall::~UncheckedScopedBlockingCall() {
  {
    PreserveErrors preserve;
    if (blocking_observer_ && !previous_scope_)
      blocking_observer_->BlockingEnded();
  }
  g_current_scope = previous_scope_;
}

}  // namespace internal

// trace_ is built after the base class, so the span begins once the observer has heard of the
// start.
ScopedBlockingCall::ScopedBlockingCall(const Location& from_here,
                                       BlockingType blocking_type)
    : UncheckedScopedBlockingCall(blocking_type,
                                  internal::BlockingCallKind::kRegular),
      trace_(TRACE_EVENT_CATEGORY("base"), "ScopedBlockingCall", from_here) {}

ScopedBlockingCall::~ScopedBlockingCall() = default;

ScopedBlockingCallWithBaseSyncPrimitives::
    ScopedBlockingCallWithBaseSyncPrimitives(const Location& from_here,
                                             BlockingType blocking_type)
    : UncheckedScopedBlockingCall(
          blocking_type,
          internal::BlockingCallKind::kBaseSyncPrimitives),
      trace_(TRACE_EVENT_CATEGORY("base"),
             "ScopedBlockingCallWithBaseSyncPrimitives",
             from_here) {}

ScopedBlockingCallWithBaseSyncPrimitives::
    ~ScopedBlockingCallWithBaseSyncPrimitives() = default;

}  // namespace base
