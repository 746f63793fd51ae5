// Waits, without a time limit, until a handle of the system API shows one
// of the given signals, through a trap as the bindings would.
#ifndef MOJO_CORE_TEST_WAIT_FOR_SIGNALS_H_
#define MOJO_CORE_TEST_WAIT_FOR_SIGNALS_H_

#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "mojo/core/system_thunks.h"

namespace mojo::core::test {

// False when the handle can never show them.
inline bool WaitForSignals(const SystemThunks& t,
                           MojoHandle handle,
                           uint32_t signals) {
  base::WaitableEvent event;
  MojoHandle trap = 0;
  auto handler = [](const TriggerEvent* e) {
    reinterpret_cast<base::WaitableEvent*>(e->trigger_context)->Signal();
  };
  if (t.CreateTrap(handler, nullptr, &trap) != MOJO_RESULT_OK)
    return false;
  bool ok = t.AddTrigger(trap, handle, signals,
                         MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                         reinterpret_cast<uint64_t>(&event),
                         nullptr) == MOJO_RESULT_OK;
  if (ok) {
    uint32_t num_events = 1;
    TriggerEvent blocking = {sizeof(blocking)};
    const MojoResult armed = t.ArmTrap(trap, nullptr, &num_events, &blocking);
    if (armed == MOJO_RESULT_OK)
      event.Wait(FROM_HERE);
    else
      ok = armed == MOJO_RESULT_FAILED_PRECONDITION &&
           blocking.result == MOJO_RESULT_OK;
  }
  t.Close(trap);
  return ok;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_WAIT_FOR_SIGNALS_H_
