// One operating-system thread of the thread pool. It runs a fixed loop: wait
// for work, get a task source from its delegate, let the task tracker run
// one task of it, hand it back, and go on until told to exit. The delegate
// belongs to whoever made the worker (a thread group, or the single-thread
// runner manager) and decides what work the worker gets.
#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_priority_scope.h"
#include "base/time/time.h"

namespace base {
class WorkerThreadObserver;
}  // namespace base

namespace base::internal {

class TaskTracker;
class WorkerThread;

// The kind of worker, so that crash stacks show it (each kind has an entry
// function of its own).
enum class WorkerThreadLabel : int32_t {
  kPooled = 0,
  kShared = 1,
  kDedicated = 2,
  kSharedCom = 3,
  kDedicatedCom = 4,
};

// What a worker asks of its owner. Everything but `wake_up_event()` runs on
// the worker's own thread.
class WorkerDelegate {
 public:
  WorkerDelegate();
  WorkerDelegate(const WorkerDelegate&) = delete;
  WorkerDelegate& operator=(const WorkerDelegate&) = delete;
  virtual ~WorkerDelegate();

  virtual WorkerThreadLabel GetThreadLabel() const = 0;
  // Before the loop.
  virtual void OnMainEntry(WorkerThread* worker) = 0;
  // Empty when the worker should wait.
  virtual AdmittedTaskSource FetchWork(WorkerThread* worker) = 0;
  // `task_source` is what the tracker handed back after one task ran (empty
  // when it wants no re-enqueue); returns the next source to run, or empty.
  virtual AdmittedTaskSource ExchangeTaskSource(AdmittedTaskSource task_source,
                                                WorkerThread* worker) = 0;
  // `TimeDelta::Max()` means until woken.
  virtual TimeDelta GetSleepTimeout() = 0;
  // Sleeps up to the sleep timeout, purging allocator caches once when the
  // sleep outlasts the purge delay.
  virtual void WaitForWork();
  virtual void OnMainExit(WorkerThread* worker) {}
  // The worker woke, found nothing to do and is not exiting.
  virtual void RecordUnnecessaryWakeup() {}
  // Whether the wake-up event was signalled within `timeout`.
  virtual bool TimedWait(TimeDelta timeout);
  // How long a worker that starts sleeping at `now` waits before it purges:
  // to the next whole second at least 60 s ahead during the first minute
  // after the first sleep of any worker, at least 1 s ahead afterwards.
  virtual TimeDelta GetSleepDurationBeforePurge(TimeTicks now);

  // Automatic reset, initially not signalled.
  WaitableEvent& wake_up_event() { return wake_up_event_; }

 protected:
  WaitableEvent wake_up_event_;
};

// Forgets the process's first worker sleep, so that the next
// `GetSleepDurationBeforePurge` starts a new first minute.
void ResetFirstWorkerSleepForTesting();

class WorkerThread : public ThreadSafeRefCounted<WorkerThread>,
                     public PlatformThread::Delegate {
 public:
  // Fatal without `task_tracker` or `delegate`. `sequence_num` orders idle
  // workers. `flow_terminator` names the worker in wake-up flows (the
  // worker itself when null).
  WorkerThread(ThreadType thread_type_hint,
               std::unique_ptr<WorkerDelegate> delegate,
               TrackedRef<TaskTracker> task_tracker,
               size_t sequence_num,
               const void* flow_terminator = nullptr);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Creates the thread. Does nothing (and answers true) once exit or join
  // was requested; false when the thread could not be created.
  bool Start(WorkerThreadObserver* worker_thread_observer = nullptr);

  // Signals the wake-up event. Call after releasing your own locks.
  void WakeUp();

  // Asks the worker to leave its loop (the thread ends by itself).
  void Cleanup();
  bool ShouldExit() const;

  // Asks the worker to leave its loop and waits for its thread to end.
  // Returns at once for a worker that never started.
  void JoinForTesting();

  WorkerDelegate* delegate() { return delegate_.get(); }
  size_t sequence_num() const { return sequence_num_; }
  ThreadType thread_type_hint() const { return thread_type_hint_; }

  // The idle-set bookkeeping of the last-used time, under the worker lock.
  void BeginUnusedPeriod();
  void EndUnusedPeriod();
  // Null while in use or at the head of the idle set.
  TimeTicks GetLastUsedTime() const;

  // On the worker's thread, when it enters a blocking scope: a background or
  // utility worker runs at the default type for the rest of its task once
  // shutdown has started.
  void RaiseForShutdownIfBlocked();

 private:
  friend class ThreadSafeRefCounted<WorkerThread>;
  ~WorkerThread() override;

  // PlatformThread::Delegate:
  void ThreadMain() override;

  // One per label and background-or-not; all run `RunWorker`.
  void RunPooledWorker();
  void RunBackgroundPooledWorker();
  void RunSharedWorker();
  void RunBackgroundSharedWorker();
  void RunDedicatedWorker();
  void RunBackgroundDedicatedWorker();
  void RunSharedComWorker();
  void RunBackgroundSharedComWorker();
  void RunDedicatedComWorker();
  void RunBackgroundDedicatedComWorker();
  void RunWorker();

  bool ShouldLeaveLoop() const;
  // After shutdown started, a background or utility worker runs at the
  // default type for good.
  void MaybeRaiseForShutdown();

  // Held from a successful start until the loop ends.
  SharedRef<WorkerThread> self_;

  mutable Lock thread_lock_;
  PlatformThreadHandle thread_handle_;
  TimeTicks last_used_time_;

  std::atomic<bool> should_exit_{false};
  const TrackedRef<TaskTracker> task_tracker_;
  WorkerThreadObserver* worker_thread_observer_ = nullptr;
  const ThreadType thread_type_hint_;

  // Worker-thread state: the permanent default-type setting after the
  // shutdown raise, and the scope through which a blocked task is raised.
  std::unique_ptr<ThreadTypeScope> permanent_default_type_;
  std::optional<ThreadPriorityScope> boostable_scope_;

  const size_t sequence_num_;
  const void* const flow_terminator_;
  const std::unique_ptr<WorkerDelegate> delegate_;
  std::atomic<bool> join_called_for_testing_{false};
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
