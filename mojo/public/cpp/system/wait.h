// Blocks the calling thread until one handle meets a signal condition, can
// never meet it, or is closed.
#ifndef MOJO_PUBLIC_CPP_SYSTEM_WAIT_H_
#define MOJO_PUBLIC_CPP_SYSTEM_WAIT_H_

#include "mojo/public/c/system/types.h"

namespace mojo {

// 0 when the condition is met, 9 when it never can be, 1 when the handle
// was closed, 3 for an invalid handle (without blocking).
MojoResult Wait(MojoHandle handle,
                MojoHandleSignals signals,
                MojoTriggerCondition condition,
                MojoHandleSignalsState* signals_state = nullptr);

inline MojoResult Wait(MojoHandle handle,
                       MojoHandleSignals signals,
                       MojoHandleSignalsState* signals_state = nullptr) {
  return Wait(handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
              signals_state);
}

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_SYSTEM_WAIT_H_
