// The creation record of a task queue and the handle that owns one outside
// its sequence manager.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

#include <stdint.h>

#include <memory>

#include "base/memory/weak_ref.h"

namespace base::sequence_manager {

class SequenceManagerImpl;
class TaskQueueImpl;

// Queue name codes of the trace vocabulary (`QueueNameText` gives the text).
enum QueueName : int32_t {
  kUnknownQueueName = 0,
  kDefaultQueueName = 1,
  kTestQueueName = 4,
  kControlQueueName = 5,
};

// The text of a queue name code; unknown codes give
// "PBZERO_UNKNOWN_ENUM_VALUE".
const char* QueueNameText(int32_t name);

struct QueueCreationSpec {
  QueueCreationSpec() = default;
  explicit QueueCreationSpec(int32_t name) : name(name) {}

  int32_t name = kUnknownQueueName;
  // Running a task of the queue sets the manager's quiescence bit.
  bool monitor_quiescence = false;
  // The manager's and the queue's task observers see its tasks.
  bool notify_observers = false;
  // Immediate tasks record their queue time so delayed fences can act.
  bool delayed_fences_allowed = false;
  // Stored and reported only.
  bool fourth_flag = false;
  // Uses the wake-up queue that never wakes the thread.
  bool non_waking = false;

  // The default queue of a thread's executor.
  static QueueCreationSpec DefaultQueue() {
    QueueCreationSpec creation(kDefaultQueueName);
    creation.notify_observers = true;
    creation.fourth_flag = true;
    return creation;
  }
};

// Owns a queue outside the manager. Dropping it hands a registered queue to
// the manager, which deletes it once that is safe; the manager must still
// exist then.
class TaskQueueHandle {
 public:
  TaskQueueHandle() = default;
  TaskQueueHandle(std::unique_ptr<TaskQueueImpl> queue,
                  WeakRef<SequenceManagerImpl> manager);
  TaskQueueHandle(const TaskQueueHandle&) = delete;
  TaskQueueHandle& operator=(const TaskQueueHandle&) = delete;
  TaskQueueHandle(TaskQueueHandle&& other) noexcept;
  TaskQueueHandle& operator=(TaskQueueHandle&& other) noexcept;
  ~TaskQueueHandle();

  TaskQueueImpl* get() const { return queue_.get(); }
  TaskQueueImpl* operator->() const { return queue_.get(); }
  explicit operator bool() const { return queue_ != nullptr; }

  void reset();

 private:
  std::unique_ptr<TaskQueueImpl> queue_;
  WeakRef<SequenceManagerImpl> manager_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
