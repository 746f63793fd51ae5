// Decides which work queue supplies the next task: the highest priority
// with work first; within it the older of the oldest immediate and the
// oldest delayed task, except that after three delayed picks in a row
// while immediate work waited, immediate work is taken.
#ifndef BASE_TASK_SEQUENCE_MANAGER_QUEUE_PICKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_QUEUE_PICKER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/thread_binding.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/values.h"

namespace base::sequence_manager {

class TaskQueueImpl;

class QueuePicker : public ReadyWorkHeaps::Observer {
 public:
  // Told when work becomes available after none was.
  class WorkObserver {
   public:
    virtual void WorkAvailable() = 0;

   protected:
    virtual ~WorkObserver() = default;
  };

  static constexpr int kMaxDelayedInARow = 3;

  QueuePicker(SharedRef<ThreadBinding> thread_binding, size_t priority_count);
  QueuePicker(const QueuePicker&) = delete;
  QueuePicker& operator=(const QueuePicker&) = delete;
  ~QueuePicker() override;

  void SetWorkObserver(WorkObserver* observer) { work_observer_ = observer; }

  void AddQueue(TaskQueueImpl* queue, size_t priority);
  void RemoveQueue(TaskQueueImpl* queue);
  void ChangePriority(TaskQueueImpl* queue, size_t priority);

  WorkQueue* SelectWorkQueue(SelectOption option = SelectOption::kAny);
  std::optional<size_t> TopPendingPriority(
      SelectOption option = SelectOption::kAny) const;

  Value::Dict Dump() const;

  int immediate_starvation_count() const { return immediate_starvation_count_; }
  ReadyWorkHeaps& delayed_sets() { return delayed_sets_; }
  ReadyWorkHeaps& immediate_sets() { return immediate_sets_; }

  // ReadyWorkHeaps::Observer:
  void SetBecameEmpty(size_t set_index) override;
  void SetBecameNonEmpty(size_t set_index) override;

 private:
  SharedRef<ThreadBinding> thread_binding_;
  std::vector<int32_t> non_empty_counts_;
  uint64_t active_priorities_ = 0;
  ReadyWorkHeaps delayed_sets_;
  ReadyWorkHeaps immediate_sets_;
  int immediate_starvation_count_ = 0;
  WorkObserver* work_observer_ = nullptr;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_QUEUE_PICKER_H_
