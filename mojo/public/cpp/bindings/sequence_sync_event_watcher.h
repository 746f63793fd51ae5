// A sync signal of one endpoint. Every watcher of a sequence shares one
// event through the sequence's hub, so a sync wait blocks on one event
// however many endpoints the sequence has.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_SEQUENCE_SYNC_EVENT_WATCHER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_SEQUENCE_SYNC_EVENT_WATCHER_H_

#include <memory>

#include "base/functional/callback.h"
#include "base/memory/weak_ref.h"

namespace mojo {

class SequenceSyncEventWatcher {
 public:
  class Hub;

  explicit SequenceSyncEventWatcher(base::RepeatingClosure callback);
  SequenceSyncEventWatcher(const SequenceSyncEventWatcher&) = delete;
  SequenceSyncEventWatcher& operator=(const SequenceSyncEventWatcher&) = delete;
  ~SequenceSyncEventWatcher();

  // May be called from any thread.
  void SignalEvent();
  void ResetEvent();
  // Lets the callback run during other watchers' sync waits too.
  void AllowWakeups() { allow_wakeups_ = true; }
  // Services the sequence's sync sources until `*should_stop`, or until
  // this watcher is destroyed (false then, or when the hub went).
  bool SyncWatch(const bool* should_stop);

 private:
  friend class Hub;

  base::WeakRef<Hub> hub_;
  // Set only on a thread without sequence-local storage.
  std::unique_ptr<Hub> owned_hub_;
  base::RepeatingClosure callback_;
  bool allow_wakeups_ = false;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_SEQUENCE_SYNC_EVENT_WATCHER_H_
