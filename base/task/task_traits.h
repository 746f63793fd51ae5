// The attributes pool work is posted with: how urgent it is, which threads
// may run it, what happens to it at shutdown and whether it may block.
// Each enumerated field remembers whether the poster set it explicitly.
#ifndef BASE_TASK_TASK_TRAITS_H_
#define BASE_TASK_TASK_TRAITS_H_

#include <cstdint>
#include <string>

#include "base/immediate_crash.h"
#include "base/threading/platform_thread.h"

namespace base {

enum class TaskPriority : uint8_t {
  kBestEffort = 0,
  kUserVisible = 1,
  kUserBlocking = 2,
  kHighest = kUserBlocking,
};

enum class TaskShutdownBehaviour : uint8_t {
  // Not run when shutdown starts before it; nobody waits for it once
  // running.
  kContinueOnShutdown = 0,
  // Not run when shutdown starts before it; shutdown waits for it once
  // running.
  kSkipOnShutdown = 1,
  // Always run; shutdown waits for it.
  kBlockShutdown = 2,
};

enum class ThreadPolicy : uint8_t {
  kPreferBackground = 0,
  kMustUseForeground = 1,
};

// Passed by value. The defaults are user-blocking, skip-on-shutdown,
// prefer-background, neither may-block nor with-base-sync-primitives.
class TaskAttributes {
 public:
  constexpr TaskAttributes() = default;

  constexpr TaskAttributes& WithPriority(TaskPriority priority) {
    priority_ = kExplicit | static_cast<uint8_t>(priority);
    return *this;
  }
  // Presentation (kAboveNormal) and audio (kHighest) work; lower types are
  // fatal.
  constexpr TaskAttributes& WithThreadType(ThreadType thread_type);
  constexpr TaskAttributes& WithShutdownBehaviour(
      TaskShutdownBehaviour behaviour) {
    shutdown_behaviour_ = kExplicit | static_cast<uint8_t>(behaviour);
    return *this;
  }
  constexpr TaskAttributes& WithThreadPolicy(ThreadPolicy policy) {
    thread_policy_ = kExplicit | static_cast<uint8_t>(policy);
    return *this;
  }
  constexpr TaskAttributes& MayBlock() {
    may_block_ = 1;
    return *this;
  }
  constexpr TaskAttributes& WithBaseSyncPrimitives() {
    with_base_sync_primitives_ = 1;
    return *this;
  }

  // A later priority change; the value counts as explicit.
  constexpr void UpdatePriority(TaskPriority priority) {
    WithPriority(priority);
  }

  constexpr TaskPriority priority() const {
    return static_cast<TaskPriority>(priority_ & kValueMask);
  }
  constexpr bool priority_set_explicitly() const {
    return (priority_ & kExplicit) != 0;
  }
  constexpr ThreadType thread_type() const {
    return static_cast<ThreadType>(thread_type_ & kValueMask);
  }
  constexpr bool thread_type_set_explicitly() const {
    return (thread_type_ & kExplicit) != 0;
  }
  constexpr TaskShutdownBehaviour shutdown_behaviour() const {
    return static_cast<TaskShutdownBehaviour>(shutdown_behaviour_ & kValueMask);
  }
  constexpr bool shutdown_behaviour_set_explicitly() const {
    return (shutdown_behaviour_ & kExplicit) != 0;
  }
  constexpr ThreadPolicy thread_policy() const {
    return static_cast<ThreadPolicy>(thread_policy_ & kValueMask);
  }
  constexpr bool thread_policy_set_explicitly() const {
    return (thread_policy_ & kExplicit) != 0;
  }
  constexpr bool may_block() const { return may_block_ != 0; }
  constexpr bool with_base_sync_primitives() const {
    return with_base_sync_primitives_ != 0;
  }

  // Compares values; whether they were explicit does not matter.
  constexpr bool operator==(const TaskAttributes& other) const {
    return priority() == other.priority() &&
           (thread_type_ & kValueMask) == (other.thread_type_ & kValueMask) &&
           shutdown_behaviour() == other.shutdown_behaviour() &&
           thread_policy() == other.thread_policy() &&
           may_block_ == other.may_block_ &&
           with_base_sync_primitives_ == other.with_base_sync_primitives_;
  }

 private:
  static constexpr uint8_t kExplicit = 0x80;
  static constexpr uint8_t kValueMask = 0x7F;

  uint8_t priority_ = static_cast<uint8_t>(TaskPriority::kUserBlocking);
  uint8_t thread_type_ = 0;
  uint8_t shutdown_behaviour_ =
      static_cast<uint8_t>(TaskShutdownBehaviour::kSkipOnShutdown);
  uint8_t thread_policy_ =
      static_cast<uint8_t>(ThreadPolicy::kPreferBackground);
  uint8_t may_block_ = 0;
  uint8_t with_base_sync_primitives_ = 0;
};

constexpr TaskAttributes& TaskAttributes::WithThreadType(
    ThreadType thread_type) {
  // Only types above user-blocking work have a group of their own.
  if (static_cast<int32_t>(thread_type) <
          static_cast<int32_t>(ThreadType::kAboveNormal) ||
      static_cast<int32_t>(thread_type) >
          static_cast<int32_t>(ThreadType::kHighest)) {
    ImmediateCrash();
  }
  thread_type_ = kExplicit | static_cast<uint8_t>(thread_type);
  return *this;
}

const char* TaskPriorityToString(TaskPriority priority);
const char* TaskShutdownBehaviourToString(TaskShutdownBehaviour behaviour);

// The priority of the pool task running on the calling thread; user-blocking
// on a thread that runs none.
TaskPriority CurrentTaskPriority();

// Sets the calling thread's current task priority for the scope's lifetime.
class TaskPriorityScope {
 public:
  explicit TaskPriorityScope(TaskPriority priority);
  TaskPriorityScope(const TaskPriorityScope&) = delete;
  TaskPriorityScope& operator=(const TaskPriorityScope&) = delete;
  ~TaskPriorityScope();

 private:
  const TaskPriority previous_;
};

// Whether a thread's type can be raised from background to default again;
// always so on this platform.
bool CanRaiseBackgroundThreads();

}  // namespace base

#endif  // BASE_TASK_TASK_TRAITS_H_
