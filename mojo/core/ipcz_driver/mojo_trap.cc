#include "mojo/core/ipcz_driver/mojo_trap.h"

#include <algorithm>

#include "base/check.h"
#include "base/check_op.h"
#include "base/location.h"
#include "base/threading/thread_restrictions.h"
#include "mojo/core/core_ipcz.h"

namespace mojo::core {

namespace {

ipcz::TrapConditions ConditionsFor(uint32_t signals, bool data_pipe) {
  ipcz::TrapConditions conditions = {sizeof(conditions), 0, 0, 0};
  conditions.flags = ipcz::IPCZ_TRAP_DEAD;
  // A data-pipe end changes when a count arrives on its control portal.
  const uint32_t parcel_signals = data_pipe ? MOJO_SIGNAL_READABLE |
                                                  MOJO_SIGNAL_WRITABLE |
                                                  MOJO_SIGNAL_NEW_DATA_READABLE
                                            : MOJO_SIGNAL_READABLE;
  if (signals & parcel_signals)
    conditions.flags |= ipcz::IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS;
  if (signals & MOJO_SIGNAL_PEER_CLOSED)
    conditions.flags |= ipcz::IPCZ_TRAP_PEER_CLOSED;
  return conditions;
}

void FillFromStatus(const ipcz::PortalStatus& status,
                    uint32_t signals,
                    TriggerEvent& event) {
  const bool peer_closed = status.flags & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED;
  const bool dead = status.flags & ipcz::IPCZ_PORTAL_STATUS_DEAD;
  event.signals_state.satisfiable_signals =
      (peer_closed ? 36u : 54u) | (dead ? 0u : MOJO_SIGNAL_READABLE);
  event.signals_state.satisfied_signals =
      (peer_closed ? MOJO_SIGNAL_PEER_CLOSED : MOJO_SIGNAL_WRITABLE) |
      (status.num_local_parcels ? MOJO_SIGNAL_READABLE : 0u);
  event.result = ((event.signals_state.satisfied_signals |
                   event.signals_state.satisfiable_signals) &
                  signals)
                     ? MOJO_RESULT_OK
                     : MOJO_RESULT_FAILED_PRECONDITION;
}

// The event's signals and result from a data-pipe end; false when the end
// cannot report them. A watched signal still satisfiable gives result 0.
bool FillFromDataPipe(DataPipe& pipe, uint32_t signals, TriggerEvent& event) {
  if (!pipe.GetSignals(&event.signals_state))
    return false;
  event.result = (event.signals_state.satisfiable_signals & signals)
                     ? MOJO_RESULT_OK
                     : MOJO_RESULT_FAILED_PRECONDITION;
  return true;
}

// For a trigger on "signals not satisfied": true with `event.result` set
// when the condition holds (0) or can never hold again (9), a watched peer
// closure being final; otherwise false, with the ipcz conditions whose
// change may make it hold. `event.signals_state` is the state judged.
bool DecideUnsatisfied(uint32_t signals,
                       bool data_pipe,
                       TriggerEvent& event,
                       uint32_t& wait_flags) {
  const uint32_t satisfied = event.signals_state.satisfied_signals & signals;
  if (!satisfied) {
    event.result = MOJO_RESULT_OK;
    return true;
  }
  if (satisfied & MOJO_SIGNAL_PEER_CLOSED) {
    event.result = MOJO_RESULT_FAILED_PRECONDITION;
    return true;
  }
  event.result = MOJO_RESULT_OK;
  if (data_pipe) {
    // A data-pipe end's signals follow the counts that arrive on its
    // control portal, and its peer's closure.
    wait_flags = ipcz::IPCZ_TRAP_NEW_LOCAL_PARCEL;
    if (!(event.signals_state.satisfied_signals & MOJO_SIGNAL_PEER_CLOSED))
      wait_flags |= ipcz::IPCZ_TRAP_PEER_CLOSED;
    return false;
  }
  // A message-pipe end stops being readable once drained, and writable
  // once its peer is closed; a watched closure is then final.
  wait_flags = 0;
  if (satisfied & MOJO_SIGNAL_READABLE)
    wait_flags |= ipcz::IPCZ_TRAP_NO_LOCAL_PARCELS;
  if ((satisfied & MOJO_SIGNAL_WRITABLE) || (signals & MOJO_SIGNAL_PEER_CLOSED))
    wait_flags |= ipcz::IPCZ_TRAP_PEER_CLOSED;
  return false;
}

}  // namespace

MojoTrap::MojoTrap(TrapEventHandler handler)
    : DriverObject(DriverObjectType::kTrap), handler_(handler), idle_(&lock_) {}

MojoTrap::~MojoTrap() = default;

TriggerEvent MojoTrap::CancellationEvent(uint64_t context) {
  return {sizeof(TriggerEvent),
          MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL,
          context,
          MOJO_RESULT_CANCELLED,
          {0, 0},
          0};
}

MojoResult MojoTrap::AddTrigger(MojoHandle handle,
                                uint32_t signals,
                                uint32_t condition,
                                uint64_t context) {
  if (!handle)
    return MOJO_RESULT_INVALID_ARGUMENT;
  // Of the driver objects only data-pipe ends can be watched, through their
  // control portal.
  ipcz::Ref<DataPipe> data_pipe;
  ipcz::IpczHandle portal = handle;
  if (DriverObject* object = PeekDriverObject(handle)) {
    if (object->type() != DriverObjectType::kDataPipe)
      return MOJO_RESULT_INVALID_ARGUMENT;
    data_pipe = ipcz::Ref<DataPipe>::Share(static_cast<DataPipe*>(object));
    portal = data_pipe->control_portal();
    if (!portal)
      return MOJO_RESULT_INVALID_ARGUMENT;
  }
  AcquireRef();
  const bool watches_data_pipe = static_cast<bool>(data_pipe);
  TriggerRef trigger = ipcz::MakeRef<Trigger>(
      ipcz::Ref<MojoTrap>::Adopt(this), portal, std::move(data_pipe), signals,
      context, ConditionsFor(signals, watches_data_pipe),
      condition == MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED);

  base::AutoLock lock(lock_);
  auto it = std::lower_bound(
      triggers_.begin(), triggers_.end(), context,
      [](const auto& entry, uint64_t c) { return entry.first < c; });
  if (it != triggers_.end() && it->first == context)
    return MOJO_RESULT_ALREADY_EXISTS;

  const ipcz::TrapConditions removed = {sizeof(removed),
                                        ipcz::IPCZ_TRAP_REMOVED, 0, 0};
  trigger->AcquireRef();  // held by the removal watcher
  if (Ipcz().InstallTrap(portal, &removed, &MojoTrap::OnTriggerRemoved,
                         reinterpret_cast<uint64_t>(trigger.get()), 0, nullptr,
                         nullptr, nullptr) != ipcz::IPCZ_RESULT_OK) {
    // Not a portal: refuse it rather than end the process.
    trigger->ReleaseRef();
    return MOJO_RESULT_INVALID_ARGUMENT;
  }
  triggers_.insert(it, {context, trigger});
  next_ = 0;

  if (armed_) {
    TriggerEvent event;
    if (TryArmTrigger(*trigger, event) == MOJO_RESULT_FAILED_PRECONDITION) {
      armed_ = false;
      DispatchOrQueueEvent(trigger, event);
    }
  }
  return MOJO_RESULT_OK;
}

uint32_t MojoTrap::TryArmTrigger(Trigger& trigger, TriggerEvent& event) {
  event = {sizeof(TriggerEvent),
           MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL,
           trigger.context,
           MOJO_RESULT_OK,
           {0, 0},
           0};
  if (trigger.armed || trigger.removed)
    return 0;
  if (trigger.signals == 0) {
    event.result = MOJO_RESULT_FAILED_PRECONDITION;
    return MOJO_RESULT_FAILED_PRECONDITION;
  }
  if (trigger.unsatisfied)
    return ArmUnsatisfiedTrigger(trigger, event);
  if (trigger.data_pipe) {
    if (FillFromDataPipe(*trigger.data_pipe, trigger.signals, event)) {
      if (event.signals_state.satisfied_signals & trigger.signals)
        return MOJO_RESULT_FAILED_PRECONDITION;
      if (event.result != MOJO_RESULT_OK)
        return MOJO_RESULT_FAILED_PRECONDITION;
    }
  } else if (trigger.signals & MOJO_SIGNAL_WRITABLE) {
    // A message-pipe end is always writable: it fires at once.
    ipcz::PortalStatus status = {sizeof(status)};
    if (Ipcz().QueryStatus(trigger.portal, 0, nullptr, &status) ==
        ipcz::IPCZ_RESULT_OK) {
      FillFromStatus(status, trigger.signals, event);
    }
    return MOJO_RESULT_FAILED_PRECONDITION;
  }
  uint32_t satisfied = 0;
  ipcz::PortalStatus status = {sizeof(status)};
  trigger.AcquireRef();  // held by the arming trap
  const ipcz::IpczResult result = Ipcz().InstallTrap(
      trigger.portal, &trigger.conditions, &MojoTrap::OnTriggerEvent,
      reinterpret_cast<uint64_t>(&trigger), 0, nullptr, &satisfied, &status);
  if (result == ipcz::IPCZ_RESULT_OK) {
    trigger.armed = true;
    return 0;
  }
  trigger.ReleaseRef();
  if (!trigger.data_pipe) {
    FillFromStatus(status, trigger.signals, event);
  } else if (!FillFromDataPipe(*trigger.data_pipe, trigger.signals, event) ||
             !((event.signals_state.satisfied_signals |
                event.signals_state.satisfiable_signals) &
               trigger.signals)) {
    event.result = MOJO_RESULT_FAILED_PRECONDITION;
  }
  return result;
}

uint32_t MojoTrap::ArmUnsatisfiedTrigger(Trigger& trigger,
                                         TriggerEvent& event) {
  // No ipcz condition says "none of these signals": wait for the changes
  // that may lead there and judge again each time one comes.
  bool final_peer_state_seen = false;
  for (;;) {
    uint32_t wait_flags = 0;
    if (trigger.data_pipe) {
      if (!FillFromDataPipe(*trigger.data_pipe, trigger.signals, event)) {
        event.result = MOJO_RESULT_FAILED_PRECONDITION;
        return MOJO_RESULT_FAILED_PRECONDITION;
      }
    } else {
      ipcz::PortalStatus status = {sizeof(status)};
      const ipcz::IpczResult result =
          Ipcz().QueryStatus(trigger.portal, 0, nullptr, &status);
      if (result != ipcz::IPCZ_RESULT_OK)
        return result;
      FillFromStatus(status, trigger.signals, event);
    }
    if (DecideUnsatisfied(trigger.signals, static_cast<bool>(trigger.data_pipe),
                          event, wait_flags)) {
      return MOJO_RESULT_FAILED_PRECONDITION;
    }
    // The control portal may know of the peer's closure before the data
    // pipe does: then only new counts can change anything.
    if (final_peer_state_seen)
      wait_flags &= ~ipcz::IPCZ_TRAP_PEER_CLOSED;
    const ipcz::TrapConditions conditions = {sizeof(conditions), wait_flags, 0,
                                             0};
    trigger.AcquireRef();  // held by the arming trap
    const ipcz::IpczResult result = Ipcz().InstallTrap(
        trigger.portal, &conditions, &MojoTrap::OnTriggerEvent,
        reinterpret_cast<uint64_t>(&trigger), 0, nullptr, nullptr, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      trigger.armed = true;
      return 0;
    }
    trigger.ReleaseRef();
    if (result != ipcz::IPCZ_RESULT_FAILED_PRECONDITION)
      return result;
    // Something changed since the status was read: judge it again.
    if (trigger.data_pipe)
      final_peer_state_seen = true;
  }
}

MojoResult MojoTrap::Arm(uint32_t* num_events, TriggerEvent* events) {
  const uint32_t capacity = num_events ? *num_events : 0;
  if (capacity && (!events || events[0].struct_size < sizeof(TriggerEvent)))
    return MOJO_RESULT_INVALID_ARGUMENT;

  base::AutoLock lock(lock_);
  if (armed_)
    return MOJO_RESULT_OK;
  if (triggers_.empty())
    return MOJO_RESULT_NOT_FOUND;
  const size_t n = triggers_.size();
  const size_t start = next_ % n;
  uint32_t written = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (start + i) % n;
    TriggerEvent event;
    const uint32_t result = TryArmTrigger(*triggers_[index].second, event);
    if (result == 0)
      continue;
    // The watched handle was closed on another thread since the trigger
    // was added: its handle is refused now, and its removal watcher is
    // about to cancel the trigger.
    if (result == MOJO_RESULT_INVALID_ARGUMENT)
      continue;
    CHECK_EQ(result, MOJO_RESULT_FAILED_PRECONDITION);
    if (capacity == 0)
      return MOJO_RESULT_FAILED_PRECONDITION;
    events[written++] = event;
    if (written == capacity && i + 1 < n) {
      next_ = (index + 1) % n;
      *num_events = written;
      return MOJO_RESULT_FAILED_PRECONDITION;
    }
  }
  next_ = (start + 1) % n;
  if (written) {
    *num_events = written;
    return MOJO_RESULT_FAILED_PRECONDITION;
  }
  armed_ = true;
  return MOJO_RESULT_OK;
}

