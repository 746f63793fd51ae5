// Stamps every task with its ancestry when it is posted and wraps its run:
// a queued task takes the posting thread's IPC context and a short chain of
// the posting locations of the tasks that led to it; a running task is the
// thread's current task, so that what it posts inherits its chain, and a
// marked record of it sits on the stack for crash dumps.
#ifndef BASE_TASK_COMMON_TASK_ANNOTATOR_H_
#define BASE_TASK_COMMON_TASK_ANNOTATOR_H_

#include <stdint.h>

#include "base/task/sequence_manager/tasks.h"

namespace base {

class TaskAnnotator {
 public:
  // The IPC message the calling thread dispatches, published by the IPC
  // layer for the length of a scope; tasks queued meanwhile carry it.
  class ScopedIpcContext {
   public:
    ScopedIpcContext(uint32_t hash, const char* interface_name);
    ScopedIpcContext(const ScopedIpcContext&) = delete;
    ScopedIpcContext& operator=(const ScopedIpcContext&) = delete;
    ~ScopedIpcContext();

    uint32_t hash() const { return hash_; }
    const char* interface_name() const { return interface_name_; }

   private:
    const uint32_t hash_;
    const char* const interface_name_;
    ScopedIpcContext* const previous_;
  };

  TaskAnnotator() = default;
  TaskAnnotator(const TaskAnnotator&) = delete;
  TaskAnnotator& operator=(const TaskAnnotator&) = delete;

  // On the posting path, before the task enters a queue. A task annotated
  // before keeps its chain and IPC context.
  void WillQueueTask(const char* trace_event_name,
                     sequence_manager::QueuedTask& pending_task);

  // Runs and consumes the task's callback as the thread's current task.
  void RunTask(const char* trace_event_name,
               sequence_manager::QueuedTask& pending_task);

  // The task the calling thread runs, or null.
  static const sequence_manager::QueuedTask* CurrentTaskForThread();
  static const ScopedIpcContext* CurrentIpcContext();
};

}  // namespace base

#endif  // BASE_TASK_COMMON_TASK_ANNOTATOR_H_
