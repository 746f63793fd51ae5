/*
 * Lets a sequence block on pipe handles and events while still running their callbacks, until one
 * of the caller's flags turns true. The sequence's watchers and waiters share one registry, which
 * holds one callback per handle and a list of callbacks per event. Callbacks may register,
 * unregister, wait again or destroy their owner, so the code copies a callback before running it,
 * puts off erasing during a dispatch, and keeps counted references to whatever it touches
 * afterwards.
 */
#include "mojo/public/cpp/bindings/sync_wait_registry.h"

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "base/threading/sequence_local_storage_map.h"

namespace mojo {

namespace {

int RegistrySlot() {
  static const int slot =
      base::internal::GenerateSequenceLocalStorageSlotNumber();
  return slot;
}

// Gives back the reference that Current() added for the sequence's slot.
void ReleaseRegistry(void* registry) {
  static_cast<SyncWaitRegistry*>(registry)->Release();
}

}  // namespace

SyncWaitRegistry::EventSubscription::EventSubscription(
    base::OnceClosure remove_callback,
    base::OnceClosure remove_event_if_unused)
    : remove_callback_(std::move(remove_callback)),
      remove_event_if_unused_(std::move(remove_event_if_unused)) {}

SyncWaitRegistry::EventSubscription&
SyncWaitRegistry::EventSubscription::operator=(
    EventSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    remove_callback_ = std::move(other.remove_callback_);
    remove_event_if_unused_ = std::move(other.remove_event_if_unused_);
  }
  return *this;
}

SyncWaitRegistry::EventSubscription::~EventSubscription() {
  Reset();
}

// The callback goes first, so that the second closure finds the list empty if this was its last
// entry and can drop the event. Both members are empty afterwards, which makes a second call
// harmless.
void SyncWaitRegistry::EventSubscription::Reset() {
  if (remove_callback_)
    std::move(remove_callback_).Run();
  if (remove_event_if_unused_)
    std::move(remove_event_if_unused_).Run();
}

// Entries cleared during a run count as gone, although they are still linked.
bool SyncWaitRegistry::CallbackList::empty() const {
  for (const auto& callback : callbacks_) {
    if (!callback.is_null())
      return false;
  }
  return true;
}

// List iterators survive insertion and removal of other entries, so a subscription can hold on to
// the one returned here.
std::list<base::RepeatingClosure>::iterator SyncWaitRegistry::CallbackList::Add(
    base::RepeatingClosure callback) {
  return callbacks_.insert(callbacks_.end(), std::move(callback));
}

// A loop in Run() may be standing on this entry, so while one is active the entry is only cleared
// and UnlinkCleared() takes it out later.
void SyncWaitRegistry::CallbackList::Remove(
    std::list<base::RepeatingClosure>::iterator it) {
  if (running_)
    it->Reset();
  else
    callbacks_.erase(it);
}

void SyncWaitRegistry::CallbackList::Run() {
  base::WeakRef<CallbackList> self = GetWeakRef();
  // A count, not a flag: a callback may wait again and run this same list inside the outer pass.
  // Only when it falls back to 0 are cleared entries unlinked.
  ++running_;
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->is_null())
      continue;
    // The copy keeps the bound state alive if the callback removes its own entry while it runs.
    base::RepeatingClosure callback = *it;
    callback.Run();
  }
  --running_;
  if (!running_)
    UnlinkCleared();
}

void SyncWaitRegistry::CallbackList::UnlinkCleared() {
  callbacks_.remove_if([](const base::RepeatingClosure& callback) {
    return callback.is_null();
  });
}

// static
base::SharedRef<SyncWaitRegistry> SyncWaitRegistry::Current() {
  // Without a sequence to attach to, the caller gets a registry of its own that nobody else can
  // find.
  if (!base::HasCurrentSequencedTaskRunner() ||
      !base::internal::SequenceLocalStorageMap::IsSetForCurrentThread()) {
    return base::MakeSharedRef<SyncWaitRegistry>();
  }
  auto& map = base::internal::SequenceLocalStorageMap::GetForCurrentThread();
  if (auto* registry = static_cast<SyncWaitRegistry*>(map.Get(RegistrySlot())))
    return base::SharedRef<SyncWaitRegistry>(registry);
  auto registry = base::MakeSharedRef<SyncWaitRegistry>();
  registry->AddRef();  // the sequence's
  map.Set(RegistrySlot(), registry.get(), &ReleaseRegistry);
  return registry;
}

SyncWaitRegistry::SyncWaitRegistry() = default;
SyncWaitRegistry::~SyncWaitRegistry() = default;

bool SyncWaitRegistry::RegisterHandle(MojoHandle handle,
                                      MojoHandleSignals signals,
                                      HandleCallback callback) {
  // A handle has a single callback, so a second registration is refused and the first stays as it
  // was.
  if (handles_.count(handle))
    return false;
  if (wait_set_.AddHandle(handle, signals) != MOJO_RESULT_OK)
    return false;
  handles_[handle] = std::move(callback);
  return true;
}

void SyncWaitRegistry::UnregisterHandle(MojoHandle handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end())
    return;
  wait_set_.RemoveHandle(handle);
  handles_.erase(it);
}