void MojoTrap::OnTriggerEvent(const ipcz::TrapEvent* event) {
  TriggerRef trigger =
      TriggerRef::Adopt(reinterpret_cast<Trigger*>(event->context));
  MojoTrap& trap = *trigger->trap;
  base::AutoLock lock(trap.lock_);
  const bool was_armed = trigger->armed;
  trigger->armed = false;
  if (!trap.armed_ || !was_armed || trigger->removed ||
      (event->condition_flags & ipcz::IPCZ_TRAP_REMOVED)) {
    return;
  }
  const uint32_t flags =
      (event->condition_flags & ipcz::IPCZ_TRAP_WITHIN_API_CALL)
          ? MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL
          : 0u;
  if (trigger->unsatisfied) {
    TriggerEvent trigger_event = {
        sizeof(TriggerEvent), flags,  trigger->context,
        MOJO_RESULT_OK,       {0, 0}, 0};
    const uint32_t result = trap.ArmUnsatisfiedTrigger(*trigger, trigger_event);
    // Armed again: the change did not reach the condition. Any other
    // failure than a decision means the portal is going; its removal
    // watcher reports that.
    if (result != MOJO_RESULT_FAILED_PRECONDITION)
      return;
    trap.armed_ = false;
    trigger_event.flags = flags;
    trap.DispatchOrQueueEvent(trigger, trigger_event);
    return;
  }
  trap.armed_ = false;
  TriggerEvent trigger_event = {sizeof(TriggerEvent), flags,  trigger->context,
                                MOJO_RESULT_OK,       {0, 0}, 0};
  // A data-pipe end that cannot report gives result 0 and no signals.
  if (!trigger->data_pipe)
    FillFromStatus(*event->status, trigger->signals, trigger_event);
  else
    FillFromDataPipe(*trigger->data_pipe, trigger->signals, trigger_event);
  trap.DispatchOrQueueEvent(trigger, trigger_event);
}

