/*
 * Waits on many handles through a single trap, whose events are gathered in `ready_` and announced
 * by `handle_event_` next to the caller's own events. Wait arms the trap only when `ready_` is
 * empty, blocks without the lock, then hands out what was gathered, while OnEvent may add to it
 * from other threads. The state and its handle contexts refer to each other, so the destructor has
 * to call ShutDown to break the circle.
 */
#include "mojo/public/cpp/system/handle_wait_set.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/synchronization/lock.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/system/trap.h"

namespace mojo {

class HandleWaitSet::State : public base::ThreadSafeRefCounted<State> {
 public:
  State() { CHECK_EQ(CreateTrap(&State::OnEvent, &trap_), MOJO_RESULT_OK); }

  MojoResult AddEvent(base::WaitableEvent* event) {
    base::AutoLock hold(lock_);
    if (!user_events_.insert(event).second)
      return MOJO_RESULT_ALREADY_EXISTS;
    // 63 user events and the handle event make 64, the most that WaitForMultipleObjects takes in
    // one call.
    CHECK_LT(user_events_.size(), 64u);
    return MOJO_RESULT_OK;
  }

  // A Wait under way on another thread works on its own copy of the list, so a removed event must
  // stay alive until that Wait returns.
  MojoResult RemoveEvent(base::WaitableEvent* event) {
    base::AutoLock hold(lock_);
    return user_events_.erase(event) ? MOJO_RESULT_OK : MOJO_RESULT_NOT_FOUND;
  }

  MojoResult AddHandle(MojoHandle handle, MojoHandleSignals signals) {
    auto context =
        base::MakeSharedRef<Context>(base::SharedRef<State>(this), handle);
    {
      base::AutoLock hold(lock_);
      if (handles_.count(handle))
        return MOJO_RESULT_ALREADY_EXISTS;
      // Entered before the trigger exists: the handle may be closed at once, and HandleEvent drops
      // a cancellation whose context is not in the map.
      handles_[handle] = context;
    }
    context->AddRef();  // the trap's
    const MojoResult result = MojoAddTrigger(
        trap_, handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
        reinterpret_cast<uintptr_t>(context.get()), nullptr);
    // No trigger was made, so no cancelled event will come to release the trap's reference; it is
    // taken back here.
    if (result == MOJO_RESULT_INVALID_ARGUMENT) {
      {
        base::AutoLock hold(lock_);
        handles_.erase(handle);
      }
      context->Release();
      return result;
    }
    return result;
  }

  MojoResult RemoveHandle(MojoHandle handle) {
    base::SharedRef<Context> context;
    std::vector<base::SharedRef<Context>> cancelled;
    {
      base::AutoLock hold(lock_);
      cancelled.swap(cancelled_);
      auto it = handles_.find(handle);
      if (it == handles_.end())
        return MOJO_RESULT_NOT_FOUND;
      context = std::move(it->second);
      // Gone from the map before the trigger is removed, so the cancelled event that follows is
      // not reported as a ready handle.
      handles_.erase(it);
      ready_.erase(handle);
    }
    // Called without the lock, as the removal can run OnEvent on this very thread and HandleEvent
    // takes the lock. The local `context` keeps the address valid meanwhile.
    return MojoRemoveTrigger(trap_, reinterpret_cast<uintptr_t>(context.get()),
                             nullptr);
  }

  void Wait(base::WaitableEvent** ready_event,
            size_t* num_ready_handles,
            MojoHandle* ready_handles,
            MojoResult* ready_results,
            MojoHandleSignalsState* signals_states) {
    std::vector<base::WaitableEvent*> events;
    {
      base::AutoLock hold(lock_);
      if (ready_.empty()) {
        handle_event_.Reset();
        uint32_t num_events = static_cast<uint32_t>(*num_ready_handles);
        std::vector<MojoTrapEvent> blocking(num_events ? num_events : 1);
        for (MojoTrapEvent& event : blocking)
          event.struct_size = sizeof(MojoTrapEvent);
        const MojoResult result =
            MojoArmTrap(trap_, nullptr, &num_events, blocking.data());
        if (result == MOJO_RESULT_NOT_FOUND && user_events_.empty()) {
          // Nothing to wait for: the wait must not block forever.
          handle_event_.Signal();
        } else if (result == MOJO_RESULT_FAILED_PRECONDITION) {
          // A refused trap stays unarmed and will send nothing, so the blocking events are
          // recorded here. With room for 1 and three handles ready, one is recorded and the others
          // turn up at a later arming.
          handle_event_.Signal();
          for (uint32_t i = 0; i < num_events; ++i) {
            auto* context =
                reinterpret_cast<Context*>(blocking[i].trigger_context);
            ready_[context->handle()] = {blocking[i].result,
                                         blocking[i].signals_state};
          }
        }
      }
      // The handle event takes position `rotation_`, the user events the
      // others in set order.
      const size_t count = user_events_.size() + 1;
      events.assign(count, nullptr);
      events[rotation_] = &handle_event_;
      size_t position = (rotation_ + 1) % count;
      for (base::WaitableEvent* event : user_events_) {
        events[position] = event;
        position = (position + 1) % count;
      }
      rotation_ = (rotation_ + 1) % count;
    }

    const std::optional<size_t> index = base::WaitableEvent::WaitMany(events);
    CHECK(index.has_value());

    base::AutoLock hold(lock_);
    *ready_event = events[*index] == &handle_event_ ? nullptr : events[*index];
    // Handles are given out even if a user event ended the wait. `ready_` may be empty by now, say
    // after a RemoveHandle on another thread, and the count is then 0. With 3 entries and room for
    // 2, the third stays for the next call.
    size_t n = std::min(*num_ready_handles, ready_.size());
    auto it = ready_.begin();
    for (size_t i = 0; i < n; ++i) {
      ready_handles[i] = it->first;
      ready_results[i] = it->second.result;
      if (signals_states)
        signals_states[i] = it->second.state;
      it = ready_.erase(it);
    }
    *num_ready_handles = n;
  }

