// A named thread that owns a task executor and runs it until stopped. The
// owner starts, stops and joins it; the thread itself names itself, binds
// the executor, runs `Init`, the executor's loop and `CleanUp`.
#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_type.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"

namespace base {

class SingleThreadTaskRunner;

// What a `Thread` runs. It is made on the owning thread, unbound, and bound
// to the new thread before `Init`. The sequence manager with its default
// task queue and message pump is the executor every thread of the program
// uses.
class SequenceManagerThreadDelegate {
 public:
  virtual ~SequenceManagerThreadDelegate() = default;

  // On the new thread: creates the pump and binds to the thread.
  virtual void BindToCurrentThread() = 0;
  // On the new thread: runs tasks until a quit posted by `PostQuitWhenIdle`
  // takes effect, after the tasks posted before it.
  virtual void Run(const Location& from_here) = 0;
  // From any thread: asks `Run` to return once the executor is idle.
  virtual void PostQuitWhenIdle(const Location& from_here) = 0;
  // The runner of the default task queue; null for an executor without
  // queues.
  virtual SharedRef<SingleThreadTaskRunner> DefaultTaskRunner() const;
};

class Thread : public PlatformThread::Delegate {
 public:
  enum class ComMode : int32_t {
    kNone = 0,
    kSingleThreadedApartment = 1,
    kMultiThreadedApartment = 2,
  };

  enum class ThreadState : int32_t {
    kNotStarted = 0,
    kStarted = 1,
    kStopRequested = 2,
    kJoined = 3,
  };

  struct Options {
    Options();
    Options(MessagePumpType type, size_t size);
    Options(Options&& other);
    Options& operator=(Options&& other);
    ~Options();

    MessagePumpType message_pump_type = MessagePumpType::kDefault;
    // Bytes of stack to reserve; 0 takes the system default.
    size_t stack_size = 0;
    ThreadType thread_type = ThreadType::kDefault;
    bool joinable = true;
    // Set on a record whose contents were moved away.
    bool moved_from = false;
  };

  explicit Thread(const std::string& name);
  // Runs `executor` instead of the one made from the start options.
  Thread(const std::string& name,
         std::unique_ptr<SequenceManagerThreadDelegate> executor);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Stops and joins the thread.
  ~Thread() override;

  void init_com_with_sta() { com_mode_ = ComMode::kSingleThreadedApartment; }
  void init_com_with_mta() { com_mode_ = ComMode::kMultiThreadedApartment; }

  // The default options, with a UI pump for a single-threaded apartment.
  bool Start();
  bool StartWithOptions(Options options);
  // False when there is no executor; otherwise waits until the executor is
  // bound and `Init` ran.
  bool WaitUntilThreadStarted();

  // Asks the thread to end once its executor is idle; later calls do
  // nothing.
  void StopSoon();
  // `StopSoon`, then joins a joinable thread.
  void Stop();

  const std::string& thread_name() const { return name_; }
  // Waits until the thread runs and knows its id.
  PlatformThreadId GetThreadId();
  ThreadState state() const { return state_; }
  // The runner of the executor's default queue; null before `Start` and
  // after the thread ended.
  SharedRef<SingleThreadTaskRunner> task_runner() const;
  bool IsRunning() const {
    return state_ == ThreadState::kStarted ||
           state_ == ThreadState::kStopRequested;
  }
  SequenceManagerThreadDelegate* executor() const { return executor_.get(); }

 protected:
  // On the new thread, before and after the executor runs.
  virtual void Init() {}
  virtual void Run();
  virtual void CleanUp() {}

 private:
  void ThreadMain() override;

  ComMode com_mode_ = ComMode::kNone;
  bool joinable_ = true;
  ThreadState state_ = ThreadState::kNotStarted;
  PlatformThreadHandle handle_;
  Lock thread_lock_;
  PlatformThreadId id_ = kInvalidThreadId;
  WaitableEvent id_event_;
  std::unique_ptr<SequenceManagerThreadDelegate> executor_;
  MessagePumpType message_pump_type_ = MessagePumpType::kDefault;
  const std::string name_;
  WaitableEvent start_event_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
