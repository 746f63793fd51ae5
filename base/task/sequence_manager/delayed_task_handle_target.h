// The queue-side half of a cancelable delayed task. The caller's
// DelayedTaskHandle owns it; the queued task holds a weak reference to it,
// through which the task's slot in the delayed incoming heap is kept, so
// that a cancel takes the task out of the heap at once.
#ifndef BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_TARGET_H_
#define BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_TARGET_H_

#include "base/memory/weak_ref.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/sequence_manager/indexed_heap.h"

namespace base::sequence_manager {

class TaskQueueImpl;

class DelayedTaskHandleTarget : public DelayedTaskHandle::Delegate {
 public:
  explicit DelayedTaskHandleTarget(TaskQueueImpl* outer);
  DelayedTaskHandleTarget(const DelayedTaskHandleTarget&) = delete;
  DelayedTaskHandleTarget& operator=(const DelayedTaskHandleTarget&) = delete;
  ~DelayedTaskHandleTarget() override;

  WeakRef<DelayedTaskHandleTarget> AsWeakRef() const {
    return weak_factory_.GetWeakRef();
  }

  // True while a weak reference handed out is alive and not invalidated.
  bool IsValid() const override;
  void CancelTask() override;

  void SetHeapIndex(HeapIndex index) { heap_index_ = index; }
  void ClearHeapIndex() { heap_index_ = HeapIndex::Invalid(); }
  HeapIndex GetHeapIndex() const { return heap_index_; }

  // The task is about to run: the handle becomes invalid.
  void MarkRunning();

 private:
  TaskQueueImpl* const outer_;
  HeapIndex heap_index_;
  WeakRefFactory<DelayedTaskHandleTarget> weak_factory_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_DELAYED_TASK_HANDLE_TARGET_H_
