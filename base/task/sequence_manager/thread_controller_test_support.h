// What the tests of pump-driven threads share: a sequence manager bound to
// the calling thread with a real message pump and one default queue whose
// runner is current, and a time domain that lets such a thread jump over
// its delayed work so delayed-task tests are exact and take no real time.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_TEST_SUPPORT_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_TEST_SUPPORT_H_

#include <memory>
#include <optional>

#include "base/message_loop/message_pump.h"
#include "base/message_loop/message_pump_type.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/thread_controller_with_pump.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/time/default_tick_clock.h"

namespace base::sequence_manager::test {

// A clock that moves only when told to, or when the thread goes idle with
// a wake-up no later than the fast-forward limit.
class MockTimeDomain : public TimeDomain {
 public:
  MockTimeDomain() = default;

  TimeTicks NowTicks() const override {
    AutoLock hold(lock_);
    return now_;
  }

  bool MaybeFastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                bool) override {
    AutoLock hold(lock_);
    if (next_wake_up && next_wake_up->time <= limit_) {
      if (next_wake_up->time > now_)
        now_ = next_wake_up->time;
      return true;
    }
    if (limit_ > now_)
      now_ = limit_;
    return false;
  }

  const char* Name() const override { return "MockTimeDomain"; }

  // Idle periods may move time on up to `limit`.
  void SetFastForwardLimit(TimeTicks limit) {
    AutoLock hold(lock_);
    limit_ = limit;
  }

 private:
  mutable Lock lock_;
  TimeTicks now_ = TimeTicks() + TimeDelta::FromMicroseconds(1'000'000'000);
  TimeTicks limit_ = now_;
};

class PumpedSequence {
 public:
  explicit PumpedSequence(
      MessagePumpType type = MessagePumpType::kDefault,
      const TickClock* clock = DefaultTickClock::GetInstance()) {
    SequenceManagerSettings settings;
    settings.message_pump_type = type;
    settings.clock = clock;
    manager_ = MakeUnboundSequenceManager(std::move(settings));
    queue_ = manager_->MakeTaskQueue(QueueCreationSpec::DefaultQueue());
    manager_->SetDefaultTaskQueue(queue_.get());
    manager_->BindWithPump(CreateMessagePump(type));
  }
  PumpedSequence(const PumpedSequence&) = delete;
  PumpedSequence& operator=(const PumpedSequence&) = delete;
  ~PumpedSequence() {
    if (mock_time_)
      manager_->ResetTimeDomain();
    queue_.reset();
    manager_.reset();
  }

  // Lets idle periods jump over delayed work; call before posting any.
  void UseMockTime() {
    mock_time_ = std::make_unique<MockTimeDomain>();
    manager_->SetTimeDomain(mock_time_.get());
  }
  MockTimeDomain* mock_time() const { return mock_time_.get(); }

  // Runs every task that is ready now.
  void RunUntilIdle() {
    RunLoop run_loop;
    run_loop.QuitWhenIdle();
    run_loop.Run(FROM_HERE);
  }

  // With mock time: runs the tasks due within `delta`, then sets the clock
  // to its end.
  void FastForwardBy(TimeDelta delta) {
    mock_time_->SetFastForwardLimit(mock_time_->NowTicks() + delta);
    RunUntilIdle();
    mock_time_->SetFastForwardLimit(mock_time_->NowTicks());
  }

  SharedRef<SingleThreadTaskRunner> runner() const {
    return queue_->DefaultRunner();
  }
  SequenceManagerImpl* manager() const { return manager_.get(); }
  TaskQueueImpl* queue() const { return queue_.get(); }
  ThreadControllerWithPump* controller() const {
    return static_cast<ThreadControllerWithPump*>(manager_->controller());
  }

 private:
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueueHandle queue_;
  std::unique_ptr<MockTimeDomain> mock_time_;
};

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_TEST_SUPPORT_H_
