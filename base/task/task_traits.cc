/*
 * Names task priorities and shutdown behaviours as text, and keeps a per-thread current priority
 * that a scope object swaps in and puts back, so nested scopes on one thread unwind in order.
 */
#include "base/task/task_traits.h"

namespace base {

namespace {

// Each thread has its own copy, so a scope on one thread does not change what CurrentTaskPriority
// returns on another.
thread_local TaskPriority g_current_task_priority = TaskPriority::kUserBlocking;

}  // namespace

const char* TaskPriorityToString(TaskPriority priority) {
  switch (priority) {
    case TaskPriority::kBestEffort:
      return "TaskPriority::kBestEffort";
    case TaskPriority::kUserVisible:
      return "TaskPriority::kUserVisible";
    case TaskPriority::kUserBlocking:
      return "TaskPriority::kUserBlocking";
  }
  // Reached only by a value that matches no enumerator, such as 3 cast to the type.
  return "TaskPriority::kUnknown";
}

const char* TaskShutdownBehaviourToString(TaskShutdownBehaviour behaviour) {
  switch (behaviour) {
    case TaskShutdownBehaviour::kContinueOnShutdown:
      return "TaskShutdownBehaviour::kContinueOnShutdown";
    case TaskShutdownBehaviour::kSkipOnShutdown:
      return "TaskShutdownBehaviour::kSkipOnShutdown";
    case TaskShutdownBehaviour::kBlockShutdown:
      return "TaskShutdownBehaviour::kBlockShutdown";
  }
  return "TaskShutdownBehaviour::kUnknown";
}

TaskPriority CurrentTaskPriority() {
  return g_current_task_priority;
}

TaskPriorityScope::TaskPriorityScope(TaskPriority priority)
    : previous_(g_current_task_priority) {
  g_current_task_priority = priority;
}

TaskPriorityScope::~TaskPriorityScope() {
  // Restores the saved value rather than the default, so leaving an inner scope brings back the
  // outer scope's priority.
  g_current_task_priority = previous_;
}

bool CanRaiseBackgroundThreads() {
  // Computed once per process; Windows always allows the raise.
  static const bool can_raise = true;
  return can_raise;
}

}  // namespace base
