// Keeps the last known signal state of one handle up to date in the
// background: two manually armed watchers, one for "some signal of the set
// is satisfied" and one for "none is", of which only one is armed at a
// time, so each change brings exactly one notification.
#ifndef MOJO_PUBLIC_CPP_SYSTEM_HANDLE_SIGNAL_TRACKER_H_
#define MOJO_PUBLIC_CPP_SYSTEM_HANDLE_SIGNAL_TRACKER_H_

#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/system/simple_watcher.h"

namespace mojo {

class HandleSignalTracker {
 public:
  HandleSignalTracker(MojoHandle handle,
                      MojoHandleSignals signals,
                      base::SharedRef<base::SequenceTaskRunner> runner);
  HandleSignalTracker(const HandleSignalTracker&) = delete;
  HandleSignalTracker& operator=(const HandleSignalTracker&) = delete;
  ~HandleSignalTracker();

  const MojoHandleSignalsState& last_known_state() const {
    return last_known_state_;
  }

 private:
  void Arm();
  void OnNotify(MojoResult result, const MojoHandleSignalsState& state);

  MojoHandleSignalsState last_known_state_ = {0, 0};
  SimpleWatcher high_watcher_;
  SimpleWatcher low_watcher_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_SYSTEM_HANDLE_SIGNAL_TRACKER_H_
