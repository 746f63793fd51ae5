// ObjectWatcher waits for a kernel object (a process, an event, a change
// notification) on the system's wait threads and, once it is signalled,
// tells its delegate on the sequence that started the watch.
#ifndef BASE_WIN_OBJECT_WATCHER_H_
#define BASE_WIN_OBJECT_WATCHER_H_

#include <windows.h>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/task/task_runner.h"

namespace base::win {

class ObjectWatcher {
 public:
  class Delegate {
   public:
    // On the watching sequence; the watch has ended by then, so the delegate
    // may start a new one.
    virtual void ObjectSignaled(HANDLE object) = 0;

   protected:
    virtual ~Delegate() = default;
  };

  ObjectWatcher();
  ObjectWatcher(const ObjectWatcher&) = delete;
  ObjectWatcher& operator=(const ObjectWatcher&) = delete;
  // Stops watching.
  ~ObjectWatcher();

  // Waits once for `object` (not owned; it must stay open while watched).
  // Needs a current sequenced task runner. False, with the watcher idle,
  // when the wait cannot be registered.
  bool StartWatching(HANDLE object,
                     Delegate* delegate,
                     const Location& from_here);
  // True when a watch was cancelled; once it returns no signal reaches the
  // delegate.
  bool StopWatching();

  bool IsWatching() const { return wait_object_ != nullptr; }
  HANDLE GetWatchedObject() const { return object_; }

 private:
  // Runs on a system wait thread.
  static void CALLBACK DoneWaiting(void* param, BOOLEAN timed_out);

  void Signal(Delegate* delegate);
  void Reset();

  Delegate* delegate_ = nullptr;
  Location location_;
  RepeatingClosure callback_;
  HANDLE object_ = nullptr;
  HANDLE wait_object_ = nullptr;
  SharedRef<SequenceTaskRunner> task_runner_;
  bool run_once_ = true;
  WeakRefFactory<ObjectWatcher> weak_factory_{this};
};

}  // namespace base::win

#endif  // BASE_WIN_OBJECT_WATCHER_H_
