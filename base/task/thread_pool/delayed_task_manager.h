// Holds the pool's delayed tasks in one heap until they are ripe, then hands
// each back to the callback that posts it into its sequence. Wake-ups are
// armed on the service thread, one at a time for the whole pool.
#ifndef BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
#define BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_

#include <optional>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/delayed_task_handle.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base::internal {

class DelayedTaskManager {
 public:
  // Given the ripe task, posts it into its sequence.
  using PostTaskNowCallback = OnceCallback<void(PoolTask task)>;

  explicit DelayedTaskManager(const TickClock* tick_clock = nullptr);
  DelayedTaskManager(const DelayedTaskManager&) = delete;
  DelayedTaskManager& operator=(const DelayedTaskManager&) = delete;
  // Cancels the armed run and destroys every waiting task unrun.
  ~DelayedTaskManager();

  // Tasks added before start are handled from here on.
  void Start(SharedRef<SequenceTaskRunner> service_runner);
  // `task` has a delayed run time.
  void AddDelayedTask(PoolTask task, PostTaskNowCallback callback);
  // Cancels the armed wake-up on the service thread.
  void Shutdown();

  // On the service thread.
  void ProcessRipeTasks();
  void ScheduleProcessRipeTasksOnServiceThread();

  std::optional<TimeTicks> NextScheduledRunTimeForTesting();
  size_t NumWaitingForTesting();
  TimeDelta max_precise_delay_for_testing();

 private:
  struct Entry {
    PoolTask task;
    PostTaskNowCallback callback;
  };
  // Heap order: the top has the smallest latest run time, then the smallest
  // sequence number.
  struct LaterEntry {
    bool operator()(const Entry& a, const Entry& b) const;
  };

  const RepeatingClosure process_ripe_tasks_closure_;
  const RepeatingClosure schedule_process_ripe_tasks_closure_;
  const TickClock* const tick_clock_;

  Lock queue_lock_;
  SharedRef<SequenceTaskRunner> service_runner_;
  // Only on the service thread.
  DelayedTaskHandle wake_up_handle_;
  std::vector<Entry> delayed_tasks_;
  TimeDelta max_precise_delay_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_DELAYED_TASK_MANAGER_H_
