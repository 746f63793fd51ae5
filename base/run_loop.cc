/*
 * Starts and stops the thread's delegate on behalf of a stack of run loops. Run pushes the loop
 * onto the delegate's stack, blocks in the delegate's own Run, and pops the loop afterwards.
 * Quitting acts on the delegate only for the innermost running loop; an outer loop merely
 * remembers the request, and LeaveRun passes it on once the loop above has gone. The flags and the
 * stack carry no lock, so quit requests from other sequences are posted to the loop's origin task
 * runner.
 */
#include "base/run_loop.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

thread_local RunLoop::Delegate* g_current_delegate = nullptr;

// Runs `task` now when `runner` runs tasks here, else posts it there.
void ProxyToTaskRunner(const SharedRef<SingleThreadTaskRunner>& runner,
                       const RepeatingClosure& task) {
  // Running in place lets a quit made on the loop's own sequence take effect before the caller
  // continues, rather than behind tasks already queued.
  if (runner->RunsTasksInCurrentSequence()) {
    task.Run();
    return;
  }
  runner->PostTask(Location("ProxyToTaskRunner", "../../base/run_loop.cc", 34),
                   OnceClosure(task));
}

}  // namespace

// RunLoop::Delegate.

RunLoop::Delegate::Delegate() = default;

RunLoop::Delegate::~Delegate() {
  // The pointer is per thread, so it is cleared only when destruction happens on the thread that
  // this delegate is bound to.
  if (bound_ && g_current_delegate == this)
    g_current_delegate = nullptr;
}

void RunLoop::Delegate::BindToCurrentThread() {
  // One delegate per thread.
  CHECK(!g_current_delegate);
  g_current_delegate = this;
  bound_ = true;
}

bool RunLoop::Delegate::ShouldQuitWhenIdle() {
  if (active_run_loops_.empty())
    return false;
  // Only the innermost loop counts: an outer loop's idle request waits until the loops nested in
  // it have left.
  RunLoop* const innermost = active_run_loops_.back();
  if (!innermost->quit_when_idle_)
    return false;
  TRACE_EVENT_INSTANT("base", "RunLoop_ExitedOnIdle");
  return true;
}

bool RunLoop::Delegate::IsQuitWhenIdleRequested() const {
  return !active_run_loops_.empty() &&
         active_run_loops_.back()->quit_when_idle_;
}

// RunLoop.

RunLoop::RunLoop(Type type)
    : delegate_(g_current_delegate),
      type_(type),
      origin_task_runner_(CurrentSingleThreadTaskRunner()),
      weak_factory_(this) {}

RunLoop::~RunLoop() {
  weak_factory_.InvalidateWeakRefs();
}

void RunLoop::Run(const Location& location) {
  TRACE_EVENT("base", "RunLoop::Run", location);
  if (!EnterRun())
    return;
  // EnterRun has already pushed this loop, so a size of 1 means it is the outermost. A default
  // loop at depth 2 gets false here.
  const bool application_tasks_allowed =
      delegate_->active_run_loops_.size() == 1 ||
      type_ == Type::kNestableTasksAllowed;
  delegate_->Run(application_tasks_allowed, TimeDelta::Max());
  LeaveRun();
}

bool RunLoop::EnterRun() {
  // The delegate was captured at construction, so a loop made before the thread had one cannot
  // run, even if one is bound later.
  CHECK(delegate_);
  if (quit_called_) {
    TRACE_EVENT_INSTANT("base", "RunLoop_ExitedEarly");
    return false;
  }
  // Pushed before observers are told, so they already see the thread as nested.
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    delegate_->nesting_observers_.ForEachObserver(
        [](NestingObserver& observer) { observer.NestedLoopBegins(); });
    if (type_ == Type::kNestableTasksAllowed)
      delegate_->RequestWork();
  }
  running_ = true;
  return true;
}

void RunLoop::LeaveRun() {
  running_ = false;
  TRACE_EVENT_INSTANT("base", "RunLoop_Exited");
  CHECK(!delegate_->active_run_loops_.empty());
  delegate_->active_run_loops_.pop_back();
  if (!delegate_->active_run_loops_.empty()) {
    delegate_->nesting_observers_.ForEachObserver(
        [](NestingObserver& observer) { observer.NestedLoopEnds(); });
    // The outer loop was quit while this one ran.
    if (delegate_->active_run_loops_.back()->quit_called_)
      delegate_->Quit();
  }
}

bool RunLoop::RunsOnOriginSequence() const {
  return origin_task_runner_->RunsTasksInCurrentSequence();
}

void RunLoop::Quit() {
  if (!RunsOnOriginSequence()) {
    // The loop must outlive the posted task.
    origin_task_runner_->PostTask(
        Location("Quit", "../../base/run_loop.cc", 161),
        BindOnce(&RunLoop::Quit, Unretained(this)));
    return;
  }
  TRACE_EVENT_INSTANT("base", "RunLoop::Quit");
  quit_called_ = true;
  // A loop that is not running, or has another above it, only keeps the flag, which is never
  // reset: a later Run returns at once.
  if (running_ && delegate_->active_run_loops_.back() == this)
    delegate_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!RunsOnOriginSequence()) {
    origin_task_runner_->PostTask(
        Location("QuitWhenIdle", "../../base/run_loop.cc", 187),
        BindOnce(&RunLoop::QuitWhenIdle, Unretained(this)));
    return;
  }
  TRACE_EVENT_INSTANT("base", "RunLoop::QuitWhenIdle");
  // Nothing is stopped here; the delegate finds the flag when it next runs out of work.
  quit_when_idle_ = true;
}

RepeatingClosure RunLoop::MakeQuitCallback() {
  // The weak reference is resolved on the origin sequence, where the proxy runs the inner closure,
  // so callbacks can outlive the loop.
  return BindRepeating(
      &ProxyToTaskRunner, origin_task_runner_,
      BindRepeating(&RunLoop::Quit, weak_factory_.GetWeakRef()));
}

RepeatingClosure RunLoop::MakeQuitWhenIdleCallback() {
  return BindRepeating(
      &ProxyToTaskRunner, origin_task_runner_,
      BindRepeating(&RunLoop::QuitWhenIdle, weak_factory_.GetWeakRef()));
}

// static
bool RunLoop::IsNestedOnCurrentThread() {
  return g_current_delegate && g_current_delegate->active_run_loops_.size() > 1;
}

// static
bool RunLoop::IsRunningOnCurrentThread() {
  return g_current_delegate && !g_current_delegate->active_run_loops_.empty();
}

// static
void RunLoop::AddNestingObserverOnCurrentThread(NestingObserver* observer) {
  CHECK(g_current_delegate);
  g_current_delegate->nesting_observers_.AddObserver(observer);
}

// static
void RunLoop::RemoveNestingObserverOnCurrentThread(NestingObserver* observer) {
  // Unlike adding, removing is allowed after the delegate has gone.
  if (g_current_delegate)
    g_current_delegate->nesting_observers_.RemoveObserver(observer);
}

}  // namespace base
