// Whether a sequence is idle with nothing waiting, readable from any thread,
// so that a post may run its task at once on the posting thread; and the
// wait that keeps the sequence's own thread from starting work while such a
// synchronous run is in progress.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_

#include <stdint.h>

#include <atomic>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base::sequence_manager {

class WorkTracker;

// Held while a task runs synchronously on a foreign thread; releasing it
// ends the synchronous run. An empty permit holds nothing.
class SyncWorkPermit {
 public:
  SyncWorkPermit() = default;
  SyncWorkPermit(const SyncWorkPermit&) = delete;
  SyncWorkPermit& operator=(const SyncWorkPermit&) = delete;
  SyncWorkPermit(SyncWorkPermit&& other) noexcept;
  SyncWorkPermit& operator=(SyncWorkPermit&& other) noexcept;
  ~SyncWorkPermit();

  bool IsValid() const { return tracker_ != nullptr; }
  explicit operator bool() const { return IsValid(); }

  // Ends the synchronous run now.
  void Release();

 private:
  friend class WorkTracker;
  explicit SyncWorkPermit(WorkTracker* tracker) : tracker_(tracker) {}

  WorkTracker* tracker_ = nullptr;
};

class WorkTracker {
 public:
  // State bits.
  static constexpr uint32_t kReloadRequested = 1;
  static constexpr uint32_t kIdle = 2;
  static constexpr uint32_t kSyncWorkActive = 4;
  static constexpr uint32_t kSyncWorkAllowed = 8;

  WorkTracker();
  WorkTracker(const WorkTracker&) = delete;
  WorkTracker& operator=(const WorkTracker&) = delete;
  ~WorkTracker();

  // Any thread, under the posting queue's lock: a post went into an empty
  // incoming queue whose immediate work queue was empty.
  void RequestReload();
  // Bound thread: right before the raised reload callbacks run.
  void WillReloadImmediateWorkQueues();
  // Bound thread: the sequence ran out of work.
  void NoteIdle();
  // Bound thread: work begins; waits while a synchronous run is active.
  void NoteBusy();
  // Bound thread: a task was selected. Fatal while idle; returns the state.
  uint32_t AssertHasWork();

  // Any thread: a permit when the sequence is idle, synchronous runs are
  // allowed and nothing else is going on; otherwise an empty permit.
  SyncWorkPermit TryAcquireSyncWork();

  // Owner's thread. Turning it off waits for a synchronous run to end.
  void SetSyncWorkAllowed(bool allowed);

  uint32_t state() const { return state_.load(std::memory_order_acquire); }

 private:
  friend class SyncWorkPermit;

  void ReleaseSyncWork();
  void WaitNoSyncWork();

  std::atomic<uint32_t> state_{kIdle};
  Lock lock_;
  ConditionVariable sync_work_ended_{&lock_};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_TRACKER_H_
