/*
 * Lets the sync event watchers of a sequence share one waitable event. The hub, kept in
 * sequence-local storage, records which watchers are signalled and sets the event when the first
 * one arrives. A thread blocked in SyncWatch then wakes, and Drain runs the callbacks of the ready
 * watchers that may run during this wait. Callbacks can destroy watchers and even the hub, so the
 * code holds a weak reference to the hub across them. The last watcher to go clears the storage
 * slot, and the hub goes with it.
 */
#include "mojo/public/cpp/bindings/sequence_sync_event_watcher.h"

#include <map>
#include <set>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/sequence_local_storage_map.h"
#include "mojo/public/cpp/bindings/sync_wait_registry.h"

namespace mojo {

class SequenceSyncEventWatcher::Hub {
 public:
  // The sequence's hub, made on first use; null on a thread without
  // sequence-local storage.
  static Hub* ForCurrentSequence() {
    if (!base::internal::SequenceLocalStorageMap::IsSetForCurrentThread())
      return nullptr;
    auto& map = base::internal::SequenceLocalStorageMap::GetForCurrentThread();
    if (auto* hub = static_cast<Hub*>(map.Get(Slot())))
      return hub;
    auto* hub = new Hub();
    // The storage owns the hub through this deleter.
    map.Set(Slot(), hub, [](void* value) { delete static_cast<Hub*>(value); });
    return hub;
  }

  Hub()
      : event_(base::WaitableEvent::ResetPolicy::kManual,
               base::WaitableEvent::InitialState::kNotSignaled),
        waiter_(&event_,
                base::BindRepeating(&Hub::Drain, base::Unretained(this))) {
    waiter_.AllowWakeups();
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub() = default;

  static int Slot() {
    static const int slot =
        base::internal::GenerateSequenceLocalStorageSlotNumber();
    return slot;
  }

  base::WeakRef<Hub> GetWeakRef() { return weak_factory_.GetWeakRef(); }

  void Register(SequenceSyncEventWatcher* watcher) {
    registrations_[watcher] = base::MakeSharedRef<SyncFlag>();
  }

  // Erases the watcher; true when it was the last one.
  bool Unregister(SequenceSyncEventWatcher* watcher) {
    if (current_ == watcher) {
      current_stop_->value = true;
      current_ = nullptr;
      current_stop_ = nullptr;
    }
    Reset(watcher);
    registrations_.erase(watcher);
    return registrations_.empty();
  }

  void Signal(SequenceSyncEventWatcher* watcher) {
    base::AutoLock hold(lock_);
    // One signal covers the whole set, so the event is touched just on the step from empty to
    // non-empty. The lock keeps set and event in step across threads.
    const bool was_empty = ready_.empty();
    ready_.insert(watcher);
    if (was_empty)
      event_.Signal();
  }

  void Reset(SequenceSyncEventWatcher* watcher) {
    base::AutoLock hold(lock_);
    if (ready_.erase(watcher) && ready_.empty())
      event_.Reset();
  }

  bool SyncWatch(SequenceSyncEventWatcher* watcher, const bool* should_stop) {
    auto it = registrations_.find(watcher);
    CHECK(it != registrations_.end());
    SequenceSyncEventWatcher* const previous = current_;
    base::SharedRef<SyncFlag> previous_stop = current_stop_;
    current_ = watcher;
    current_stop_ = it->second;
    // Our own reference: the registration may go during the wait.
    base::SharedRef<SyncFlag> stop = it->second;
    const bool* flags[] = {should_stop, &stop->value};
    base::WeakRef<Hub> self = GetWeakRef();
    const bool result = waiter_.SyncWatch(flags);
    // A callback may have destroyed the hub; from then on no member may be touched.
    if (!self)
      return false;
    current_ = previous;
    current_stop_ = std::move(previous_stop);
    return result;
  }

 private:
  void Drain() {
    base::WeakRef<Hub> self = GetWeakRef();
    for (;;) {
      std::set<SequenceSyncEventWatcher*> ready;
      {
        base::AutoLock hold(lock_);
        // Taking the whole set lets the callbacks run without the lock, so they may signal or
        // reset watchers themselves. New signals land in ready_ and get another round.
        ready.swap(ready_);
        if (ready.empty()) {
          // Reset under the lock, so a signal arriving just after finds the set empty and sets the
          // event again.
          event_.Reset();
          return;
        }
      }
      for (SequenceSyncEventWatcher* watcher : ready) {
        // A watcher destroyed by an earlier callback of this round is gone
        // from the registrations.
        if (!registrations_.count(watcher))
          continue;
        if (watcher != current_ && !watcher->allow_wakeups_)
          continue;
        // A copy, because the callback may destroy the watcher that holds the original.
        base::RepeatingClosure callback = watcher->callback_;
        callback.Run();
        if (!self)
          return;
      }
    }
  }

  // Must be declared before waiter_, which is given its address.
  base::WaitableEvent event_;
  SyncEventWaiter waiter_;
  std::map<SequenceSyncEventWatcher*, base::SharedRef<SyncFlag>> registrations_;
  SequenceSyncEventWatcher* current_ = nullptr;
  base::SharedRef<SyncFlag> current_stop_;
  base::Lock lock_;
  std::set<SequenceSyncEventWatcher*> ready_;
  // Declared last, so weak references are invalidated before the other members are destroyed.
  base::WeakRefFactory<Hub> weak_factory_{this};
};

SequenceSyncEventWatcher::SequenceSyncEventWatcher(
    base::RepeatingClosure callback)
    : callback_(std::move(callback)) {
  Hub* hub = Hub::ForCurrentSequence();
  if (!hub) {
    // Such a watcher gets a hub to itself, so it shares no event with others on the thread.
    owned_hub_ = std::make_unique<Hub>();
    hub = owned_hub_.get();
  }
  hub_ = hub->GetWeakRef();
  hub->Register(this);
}

SequenceSyncEventWatcher::~SequenceSyncEventWatcher() {
  if (!hub_)
    return;
  const bool last = hub_->Unregister(this);
  // An owned hub was never put in the slot and is freed by owned_hub_.
  if (last && !owned_hub_ &&
      base::internal::SequenceLocalStorageMap::IsSetForCurrentThread()) {
    base::internal::SequenceLocalStorageMap::GetForCurrentThread().Set(
        Hub::Slot(), nullptr, nullptr);
  }
}

void SequenceSyncEventWatcher::SignalEvent() {
  if (Hub* hub = hub_.get())
    hub->Signal(this);
}

void SequenceSyncEventWatcher::ResetEvent() {
  if (Hub* hub = hub_.get())
    hub->Reset(this);
}

bool SequenceSyncEventWatcher::SyncWatch(const bool* should_stop) {
  Hub* hub = hub_.get();
  return hub && hub->SyncWatch(this, should_stop);
}

}  // namespace mojo
