// The wait-and-wake loop under a thread's task executor. A pump repeatedly
// asks its delegate (the thread controller) for work, runs native work in
// between and sleeps until it is woken or the next delayed work is due.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

#include <memory>

#include "base/message_loop/message_pump_type.h"
#include "base/time/time.h"

namespace base {

// What the delegate answers to `DoWork`: when the next work is due.
struct NextWorkInfo {
  // Null: more work is ready now. The maximum: no delayed work.
  TimeTicks delayed_run_time;
  TimeDelta leeway;
  // The time at which `delayed_run_time` was computed; may be null.
  TimeTicks recent_now;

  bool is_immediate() const { return delayed_run_time.is_null(); }

  // The wait until `delayed_run_time` from `recent_now` (or from now when
  // that is null); the maximum when there is no delayed work.
  TimeDelta remaining_delay() const;
};

class HistogramBase;
class IOWatcher;

class MessagePump {
 public:
  // Implemented by the thread controller. Every call comes from the pump's
  // thread.
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // Runs a batch of application tasks and tells when work is next due.
    virtual NextWorkInfo DoWork() = 0;
    // The pump ran out of immediate work.
    virtual void DoIdleWork() = 0;
    // The pump is about to sleep.
    virtual void BeforeWait() = 0;
    // The pump runs native work and promises a `DoWork` before it sleeps.
    virtual void BeginNativeWork() = 0;
    // The number of active run levels.
    virtual int RunDepth() = 0;
    // Brackets a native work item (an I/O completion, a window message).
    virtual void OnBeginWorkItem() = 0;
    virtual void OnEndWorkItem(int run_depth) = 0;
  };

  MessagePump();
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump();

  // Runs until `Quit`; may nest.
  virtual void Run(Delegate* delegate) = 0;
  // Makes the innermost `Run` return after the step in progress.
  virtual void Quit() = 0;
  // From any thread: makes the pump call `DoWork` soon.
  virtual void ScheduleWork() = 0;
  // The next delayed work changed while the pump is idle.
  virtual void ScheduleDelayedWork(const NextWorkInfo& next_work_info) = 0;
  // Moves a delayed run time for wake-up alignment; with alignment off the
  // earliest time is kept.
  virtual TimeTicks AlignDelayedRunTime(TimeTicks earliest_time,
                                        TimeTicks latest_time) const;
  // A native nested loop wants (or no longer wants) application tasks.
  // True when the pump took over scheduling them.
  virtual bool HandleNestedNativeLoopWithApplicationTasks(
      bool application_tasks_desired);
  // The thread's I/O watcher, made on first request on an IO thread; null
  // elsewhere.
  IOWatcher* GetIOWatcher();

  // Receives a true sample each time a pump of the calling thread wakes
  // because it was signalled. Null removes it.
  static void SetWakeUpSampleSinkForCurrentThread(HistogramBase* sink);

 protected:
  static void RecordSignalledWakeUp();

 private:
  std::unique_ptr<IOWatcher> io_watcher_;
};

// A new pump of `type`: kDefault, kUi or kIo; any other type is fatal.
std::unique_ptr<MessagePump> CreateMessagePump(MessagePumpType type);

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
