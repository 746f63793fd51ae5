// Waits, up to a bound, until a handle of the system API shows one of the
// given signals, through a trap as the bindings would.
#ifndef MOJO_CORE_TEST_WAIT_FOR_SIGNALS_H_
#define MOJO_CORE_TEST_WAIT_FOR_SIGNALS_H_

#include <stdio.h>

#include <string>

#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "mojo/core/system_thunks.h"

namespace mojo::core::test {

// Long enough for a loaded machine, short enough that a lost peer fails
// the case in seconds rather than at the program's limit.
inline constexpr base::TimeDelta kWaitForSignalsBound = base::Seconds(30);
// A worker idle until its parent's next command: the parent's own waits are
// bounded and its death closes the pipe, so this only ends a worker whose
// parent is stuck, and must not end one whose parent is merely busy.
inline constexpr base::TimeDelta kParentCommandBound = base::Minutes(10);

inline std::string SignalNames(uint32_t signals) {
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{MOJO_SIGNAL_READABLE, "READABLE"},
                {MOJO_SIGNAL_WRITABLE, "WRITABLE"},
                {MOJO_SIGNAL_PEER_CLOSED, "PEER_CLOSED"},
                {MOJO_SIGNAL_NEW_DATA_READABLE, "NEW_DATA_READABLE"},
                {MOJO_SIGNAL_PEER_REMOTE, "PEER_REMOTE"},
                {MOJO_SIGNAL_QUOTA_EXCEEDED, "QUOTA_EXCEEDED"}};
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if (signals & bit)
      names += (names.empty() ? "" : "|") + std::string(name);
  }
  return names.empty() ? "none" : names;
}

// True once one of `signals` is satisfied. False when none of them can be
// satisfied any more, when the trigger is cancelled (the handle closed), or
// after `bound`, which also leaves a line on standard error.
inline bool WaitForSignals(const SystemThunks& t,
                           MojoHandle handle,
                           uint32_t signals,
                           base::TimeDelta bound = kWaitForSignalsBound) {
  struct Seen {
    base::Lock lock;
    bool fired = false;
    TriggerEvent event = {sizeof(TriggerEvent)};
    base::WaitableEvent woke{base::WaitableEvent::ResetPolicy::kAutomatic};
  } seen;
  auto handler = [](const TriggerEvent* e) {
    auto* s = reinterpret_cast<Seen*>(e->trigger_context);
    {
      base::AutoLock lock(s->lock);
      // The first event since arming decides; the cancellation that closing
      // the trap brings must not overwrite it.
      if (s->fired)
        return;
      s->fired = true;
      s->event = *e;
    }
    s->woke.Signal();
  };
  MojoHandle trap = 0;
  if (t.CreateTrap(handler, nullptr, &trap) != MOJO_RESULT_OK)
    return false;
  if (t.AddTrigger(
          trap, handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
          reinterpret_cast<uint64_t>(&seen), nullptr) != MOJO_RESULT_OK) {
    t.Close(trap);
    return false;
  }
  const base::TimeTicks deadline = base::TimeTicks::Now() + bound;
  bool answer = false;
  bool timed_out = false;
  for (;;) {
    {
      base::AutoLock lock(seen.lock);
      seen.fired = false;
    }
    uint32_t num_events = 1;
    TriggerEvent event = {sizeof(event)};
    const MojoResult armed = t.ArmTrap(trap, nullptr, &num_events, &event);
    if (armed == MOJO_RESULT_OK) {
      if (!seen.woke.TimedWait(deadline - base::TimeTicks::Now(), FROM_HERE)) {
        timed_out = true;
        break;
      }
      base::AutoLock lock(seen.lock);
      event = seen.event;
    } else if (armed != MOJO_RESULT_FAILED_PRECONDITION) {
      break;
    }
    // Unsatisfiable, or the trigger went with its handle.
    if (event.result != MOJO_RESULT_OK)
      break;
    if (event.signals_state.satisfied_signals & signals) {
      answer = true;
      break;
    }
    if (base::TimeTicks::Now() >= deadline) {
      timed_out = true;
      break;
    }
    // Still satisfiable but not yet satisfied, e.g. a closed peer's last
    // messages still on their way, which arming reports at once: look
    // again shortly.
    if (armed != MOJO_RESULT_OK)
      base::PlatformThread::Sleep(base::Milliseconds(1));
  }
  if (timed_out) {
    SignalsState state = {};
    t.QuerySignals(handle, &state);
    fprintf(stderr,
            "WaitForSignals: handle %llu showed none of %s within %lld ms "
            "(satisfied %s, satisfiable %s)\n",
            static_cast<unsigned long long>(handle),
            SignalNames(signals).c_str(),
            static_cast<long long>(bound.InMilliseconds()),
            SignalNames(state.satisfied_signals).c_str(),
            SignalNames(state.satisfiable_signals).c_str());
  }
  // Closing the trap delivers its last event before it returns, so `seen`
  // is no longer reached after this.
  t.Close(trap);
  return answer;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_WAIT_FOR_SIGNALS_H_
