// For every task queue with pending delayed work, the moment it next needs
// its thread; the default wake-up queue tells its manager when the
// earliest of them changes, the non-waking one never wakes the thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_

#include <optional>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/indexed_heap.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/values.h"

namespace base::sequence_manager {

class SequenceManagerImpl;
class TaskQueueImpl;

class WakeUpQueue {
 public:
  WakeUpQueue(const WakeUpQueue&) = delete;
  WakeUpQueue& operator=(const WakeUpQueue&) = delete;
  virtual ~WakeUpQueue();

  // Inserts, changes or (with none) removes `queue`'s entry.
  void SetQueueWakeUp(TaskQueueImpl* queue,
                      CachedNow& now,
                      std::optional<WakeUp> wake_up);

  std::optional<WakeUp> NextWakeUp() const;

  // Moves the ripe delayed tasks of every due queue into its delayed work
  // queue, all with `enqueue_order`.
  void MoveReadyDelayedTasksToWorkQueues(CachedNow& now,
                                         EnqueueOrder enqueue_order);

  // Drops cancelled delayed tasks from the tops of the earliest queues.
  void DropCancelledAtFront(CachedNow& now);

  virtual void ForgetQueue(TaskQueueImpl* queue) = 0;
  virtual const char* Name() const = 0;

  Value::Dict Dump(TimeTicks now) const;

  size_t size() const { return heap_.size(); }

 protected:
  explicit WakeUpQueue(SharedRef<ThreadBinding> thread_binding);

  virtual void ReportNextWakeUp(CachedNow& now,
                                std::optional<WakeUp> wake_up) = 0;

  void RemoveQueue(TaskQueueImpl* queue, CachedNow* now);

 private:
  struct QueueWakeUp {
    WakeUp wake_up;
    TaskQueueImpl* queue = nullptr;

    void SetHeapIndex(HeapIndex index);
    void ClearHeapIndex();
  };
  struct SortsAfter {
    bool operator()(const QueueWakeUp& a, const QueueWakeUp& b) const {
      return a.wake_up.latest_time() > b.wake_up.latest_time();
    }
  };

  IndexedHeap<QueueWakeUp, SortsAfter> heap_;
  SharedRef<ThreadBinding> thread_binding_;
};

class DefaultWakeUpQueue : public WakeUpQueue {
 public:
  DefaultWakeUpQueue(SharedRef<ThreadBinding> thread_binding,
                     SequenceManagerImpl* sequence_manager);
  ~DefaultWakeUpQueue() override;

  void ForgetQueue(TaskQueueImpl* queue) override;
  const char* Name() const override { return "DefaultWakeUpQueue"; }

 private:
  void ReportNextWakeUp(CachedNow& now, std::optional<WakeUp> wake_up) override;

  SequenceManagerImpl* const sequence_manager_;
};

class NonWakingWakeUpQueue : public WakeUpQueue {
 public:
  explicit NonWakingWakeUpQueue(SharedRef<ThreadBinding> thread_binding);
  ~NonWakingWakeUpQueue() override;

  void ForgetQueue(TaskQueueImpl* queue) override;
  const char* Name() const override { return "NonWakingWakeUpQueue"; }

 private:
  void ReportNextWakeUp(CachedNow& now,
                        std::optional<WakeUp> wake_up) override {}
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_QUEUE_H_
