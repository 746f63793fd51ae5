// Runs a callback on the watching sequence once a WaitableEvent is
// signalled. The wait runs on the system's wait threads on a duplicate of
// the event's handle, so nothing is waited on the sequence itself.
#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_WATCHER_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_WATCHER_H_

#include <windows.h>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/win/object_watcher.h"
#include "base/win/scoped_handle.h"

namespace base {

class WaitableEventWatcher : public win::ObjectWatcher::Delegate {
 public:
  using EventCallback = OnceCallback<void(WaitableEvent*)>;

  WaitableEventWatcher();
  WaitableEventWatcher(const WaitableEventWatcher&) = delete;
  WaitableEventWatcher& operator=(const WaitableEventWatcher&) = delete;
  // Stops watching: a signal not yet delivered is never delivered.
  ~WaitableEventWatcher() override;

  // Runs `callback` once with `event` on the calling sequence, which needs a
  // current sequenced task runner, once `event` is signalled (at once when
  // it is already). A watch in progress is replaced. The wait takes the
  // signal as any waiter does: an automatic event is reset by it, a manual
  // one stays signalled. `task_runner` is not used: the callback always
  // runs on the calling sequence. False, with nothing watched, when the
  // handle cannot be duplicated or the wait not registered.
  bool StartWatching(WaitableEvent* event,
                     EventCallback callback,
                     SharedRef<SequenceTaskRunner> task_runner = nullptr);

  // On the watching sequence: once it returns the callback never runs.
  void StopWatching();

 private:
  // win::ObjectWatcher::Delegate:
  void ObjectSignaled(HANDLE object) override;

  win::ScopedHandle duplicated_handle_;
  win::ObjectWatcher watcher_;
  EventCallback callback_;
  WaitableEvent* event_ = nullptr;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_WATCHER_H_
