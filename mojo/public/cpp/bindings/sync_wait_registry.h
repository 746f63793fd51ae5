// The per-sequence machinery that lets a blocked sync call still service
// the pipes and events of its sequence: the registry turns one wait set
// into callbacks; pipe watchers and event waiters register through it.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_SYNC_WAIT_REGISTRY_H_
#define MOJO_PUBLIC_CPP_BINDINGS_SYNC_WAIT_REGISTRY_H_

#include <stddef.h>

#include <list>
#include <map>
#include <memory>
#include <span>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/synchronization/waitable_event.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/system/handle_wait_set.h"

namespace mojo {

// A flag shared between a waiter and the waits that may outlive it.
class SyncFlag : public base::ThreadSafeRefCounted<SyncFlag> {
 public:
  bool value = false;

 private:
  friend class base::ThreadSafeRefCounted<SyncFlag>;
  ~SyncFlag() = default;
};

class SyncWaitRegistry : public base::RefCounted<SyncWaitRegistry> {
 public:
  using HandleCallback = base::RepeatingCallback<void(MojoResult)>;

  // Removes its callback when destroyed, and the event from the wait set
  // once the event has no callback left.
  class EventSubscription {
   public:
    EventSubscription() = default;
    EventSubscription(base::OnceClosure remove_callback,
                      base::OnceClosure remove_event_if_unused);
    EventSubscription(EventSubscription&&) noexcept = default;
    EventSubscription& operator=(EventSubscription&& other) noexcept;
    ~EventSubscription();

   private:
    void Reset();

    base::OnceClosure remove_callback_;
    base::OnceClosure remove_event_if_unused_;
  };

  // The sequence's registry, made on first use; a new one each call on a
  // thread without a sequence.
  static base::SharedRef<SyncWaitRegistry> Current();

  SyncWaitRegistry();
  SyncWaitRegistry(const SyncWaitRegistry&) = delete;
  SyncWaitRegistry& operator=(const SyncWaitRegistry&) = delete;

  // False for a handle registered already or refused by the core.
  bool RegisterHandle(MojoHandle handle,
                      MojoHandleSignals signals,
                      HandleCallback callback);
  void UnregisterHandle(MojoHandle handle);
  EventSubscription RegisterEvent(base::WaitableEvent* event,
                                  base::RepeatingClosure callback);
  // Services handles and events until one of `should_stop` is set.
  bool Wait(std::span<const bool* const> should_stop);

 private:
  friend class base::RefCounted<SyncWaitRegistry>;

  // The callbacks of one event; entries removed while they run are only
  // cleared, and unlinked afterwards.
  class CallbackList {
   public:
    CallbackList() = default;
    bool empty() const;
    std::list<base::RepeatingClosure>::iterator Add(
        base::RepeatingClosure callback);
    void Remove(std::list<base::RepeatingClosure>::iterator it);
    void Run();
    base::WeakRef<CallbackList> GetWeakRef() {
      return weak_factory_.GetWeakRef();
    }

   private:
    void UnlinkCleared();

    std::list<base::RepeatingClosure> callbacks_;
    int running_ = 0;
    base::WeakRefFactory<CallbackList> weak_factory_{this};
  };

  ~SyncWaitRegistry();

  void RemoveEventIfUnused(base::WaitableEvent* event);

  HandleWaitSet wait_set_;
  std::map<MojoHandle, HandleCallback> handles_;
  std::map<base::WaitableEvent*, std::unique_ptr<CallbackList>> events_;
  bool dispatching_events_ = false;
  base::WeakRefFactory<SyncWaitRegistry> weak_factory_{this};
};

// Lets sync waits of other parties on this sequence service one pipe.
class SyncPipeWatcher {
 public:
  SyncPipeWatcher(MojoHandle handle,
                  MojoHandleSignals signals,
                  SyncWaitRegistry::HandleCallback callback);
  SyncPipeWatcher(const SyncPipeWatcher&) = delete;
  SyncPipeWatcher& operator=(const SyncPipeWatcher&) = delete;
  ~SyncPipeWatcher();

  void AllowWakeups();

 private:
  const MojoHandle handle_;
  const MojoHandleSignals signals_;
  SyncWaitRegistry::HandleCallback callback_;
  bool registered_ = false;
  unsigned register_request_count_ = 0;
  base::SharedRef<SyncWaitRegistry> registry_;
  base::SharedRef<SyncFlag> destroyed_;
};

// Waits on one event through the sequence's registry.
class SyncEventWaiter {
 public:
  SyncEventWaiter(base::WaitableEvent* event, base::RepeatingClosure callback);
  SyncEventWaiter(const SyncEventWaiter&) = delete;
  SyncEventWaiter& operator=(const SyncEventWaiter&) = delete;
  ~SyncEventWaiter();

  void AllowWakeups();
  // False when the waiter was destroyed during the wait.
  bool SyncWatch(std::span<const bool* const> should_stop);

 private:
  void IncrementRegisterCount();
  void DecrementRegisterCount();

  base::WaitableEvent* const event_;
  base::RepeatingClosure callback_;
  base::SharedRef<SyncWaitRegistry> registry_;
  SyncWaitRegistry::EventSubscription subscription_;
  unsigned register_request_count_ = 0;
  base::SharedRef<SyncFlag> destroyed_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_SYNC_WAIT_REGISTRY_H_
