// Blocks on many handles and events at once. One trap serves every handle
// and one event stands for all of them in the wait; the event's place in
// the wait list rotates so that no source starves the others.
#ifndef MOJO_PUBLIC_CPP_SYSTEM_HANDLE_WAIT_SET_H_
#define MOJO_PUBLIC_CPP_SYSTEM_HANDLE_WAIT_SET_H_

#include <stddef.h>

#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"
#include "mojo/public/c/system/types.h"

namespace mojo {

class HandleWaitSet {
 public:
  HandleWaitSet();
  HandleWaitSet(const HandleWaitSet&) = delete;
  HandleWaitSet& operator=(const HandleWaitSet&) = delete;
  ~HandleWaitSet();

  // 0, or 6 when the event is in the set already. At most 63 events.
  MojoResult AddEvent(base::WaitableEvent* event);
  // 0, or 5 when the event is not in the set.
  MojoResult RemoveEvent(base::WaitableEvent* event);
  // 0; 6 when the handle is in the set; the core's result (3 for an invalid
  // handle) when it cannot be watched.
  MojoResult AddHandle(MojoHandle handle, MojoHandleSignals signals);
  // The trigger removal's result; 5 when the handle is not in the set.
  MojoResult RemoveHandle(MojoHandle handle);

  // Blocks until a handle is ready or an event is signalled. On return
  // `*num_ready_handles` (at most its value on entry) handles, lowest first,
  // with their results and, when asked, states; `*ready_event` is the
  // signalled event or null.
  void Wait(base::WaitableEvent** ready_event,
            size_t* num_ready_handles,
            MojoHandle* ready_handles,
            MojoResult* ready_results,
            MojoHandleSignalsState* signals_states = nullptr);

 private:
  class State;
  base::SharedRef<State> state_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_SYSTEM_HANDLE_WAIT_SET_H_
