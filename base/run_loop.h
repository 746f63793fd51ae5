// Runs the current thread's task executor until it is told to stop. Each
// thread with an executor binds one `RunLoop::Delegate` (its thread
// controller); a `RunLoop` made on that thread drives it. Run loops nest,
// and may be quit from any sequence, directly or through quit callbacks that
// do nothing once the loop is gone.
#ifndef BASE_RUN_LOOP_H_
#define BASE_RUN_LOOP_H_

#include <stdint.h>

#include <vector>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/observer_list.h"
#include "base/time/time.h"

namespace base {

class SingleThreadTaskRunner;

class RunLoop {
 public:
  enum class Type : int32_t {
    kDefault = 0,
    // A nested loop of this type runs application tasks.
    kNestableTasksAllowed = 1,
  };

  // Told when a nested run loop begins and ends on the observer's thread.
  class NestingObserver {
   public:
    virtual void NestedLoopBegins() = 0;
    virtual void NestedLoopEnds() = 0;

   protected:
    virtual ~NestingObserver() = default;
  };

  // What a run loop runs: one per thread, bound to it.
  class Delegate {
   public:
    Delegate();
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;
    // Unbinds from the thread when bound.
    virtual ~Delegate();

    // Runs until `Quit`. Application tasks run only when allowed.
    virtual void Run(bool application_tasks_allowed, TimeDelta timeout) = 0;
    virtual void Quit() = 0;
    // Makes the delegate look at pending tasks soon.
    virtual void RequestWork() = 0;

    // Makes this the calling thread's delegate.
    void BindToCurrentThread();

    // Asked by the delegate's work loop when it runs out of work: whether
    // the innermost loop asked to quit when idle.
    bool ShouldQuitWhenIdle();

    // The number of active run loops.
    size_t active_run_loop_count() const { return active_run_loops_.size(); }

   protected:
    // The innermost active loop asked to quit when idle.
    bool IsQuitWhenIdleRequested() const;

   private:
    friend class RunLoop;

    std::vector<RunLoop*> active_run_loops_;
    ObserverList<NestingObserver> nesting_observers_;
    bool bound_ = false;
  };

  // Fatal on a thread without a current single-thread task runner.
  explicit RunLoop(Type type = Type::kDefault);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs until quit; returns at once when quit before.
  void Run(const Location& location = Location());

  // From any sequence.
  void Quit();
  // Lets immediate work run first; delayed work that is not due does not
  // keep the loop alive.
  void QuitWhenIdle();

  // Callable from any sequence, any number of times; nothing once the loop
  // is destroyed.
  RepeatingClosure MakeQuitCallback();
  RepeatingClosure MakeQuitWhenIdleCallback();

  bool running() const { return running_; }

  static bool IsNestedOnCurrentThread();
  static bool IsRunningOnCurrentThread();
  static void AddNestingObserverOnCurrentThread(NestingObserver* observer);
  static void RemoveNestingObserverOnCurrentThread(NestingObserver* observer);

 private:
  bool EnterRun();
  void LeaveRun();
  bool RunsOnOriginSequence() const;

  Delegate* const delegate_;
  const Type type_;
  bool quit_called_ = false;
  bool running_ = false;
  // Set by `QuitWhenIdle`; the delegate reads it once it runs out of work.
  bool quit_when_idle_ = false;
  SharedRef<SingleThreadTaskRunner> origin_task_runner_;
  WeakRefFactory<RunLoop> weak_factory_;
};

}  // namespace base

#endif  // BASE_RUN_LOOP_H_
