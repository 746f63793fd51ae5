/*
 * Turns queue name codes into their trace text and carries out the ownership rules of the queue
 * handle. A handle holds the queue and a weak reference to its manager, and a move transfers both.
 * Destruction, move assignment and an explicit call all release the queue through `reset`, which
 * deletes an unregistered queue itself and gives a registered one back to the manager. A handle to
 * a registered queue must therefore be dropped before its manager.
 */
#include "base/task/sequence_manager/task_queue.h"

#include <iterator>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

namespace {

// The queue names of the trace vocabulary, by value.
constexpr const char* kQueueNames[] = {
    "UNKNOWN_TQ",
    "DEFAULT_TQ",
    "TASK_ENVIRONMENT_DEFAULT_TQ",
    "TEST2_TQ",
    "TEST_TQ",
    "CONTROL_TQ",
    "SUBTHREAD_CONTROL_TQ",
    "SUBTHREAD_DEFAULT_TQ",
    "SUBTHREAD_INPUT_TQ",
    "UI_BEST_EFFORT_TQ",
    "UI_BOOTSTRAP_TQ",
    "UI_CONTROL_TQ",
    "UI_DEFAULT_TQ",
    "UI_NAVIGATION_NETWORK_RESPONSE_TQ",
    "UI_RUN_ALL_PENDING_TQ",
    "UI_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "UI_THREAD_TQ",
    "UI_USER_BLOCKING_TQ",
    "UI_USER_INPUT_TQ",
    "UI_USER_VISIBLE_TQ",
    "IO_BEST_EFFORT_TQ",
    "IO_BOOTSTRAP_TQ",
    "IO_CONTROL_TQ",
    "IO_DEFAULT_TQ",
    "IO_NAVIGATION_NETWORK_RESPONSE_TQ",
    "IO_RUN_ALL_PENDING_TQ",
    "IO_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "IO_THREAD_TQ",
    "IO_USER_BLOCKING_TQ",
    "IO_USER_INPUT_TQ",
    "IO_USER_VISIBLE_TQ",
    "COMPOSITOR_TQ",
    "DETACHED_TQ",
    "FRAME_DEFERRABLE_TQ",
    "FRAME_LOADING_CONTROL_TQ",
    "FRAME_LOADING_TQ",
    "FRAME_PAUSABLE_TQ",
    "FRAME_THROTTLEABLE_TQ",
    "FRAME_UNPAUSABLE_TQ",
    "IDLE_TQ",
    "INPUT_TQ",
    "IPC_TRACKING_FOR_CACHED_PAGES_TQ",
    "NON_WAKING_TQ",
    "OTHER_TQ",
    "V8_TQ",
    "WEB_SCHEDULING_TQ",
    "WORKER_IDLE_TQ",
    "WORKER_PAUSABLE_TQ",
    "WORKER_THREAD_INTERNAL_TQ",
    "WORKER_THROTTLEABLE_TQ",
    "WORKER_UNPAUSABLE_TQ",
    "WORKER_WEB_SCHEDULING_TQ",
    "UI_USER_BLOCKING_DEFERRABLE_TQ",
    "IO_USER_BLOCKING_DEFERRABLE_TQ",
    "UI_BEFORE_UNLOAD_BROWSER_RESPONSE_TQ",
    "IO_BEFORE_UNLOAD_BROWSER_RESPONSE_TQ",
    "V8_USER_VISIBLE_TQ",
    "V8_BEST_EFFORT_TQ",
    "NETWORK_SERVICE_THREAD_HIGH_TQ",
    "NETWORK_SERVICE_THREAD_DEFAULT_TQ",
    "UI_STARTUP_TQ",
    "IO_STARTUP_TQ",
    "NETWORK_SERVICE_THREAD_THROTTLED_TQ",
    "NETWORK_SERVICE_THREAD_IDLE_TQ",
    "NETWORK_SERVICE_THREAD_LOWEST_TQ",
    "NETWORK_SERVICE_THREAD_LOW_TQ",
    "NETWORK_SERVICE_THREAD_MEDIUM_TQ",
    "NETWORK_SERVICE_THREAD_HIGHEST_TQ",
};

}  // namespace

// The code is the index into the table, so entries must keep their places: 4 gives "TEST_TQ" and 5
// "CONTROL_TQ", matching `QueueName`.
const char* QueueNameText(int32_t name) {
  if (name < 0 || name >= static_cast<int32_t>(std::size(kQueueNames))) {
    return "PBZERO_UNKNOWN_ENUM_VALUE";
  }
  return kQueueNames[name];
}

TaskQueueHandle::TaskQueueHandle(std::unique_ptr<TaskQueueImpl> queue,
                                 WeakRef<SequenceManagerImpl> manager)
    : queue_(std::move(queue)), manager_(std::move(manager)) {}

// Leaves `other` without a queue, so its destructor does nothing.
TaskQueueHandle::TaskQueueHandle(TaskQueueHandle&& other) noexcept = default;

TaskQueueHandle& TaskQueueHandle::operator=(TaskQueueHandle&& other) noexcept {
  // Without this check a self-move would release the handle's own queue.
  if (this != &other) {
    // Comes before `manager_` is overwritten, so the old queue goes back to the manager it belongs
    // to.
    reset();
    queue_ = std::move(other.queue_);
    manager_ = std::move(other.manager_);
  }
  return *this;
}

TaskQueueHandle::~TaskQueueHandle() {
  reset();
}

void TaskQueueHandle::reset() {
  // Empty by default, after a move or after an earlier reset, which makes repeated calls harmless.
  if (!queue_) {
    return;
  }
  // Needs no manager, so this path also works once the manager is gone.
  if (queue_->IsUnregistered()) {
    queue_.reset();
    return;
  }
  // A registered queue outliving its manager is a programming error.
  CHECK(manager_);
  manager_->UnregisterTaskQueue(std::move(queue_));
}

}  // namespace base::sequence_manager