void MojoTrap::OnTriggerRemoved(const ipcz::TrapEvent* event) {
  TriggerRef trigger =
      TriggerRef::Adopt(reinterpret_cast<Trigger*>(event->context));
  MojoTrap& trap = *trigger->trap;
  TriggerRef erased;
  base::AutoLock lock(trap.lock_);
  if (trigger->removed)
    return;
  auto it = std::find_if(
      trap.triggers_.begin(), trap.triggers_.end(),
      [&](const auto& entry) { return entry.second.get() == trigger.get(); });
  if (it != trap.triggers_.end()) {
    erased = std::move(it->second);
    trap.triggers_.erase(it);
  }
  trigger->removed = true;
  trap.next_ = 0;
  trap.DispatchOrQueueEvent(trigger, CancellationEvent(trigger->context));
}

MojoResult MojoTrap::RemoveTrigger(uint64_t context) {
  TriggerRef trigger;
  base::AutoLock lock(lock_);
  auto it = std::lower_bound(
      triggers_.begin(), triggers_.end(), context,
      [](const auto& entry, uint64_t c) { return entry.first < c; });
  if (it == triggers_.end() || it->first != context)
    return MOJO_RESULT_NOT_FOUND;
  trigger = std::move(it->second);
  triggers_.erase(it);
  trigger->armed = false;
  next_ = 0;
  if (!trigger->removed) {
    trigger->removed = true;
    DispatchOrQueueEvent(trigger, CancellationEvent(context));
  }
  return MOJO_RESULT_OK;
}

