#include "base/task/sequence_manager/work_tracker.h"

#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/task/scoped_defer_posting.h"
#include "base/threading/thread_restrictions.h"

namespace base::sequence_manager {

SyncWorkPermit::SyncWorkPermit(SyncWorkPermit&& other) noexcept
    : tracker_(std::exchange(other.tracker_, nullptr)) {}

SyncWorkPermit& SyncWorkPermit::operator=(SyncWorkPermit&& other) noexcept {
  if (this != &other) {
    Release();
    tracker_ = std::exchange(other.tracker_, nullptr);
  }
  return *this;
}

SyncWorkPermit::~SyncWorkPermit() {
  Release();
}

void SyncWorkPermit::Release() {
  if (WorkTracker* tracker = std::exchange(tracker_, nullptr))
    tracker->ReleaseSyncWork();
}

WorkTracker::WorkTracker() = default;

WorkTracker::~WorkTracker() = default;

void WorkTracker::RequestReload() {
  state_.fetch_or(kReloadRequested, std::memory_order_acq_rel);
}

void WorkTracker::WillReloadImmediateWorkQueues() {
  // Runs before every task; with both bits clear the write would change
  // nothing, and a request that comes after the load is kept either way.
  if (!(state_.load(std::memory_order_acquire) & (kReloadRequested | kIdle)))
    return;
  state_.fetch_and(~(kReloadRequested | kIdle), std::memory_order_acq_rel);
}

void WorkTracker::NoteIdle() {
  state_.fetch_or(kIdle, std::memory_order_acq_rel);
}

void WorkTracker::NoteBusy() {
  uint32_t previous = state_.load(std::memory_order_acquire);
  // Already busy (the usual case, once per task): no sync run can start
  // while the idle bit is clear, so there is nothing to write.
  while ((previous & kIdle) &&
         !state_.compare_exchange_weak(previous, previous & ~kIdle,
                                       std::memory_order_acq_rel)) {
  }
  if (previous & kSyncWorkActive)
    WaitNoSyncWork();
}

uint32_t WorkTracker::AssertHasWork() {
  const uint32_t state = state_.load(std::memory_order_acquire);
  CHECK(!(state & kIdle));
  return state;
}

SyncWorkPermit WorkTracker::TryAcquireSyncWork() {
  uint32_t expected = kIdle | kSyncWorkAllowed;
  if (state_.compare_exchange_strong(expected,
                                     kIdle | kSyncWorkAllowed | kSyncWorkActive,
                                     std::memory_order_acq_rel)) {
    return SyncWorkPermit(this);
  }
  return SyncWorkPermit();
}

void WorkTracker::SetSyncWorkAllowed(bool allowed) {
  if (allowed) {
    state_.fetch_or(kSyncWorkAllowed, std::memory_order_acq_rel);
    return;
  }
  uint32_t previous = state_.load(std::memory_order_acquire);
  while (!state_.compare_exchange_weak(previous, previous & ~kSyncWorkAllowed,
                                       std::memory_order_acq_rel)) {
  }
  if (previous & kSyncWorkActive)
    WaitNoSyncWork();
}

void WorkTracker::ReleaseSyncWork() {
  {
    AutoLock hold(lock_);
    state_.fetch_and(~kSyncWorkActive, std::memory_order_acq_rel);
  }
  sync_work_ended_.Signal();
}

void WorkTracker::WaitNoSyncWork() {
  // Nothing posted while waiting may reach a queue before the wait ends.
  ScopedDeferPosting defer_posting;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
      Location("WaitNoSyncWork",
               "../../base/task/sequence_manager/work_tracker.cc", 73));
  AutoLock hold(lock_);
  while (state_.load(std::memory_order_acquire) & kSyncWorkActive) {
    sync_work_ended_.Wait(
        Location("WaitNoSyncWork",
                 "../../base/task/sequence_manager/work_tracker.cc", 79));
  }
}

}  // namespace base::sequence_manager
