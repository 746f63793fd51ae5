#include "base/task/sequence_manager/sequence_manager_thread_executor.h"

// The executor of every `Thread`: a sequence manager made unbound on the
// owning thread with its default task queue, bound on the new thread to a
// pump of the thread's type, and run by a run loop until a quit-when-idle
// posted to the default queue takes effect.

#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/task_runner.h"
#include "base/threading/thread.h"

namespace base {

namespace {

class SequenceManagerThreadExecutor : public SequenceManagerThreadDelegate {
 public:
  explicit SequenceManagerThreadExecutor(MessagePumpType pump_type)
      : pump_type_(pump_type),
        manager_(sequence_manager::MakeUnboundSequenceManager(
            sequence_manager::SequenceManagerSettings().SetMessagePumpType(
                pump_type))),
        default_queue_(manager_->MakeTaskQueue(
            sequence_manager::QueueCreationSpec::DefaultQueue())) {
    // Becomes the thread's current runner once the manager is bound.
    manager_->SetDefaultTaskQueue(default_queue_.get());
  }

  ~SequenceManagerThreadExecutor() override {
    // The queue goes first: its handle unregisters it from the manager.
    default_queue_.reset();
    manager_.reset();
  }

  void BindToCurrentThread() override {
    manager_->BindWithPump(CreateMessagePump(pump_type_));
  }

  void Run(const Location& from_here) override {
    RunLoop run_loop;
    run_loop_ = &run_loop;
    if (quit_when_idle_requested_)
      run_loop.QuitWhenIdle();
    run_loop.Run(from_here);
    run_loop_ = nullptr;
  }

  void PostQuitWhenIdle(const Location&) override {
    default_queue_->DefaultRunner()->PostTask(
        Location("StopSoon", "../../base/threading/thread.cc", 324),
        BindOnce(&SequenceManagerThreadExecutor::QuitWhenIdle,
                 Unretained(this)));
  }

  SharedRef<SingleThreadTaskRunner> DefaultTaskRunner() const override {
    return default_queue_->DefaultRunner();
  }

 private:
  void QuitWhenIdle() {
    // A task run before `Run` (inside `Init`) finds no run loop yet.
    if (run_loop_) {
      run_loop_->QuitWhenIdle();
    } else {
      quit_when_idle_requested_ = true;
    }
  }

  const MessagePumpType pump_type_;
  std::unique_ptr<sequence_manager::SequenceManagerImpl> manager_;
  sequence_manager::TaskQueueHandle default_queue_;
  RunLoop* run_loop_ = nullptr;
  bool quit_when_idle_requested_ = false;
};

}  // namespace

namespace internal {

std::unique_ptr<SequenceManagerThreadDelegate> CreateThreadTaskExecutor(
    const Thread::Options& options) {
  return std::make_unique<SequenceManagerThreadExecutor>(
      options.message_pump_type);
}

}  // namespace internal

}  // namespace base