SyncWaitRegistry::EventSubscription SyncWaitRegistry::RegisterEvent(
    base::WaitableEvent* event,
    base::RepeatingClosure callback) {
  // The first registration for an event leaves a null pointer here, which the next lines fill.
  std::unique_ptr<CallbackList>& list = events_[event];
  if (!list)
    list = std::make_unique<CallbackList>();
  // An event may carry many callbacks: "already exists" is expected.
  wait_set_.AddEvent(event);
  auto it = list->Add(std::move(callback));
  // Both closures hold weak references, so a subscription may outlive the registry. The iterator
  // is used only once its list is known to exist.
  return EventSubscription(
      base::BindOnce(
          [](base::WeakRef<CallbackList> list,
             std::list<base::RepeatingClosure>::iterator it) {
            if (list)
              list->Remove(it);
          },
          list->GetWeakRef(), it),
      base::BindOnce(&SyncWaitRegistry::RemoveEventIfUnused,
                     weak_factory_.GetWeakRef(), event));
}

void SyncWaitRegistry::RemoveEventIfUnused(base::WaitableEvent* event) {
  // Erasing now could destroy the list whose Run() is on the stack.
  if (dispatching_events_)
    return;  // erased once the dispatch is over
  auto it = events_.find(event);
  if (it == events_.end() || !it->second->empty())
    return;
  wait_set_.RemoveEvent(event);
  events_.erase(it);
}

bool SyncWaitRegistry::Wait(std::span<const bool* const> should_stop) {
  // A callback may drop the last outside reference to the registry during the loop.
  base::SharedRef<SyncWaitRegistry> self(this);
  for (;;) {
    // Checked before blocking and again after every round, so a flag that is already set returns
    // at once and one set by a callback ends the wait.
    for (const bool* flag : should_stop) {
      if (*flag)
        return true;
    }
    base::WaitableEvent* ready_event = nullptr;
    size_t num_ready = 1;
    MojoHandle ready_handle = 0;
    MojoResult ready_result = MOJO_RESULT_UNKNOWN;
    wait_set_.Wait(&ready_event, &num_ready, &ready_handle, &ready_result);
    if (num_ready == 1) {
      auto it = handles_.find(ready_handle);
      if (it != handles_.end()) {
        // Copied because the callback may unregister its handle, which erases the stored one.
        HandleCallback callback = it->second;
        callback.Run(ready_result);
      }
    }
    if (ready_event) {
      // In a nested wait this is already true and is restored to true, which leaves the erasing to
      // the outermost dispatch.
      const bool was_dispatching = dispatching_events_;
      dispatching_events_ = true;
      auto it = events_.find(ready_event);
      if (it != events_.end())
        it->second->Run();
      dispatching_events_ = was_dispatching;
      if (!was_dispatching) {
        // Catches up on the removals that RemoveEventIfUnused() skipped during the dispatch.
        for (auto event = events_.begin(); event != events_.end();) {
          if (event->second->empty()) {
            wait_set_.RemoveEvent(event->first);
            event = events_.erase(event);
          } else {
            ++event;
          }
        }
      }
    }
  }
}

SyncPipeWatcher::SyncPipeWatcher(MojoHandle handle,
                                 MojoHandleSignals signals,
                                 SyncWaitRegistry::HandleCallback callback)
    : handle_(handle),
      signals_(signals),
      callback_(std::move(callback)),
      registry_(SyncWaitRegistry::Current()),
      destroyed_(base::MakeSharedRef<SyncFlag>()) {}

SyncPipeWatcher::~SyncPipeWatcher() {
  if (registered_)
    registry_->UnregisterHandle(handle_);
  destroyed_->value = true;
  registry_ = nullptr;
  callback_.Reset();
}

// A refused registration leaves registered_ false, so the next call tries again.
void SyncPipeWatcher::AllowWakeups() {
  ++register_request_count_;
  if (!registered_)
    registered_ = registry_->RegisterHandle(handle_, signals_, callback_);
}

SyncEventWaiter::SyncEventWaiter(base::WaitableEvent* event,
                                 base::RepeatingClosure callback)
    : event_(event),
      callback_(std::move(callback)),
      registry_(SyncWaitRegistry::Current()),
      destroyed_(base::MakeSharedRef<SyncFlag>()) {}

SyncEventWaiter::~SyncEventWaiter() {
  // A SyncWatch() further up the stack shares this flag; it ends that wait and tells it to leave
  // the members alone.
  destroyed_->value = true;
  subscription_ = SyncWaitRegistry::EventSubscription();
  registry_ = nullptr;
}

// This count is never taken back, so the subscription lasts until the waiter is destroyed. A
// SyncWatch() afterwards goes from 1 to 2 and back to 1 without registering anew.
void SyncEventWaiter::AllowWakeups() {
  IncrementRegisterCount();
}

void SyncEventWaiter::IncrementRegisterCount() {
  if (register_request_count_++ == 0)
    subscription_ = registry_->RegisterEvent(event_, callback_);
}

void SyncEventWaiter::DecrementRegisterCount() {
  if (--register_request_count_ == 0)
    subscription_ = SyncWaitRegistry::EventSubscription();
}

bool SyncEventWaiter::SyncWatch(std::span<const bool* const> should_stop) {
  IncrementRegisterCount();
  // The waiter's own flag first: a callback may destroy it.
  std::vector<const bool*> flags;
  flags.reserve(should_stop.size() + 1);
  base::SharedRef<SyncFlag> destroyed = destroyed_;
  flags.push_back(&destroyed->value);
  flags.insert(flags.end(), should_stop.begin(), should_stop.end());
  // Held locally, like the flag, because the waiter and its members may be gone when Wait()
  // returns.
  base::SharedRef<SyncWaitRegistry> registry = registry_;
  const bool result = registry->Wait(flags);
  // False means that the waiter was destroyed during the wait, so no member may be touched from
  // here.
  if (destroyed->value)
    return false;
  DecrementRegisterCount();
  return result;
}

}  // namespace mojo
