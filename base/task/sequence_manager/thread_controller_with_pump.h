// The thread controller of every thread with a task executor: its message
// pump calls it to run batches of tasks, to do idle work and to bracket
// native work items; the sequence manager's queues call it to schedule
// immediate and delayed wake-ups; the thread's run loops run and quit
// through it.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_PUMP_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_PUMP_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump.h"
#include "base/power_monitor/power_monitor.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/task/common/task_annotator.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/threading/sequence_local_storage_map.h"
#include "base/time/time.h"

namespace base::sequence_manager {

// Keeps wake-up requests from piling up: one atomic word of three flags.
// Only a request made while the loop is idle outside `DoWork` needs the
// pump to be woken.
class DoWorkGate {
 public:
  enum State : int32_t {
    kUnbound = 0,
    kIdle = 4,
    kInDoWork = 5,
    kDoWorkPending = 6,
  };
  enum class ScheduleAnswer : int32_t {
    kScheduleNow = 0,
    kNotNeeded = 1,
  };
  enum class NextWorkKind : int32_t {
    kImmediateWork = 0,
    kDelayedWork = 1,
  };

  DoWorkGate() = default;
  DoWorkGate(const DoWorkGate&) = delete;
  DoWorkGate& operator=(const DoWorkGate&) = delete;

  // The thread is bound; work requested before must be scheduled now.
  ScheduleAnswer MarkBound();
  // Any thread.
  ScheduleAnswer RequestWork();
  // Bound thread.
  ScheduleAnswer RequestDelayedWork();
  void EnterDoWork();
  void BeforeCheckingForMoreWork();
  ScheduleAnswer LeaveDoWork(NextWorkKind next);

  int32_t state() const { return state_.load(std::memory_order_acquire); }

 private:
  static constexpr int32_t kInDoWorkFlag = 1;
  static constexpr int32_t kPendingFlag = 2;
  static constexpr int32_t kBoundFlag = 4;

  std::atomic<int32_t> state_{kUnbound};
};

// The controller's observer of power suspend and resume. While it reports
// the system suspended, only immediate work runs.
class SuspendWatcher : public PowerSuspendObserver {
 public:
  SuspendWatcher() = default;
  SuspendWatcher(const SuspendWatcher&) = delete;
  SuspendWatcher& operator=(const SuspendWatcher&) = delete;
  // Unregisters from the power monitor.
  ~SuspendWatcher() override;

  // Registers with the power monitor, once however often it is called.
  void BindToThread();

  // PowerSuspendObserver:
  void OnSuspend() override;
  void OnResume() override;

  bool IsSuspended() const { return is_power_suspended_; }
  bool is_registered() const { return observer_registered_; }

 private:
  bool is_power_suspended_ = false;
  bool observer_registered_ = false;
};

// The thread's work-item counter, read by a hang watcher; 0 is never used.
uint32_t NextWorkId(uint32_t id);

class ThreadControllerWithPump : public ThreadController,
                                 public MessagePump::Delegate,
                                 public RunLoop::Delegate,
                                 public RunLoop::NestingObserver {
 public:
  // Unbound, with no task source.
  explicit ThreadControllerWithPump(const TickClock* time_source);
  ~ThreadControllerWithPump() override;

  // ThreadController:
  void SetBatchSize(int32_t size) override;
  void TaskQueued(QueuedTask& task) override;
  void ScheduleWork() override;
  void SetNextDelayedWakeUp(CachedNow& now,
                            std::optional<WakeUp> wake_up) override;
  void SetTaskSource(SequencedTaskSource* source) override;
  void BindToThread(std::unique_ptr<MessagePump> pump) override;
  void AllowTasksInNativeNesting(bool allowed) override;
  bool TasksAllowedInNativeNesting() override;
  MessagePump* BoundPump() override;
  bool QuitWhenIdleRequested() override;
  void SetDefaultRunner(SharedRef<SingleThreadTaskRunner> runner,
                        uint8_t mapped_priority) override;
  bool RunsTasksInCurrentSequence() override;
  SharedRef<SingleThreadTaskRunner> DefaultRunner() override;
  void AddNestingListener(NestingListener* listener) override;
  void RemoveNestingListener(NestingListener* listener) override;

  // MessagePump::Delegate:
  NextWorkInfo DoWork() override;
  void DoIdleWork() override;
  void BeforeWait() override;
  void BeginNativeWork() override;
  int RunDepth() override;
  void OnBeginWorkItem() override;
  void OnEndWorkItem(int run_depth) override;

  // RunLoop::Delegate:
  void Run(bool application_tasks_allowed, TimeDelta timeout) override;
  void Quit() override;
  void RequestWork() override;

  // RunLoop::NestingObserver: relayed to the nesting listener.
  void NestedLoopBegins() override;
  void NestedLoopEnds() override;

  // The deadline of the current run loop; the maximum when none.
  TimeTicks run_loop_deadline() const { return run_loop_deadline_; }
  uint32_t work_id() const;
  const DoWorkGate& do_work_gate() const { return do_work_gate_; }
  const SuspendWatcher& suspend_watcher() const { return suspend_watcher_; }

 private:
  void InstallDefaultRunnerLocked();
  void AdvanceWorkId();
  // The next wake-up, or none when a quit is pending.
  std::optional<WakeUp> DoWorkImpl(CachedNow& continuation_now);
  void RunOneTask(const TaskSelection& selection, CachedNow& start_now);

  SequencedTaskSource* task_source_ = nullptr;
  NestingListener* nesting_listener_ = nullptr;
  bool nesting_observer_added_ = false;

  bool quit_pending_ = false;
  int32_t work_batch_size_ = 1;
  TimeTicks run_loop_deadline_ = TimeTicks::Max();
  // Application tasks may run at the current nesting level.
  bool application_tasks_allowed_ = true;
  bool tasks_allowed_in_native_loop_ = false;
  bool in_native_work_ = false;
  bool in_high_res_mode_ = false;

  SuspendWatcher suspend_watcher_;

  Lock default_runner_lock_;
  SharedRef<SingleThreadTaskRunner> default_runner_;
  uint8_t default_runner_priority_ = 0;
  std::optional<SingleThreadRunnerScope> default_runner_scope_;

  TaskAnnotator task_annotator_;
  DoWorkGate do_work_gate_;
  // The calling thread's counter, held in thread-local storage.
  std::atomic<uint32_t>* work_id_ = nullptr;

  internal::SequenceLocalStorageMap sequence_local_storage_;
  std::optional<internal::ScopedThreadLocalSet> sequence_local_storage_scope_;

  std::unique_ptr<MessagePump> pump_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_PUMP_H_