  // Closes the trap and breaks the references between the state and its
  // contexts.
  void ShutDown() {
    // Comes before the lock is taken: closing the trap cancels its triggers, and each cancellation
    // passes through HandleEvent, which locks.
    MojoClose(std::exchange(trap_, 0));
    std::map<MojoHandle, base::SharedRef<Context>> handles;
    std::vector<base::SharedRef<Context>> cancelled;
    base::AutoLock hold(lock_);
    // Released once the lock is, as the locals go.
    handles.swap(handles_);
    cancelled.swap(cancelled_);
  }

 private:
  friend class base::ThreadSafeRefCounted<State>;

  class Context : public base::ThreadSafeRefCounted<Context> {
   public:
    Context(base::SharedRef<State> state, MojoHandle handle)
        : state_(std::move(state)), handle_(handle) {}
    State* state() const { return state_.get(); }
    MojoHandle handle() const { return handle_; }

   private:
    friend class base::ThreadSafeRefCounted<Context>;
    ~Context() = default;
    const base::SharedRef<State> state_;
    const MojoHandle handle_;
  };

  struct Ready {
    MojoResult result;
    MojoHandleSignalsState state;
  };

  ~State() = default;

  static void OnEvent(const MojoTrapEvent* event) {
    auto* context = reinterpret_cast<Context*>(event->trigger_context);
    context->state()->HandleEvent(context, *event);
    // The cancellation is a trigger's last event, so the trap will not hand out this context
    // again.
    if (event->result == MOJO_RESULT_CANCELLED)
      context->Release();  // the trap's reference
  }

  void HandleEvent(Context* context, const MojoTrapEvent& event) {
    base::AutoLock hold(lock_);
    auto it = handles_.find(context->handle());
    // The handle was removed, or the same value was added again under a new context: the event
    // belongs to an earlier stay and is dropped.
    if (it == handles_.end() || it->second.get() != context)
      return;
    // A later event replaces one not yet handed out, so a handle closed after it became readable
    // is reported as cancelled only.
    ready_[context->handle()] = {event.result, event.signals_state};
    handle_event_.Signal();
    if (event.result == MOJO_RESULT_CANCELLED) {
      // Kept until the next removal or the shut-down, never released
      // under the lock.
      cancelled_.push_back(std::move(it->second));
      handles_.erase(it);
    }
  }

  MojoHandle trap_ = 0;
  base::Lock lock_;
  std::map<MojoHandle, base::SharedRef<Context>> handles_;
  std::vector<base::SharedRef<Context>> cancelled_;
  std::map<MojoHandle, Ready> ready_;
  std::set<base::WaitableEvent*> user_events_;
  // Stays signalled as long as `ready_` has entries: both places that fill it signal, and only a
  // Wait that finds it empty resets.
  base::WaitableEvent handle_event_{
      base::WaitableEvent::ResetPolicy::kManual,
      base::WaitableEvent::InitialState::kNotSignaled};
  size_t rotation_ = 0;
};

HandleWaitSet::HandleWaitSet() : state_(base::MakeSharedRef<State>()) {}

HandleWaitSet::~HandleWaitSet() {
  state_->ShutDown();
}

MojoResult HandleWaitSet::AddEvent(base::WaitableEvent* event) {
  return state_->AddEvent(event);
}

MojoResult HandleWaitSet::RemoveEvent(base::WaitableEvent* event) {
  return state_->RemoveEvent(event);
}

MojoResult HandleWaitSet::AddHandle(MojoHandle handle,
                                    MojoHandleSignals signals) {
  return state_->AddHandle(handle, signals);
}

MojoResult HandleWaitSet::RemoveHandle(MojoHandle handle) {
  return state_->RemoveHandle(handle);
}

void HandleWaitSet::Wait(base::WaitableEvent** ready_event,
                         size_t* num_ready_handles,
                         MojoHandle* ready_handles,
                         MojoResult* ready_results,
                         MojoHandleSignalsState* signals_states) {
  state_->Wait(ready_event, num_ready_handles, ready_handles, ready_results,
               signals_states);
}

}  // namespace mojo
