/*
 * Turns a one-time wait on a system thread into a call on the watching sequence. StartWatching
 * stores the state and registers the wait, DoneWaiting posts the callback from the wait thread,
 * and Signal ends the watch and then calls the delegate. The fields have no lock: they are written
 * before registration and cleared only after unregistering has waited for the routine.
 */
#include "base/win/object_watcher.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"
#include "base/win/scoped_handle.h"

namespace base::win {

ObjectWatcher::ObjectWatcher() = default;

// The wait holds a raw pointer to this object, so it has to be unregistered before the memory
// goes.
ObjectWatcher::~ObjectWatcher() {
  StopWatching();
}

bool ObjectWatcher::StartWatching(HANDLE object,
                                  Delegate* delegate,
                                  const Location& from_here) {
  location_ = from_here;
  task_runner_ = CurrentSequencedTaskRunner();
  run_once_ = true;
  delegate_ = delegate;
  // All the routine needs is set before registration, because an object that is already signalled
  // can run it before the call returns. The weak reference lets Reset cancel a posted Signal.
  callback_ = BindRepeating(&ObjectWatcher::Signal, weak_factory_.GetWeakRef(),
                            delegate);
  object_ = object;
  BOOL registered = FALSE;
  {
    TRACE_EVENT("base", "RegisterWaitForSingleObject");
    // The routine runs on the wait thread itself, which also serves other waits, so it must stay
    // short; it only posts a task.
    registered = ::RegisterWaitForSingleObject(
        &wait_object_, object, &ObjectWatcher::DoneWaiting, this, INFINITE,
        WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD);
  }
  if (!registered) {
    wait_object_ = nullptr;
    Reset();
    return false;
  }
  return true;
}

bool ObjectWatcher::StopWatching() {
  if (!wait_object_)
    return false;
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow_wait(FROM_HERE);
    TRACE_EVENT("base", "UnregisterWaitEx");
    // Signalled once a done-waiting routine that already runs has returned.
    ScopedHandle unregistered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // ERROR_IO_PENDING means the routine is still running; the event is set when it returns.
    if (!::UnregisterWaitEx(wait_object_, unregistered.Get()) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    ::WaitForSingleObject(unregistered.Get(), INFINITE);
  }
  wait_object_ = nullptr;
  Reset();
  return true;
}

// static
void CALLBACK ObjectWatcher::DoneWaiting(void* param, BOOLEAN timed_out) {
  // `timed_out` is ignored since the wait is INFINITE.
  auto* that = static_cast<ObjectWatcher*>(param);
  // The watching sequence may not touch these until the routine returns:
  // StopWatching waits for it.
  RepeatingClosure callback =
      that->run_once_ ? std::move(that->callback_) : that->callback_;
  that->task_runner_->PostTask(that->location_, std::move(callback));
}

void ObjectWatcher::Signal(Delegate* delegate) {
  // Copied first because StopWatching clears `object_`. The delegate comes as a parameter for the
  // same reason.
  HANDLE object = object_;
  // A wait that has fired must still be unregistered. Doing so before the delegate runs leaves the
  // watcher idle for a new watch.
  if (run_once_)
    StopWatching();
  delegate->ObjectSignaled(object);
}

// Call only when no wait is registered, as DoneWaiting reads these fields on another thread.
void ObjectWatcher::Reset() {
  callback_.Reset();
  location_ = Location();
  object_ = nullptr;
  delegate_ = nullptr;
  task_runner_ = nullptr;
  run_once_ = true;
  // A signal already posted then does nothing.
  weak_factory_.InvalidateWeakRefs();
}

}  // namespace base::win