void MojoTrap::Close() {
  std::vector<std::pair<uint64_t, TriggerRef>> triggers;
  base::AutoLock lock(lock_);
  triggers.swap(triggers_);
  next_ = 0;
  for (auto& [context, trigger] : triggers) {
    trigger->armed = false;
    if (!trigger->removed) {
      trigger->removed = true;
      DispatchOrQueueEvent(trigger, CancellationEvent(context));
    }
  }
}

void MojoTrap::DispatchOrQueueEvent(const TriggerRef& trigger,
                                    const TriggerEvent& event) {
  const base::PlatformThreadId self = base::PlatformThread::CurrentThreadId();
  if (dispatching_ && dispatch_thread_ == self) {
    queue_.emplace_back(trigger, event);
    return;
  }
  while (dispatching_) {
    ++waiters_;
    {
      base::ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
      idle_.Wait(FROM_HERE);
    }
    --waiters_;
  }
  dispatching_ = true;
  dispatch_thread_ = self;
  // A removed trigger reports nothing but its cancellation.
  auto deliver = [&](const TriggerRef& t, TriggerEvent e) {
    if (t->removed && e.result != MOJO_RESULT_CANCELLED)
      return;
    base::AutoUnlock unlock(lock_);
    handler_(&e);
  };
  deliver(trigger, event);
  for (size_t i = 0; i < queue_.size(); ++i) {
    auto entry = queue_[i];  // the handler may grow the queue
    deliver(entry.first, entry.second);
  }
  queue_.clear();
  dispatching_ = false;
  dispatch_thread_ = base::kInvalidThreadId;
  if (waiters_)
    idle_.Signal();
}

}  // namespace mojo::core
