// What the scheduler tests share: a settable tick clock, a thread controller
// that only records what the manager asks of it, and a manager driven by
// hand on the test thread (select, run, finish).
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_TEST_SUPPORT_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_TEST_SUPPORT_H_

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/functional/callback.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/time/tick_clock.h"

namespace base::sequence_manager::test {

// Keeps the time as one atomic count of microseconds, so a test can move it while other threads
// read it. Neither setter checks the direction: a negative delta turns the clock back, and keeping
// time monotonic is up to the test.
class TestTickClock : public TickClock {
 public:
  TimeTicks NowTicks() const override {
    return TimeTicks() + Microseconds(now_us_.load());
  }
  void Advance(TimeDelta delta) { now_us_ += delta.InMicroseconds(); }
  void SetNow(TimeTicks now) { now_us_ = now.since_origin().InMicroseconds(); }

 private:
  // Starts at 1000 s, stored as 1,000,000,000, so a reading is not the null `TimeTicks` unless a
  // test sets it so.
  std::atomic<int64_t> now_us_{Seconds(1000).InMicroseconds()};
};

// Records the manager's requests; runs nothing by itself.
class RecordingController : public ThreadController {
 public:
  explicit RecordingController(const TickClock* clock)
      : ThreadController(clock) {}

  void SetBatchSize(int32_t) override {}
  void TaskQueued(QueuedTask&) override { ++queued_count; }
  // Counting is all that happens; a posted task waits until the test calls `RunOne`.
  void ScheduleWork() override { ++schedule_work_count; }
  void SetNextDelayedWakeUp(CachedNow&,
                            std::optional<WakeUp> wake_up) override {
    // Keeps the latest request only, and an empty one clears the one before. The count tells a
    // repeated request from none.
    delayed_wake_up = wake_up;
    ++delayed_wake_up_count;
  }
  void SetTaskSource(SequencedTaskSource* source) override {
    task_source = source;
  }
  void BindToThread(std::unique_ptr<MessagePump>) override {
    // The pump is dropped on return, which is why `BoundPump` answers null.
    thread_binding_->BindToCurrentThread();
  }
  void AllowTasksInNativeNesting(bool) override {}
  bool TasksAllowedInNativeNesting() override { return false; }
  MessagePump* BoundPump() override { return nullptr; }
  bool QuitWhenIdleRequested() override { return false; }
  void SetDefaultRunner(SharedRef<SingleThreadTaskRunner> runner,
                        uint8_t) override {
    default_runner = std::move(runner);
  }
  bool RunsTasksInCurrentSequence() override {
    return thread_binding_->IsOnBoundThread();
  }
  SharedRef<SingleThreadTaskRunner> DefaultRunner() override {
    return default_runner;
  }
  void AddNestingListener(NestingListener* listener) override {
    nesting_listener = listener;
  }
  // Clears the single slot whichever listener is passed; adding a second listener replaces the
  // first.
  void RemoveNestingListener(NestingListener*) override {
    nesting_listener = nullptr;
  }

  // Atomic so that posts from several threads can count at once; the plain fields below have no
  // such protection.
  std::atomic<int> queued_count{0};
  std::atomic<int> schedule_work_count{0};
  int delayed_wake_up_count = 0;
  std::optional<WakeUp> delayed_wake_up;
  SequencedTaskSource* task_source = nullptr;
  NestingListener* nesting_listener = nullptr;
  SharedRef<SingleThreadTaskRunner> default_runner;
};

// A bound manager with one default queue, driven by hand.
class ManualSequence {
 public:
  explicit ManualSequence(const TickClock* clock,
                          SequenceManagerSettings settings = {}) {
    // Replaces any clock the caller put in the settings, so controller and manager read the same
    // time.
    settings.clock = clock;
    auto controller = std::make_unique<RecordingController>(clock);
    // Taken before the move below empties `controller`.
    controller_ = controller.get();
    manager_ = std::make_unique<SequenceManagerImpl>(std::move(controller),
                                                     std::move(settings));
    manager_->BindToThread();
    queue_ = manager_->MakeTaskQueue(QueueCreationSpec::DefaultQueue());
    manager_->SetDefaultTaskQueue(queue_.get());
  }
  ~ManualSequence() {
    // The handle checks that its manager still exists when it gives back a registered queue, so
    // the queue goes first.
    queue_.reset();
    manager_.reset();
  }

  // Selects, runs and finishes one task with the runner current; false
  // when nothing was ready.
  bool RunOne() {
    manager_->BeginWork();
    CachedNow now(manager_->main_thread_clock());
    std::optional<TaskSelection> selection = manager_->SelectNextTask(now);
    if (!selection) {
      // The answer of `GoIdle` is not used: false means only that this selection found nothing.
      manager_->GoIdle();
      return false;
    }
    {
      SingleThreadRunnerScope scope(
          queue_->DefaultRunner(),
          SingleThreadRunnerScope::Override::kOverride);
      // Consumes the callback but not the task, which the manager owns until `FinishTask`.
      std::move(selection->task->callback).Run();
    }
    // Read afresh because the task may have advanced the clock.
    CachedNow after(manager_->main_thread_clock());
    manager_->FinishTask(after);
    return true;
  }

  // Also runs tasks posted by the tasks it runs, so one that keeps reposting itself never lets it
  // return. It does not move the clock.
  int RunUntilIdle() {
    int ran = 0;
    while (RunOne()) {
      ++ran;
    }
    return ran;
  }

  SequenceManagerImpl* manager() { return manager_.get(); }
  TaskQueueImpl* queue() { return queue_.get(); }
  SharedRef<SingleThreadTaskRunner> runner() { return queue_->DefaultRunner(); }
  RecordingController* controller() { return controller_; }

 private:
  // Not owned; valid only while `manager_` lives.
  RecordingController* controller_;
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueueHandle queue_;
};

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_TEST_SUPPORT_H_
