/*
 * Blocks a thread on one handle with a trap made for that single call. Wait adds a trigger and
 * arms: if arming fails because the outcome is already known, it is read from the returned event;
 * otherwise the thread sleeps until OnEvent stores a result and signals. The context is
 * reference-counted because both the waiting call and the trap refer to it, and either may let go
 * last.
 */
#include "mojo/public/cpp/system/wait.h"

#include "base/check_op.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/system/trap.h"

namespace mojo {

namespace {

class WaitContext : public base::ThreadSafeRefCounted<WaitContext> {
 public:
  WaitContext() = default;

  base::WaitableEvent& event() { return event_; }
  MojoResult wait_result() const { return wait_result_; }
  const MojoHandleSignalsState& wait_state() const { return wait_state_; }

  // The trap's event handler, on any thread.
  static void OnEvent(const MojoTrapEvent* event) {
    auto* context = reinterpret_cast<WaitContext*>(event->trigger_context);
    // The first event decides: a cancellation that arrives before the waiter has read a 0 must not
    // turn it into a 1.
    if (context->wait_result_ == MOJO_RESULT_UNKNOWN) {
      context->wait_result_ = event->result;
      context->wait_state_ = event->signals_state;
    }
    context->event_.Signal();
    if (event->result == MOJO_RESULT_CANCELLED)
      context->Release();  // the trap's reference
  }

 private:
  friend class base::ThreadSafeRefCounted<WaitContext>;
  ~WaitContext() = default;

  base::WaitableEvent event_{base::WaitableEvent::ResetPolicy::kAutomatic,
                             base::WaitableEvent::InitialState::kNotSignaled};
  MojoResult wait_result_ = MOJO_RESULT_UNKNOWN;
  MojoHandleSignalsState wait_state_ = {0, 0};
};

}  // namespace

MojoResult Wait(MojoHandle handle,
                MojoHandleSignals signals,
                MojoTriggerCondition condition,
                MojoHandleSignalsState* signals_state) {
  MojoHandle trap = 0;
  CHECK_EQ(CreateTrap(&WaitContext::OnEvent, &trap), MOJO_RESULT_OK);
  auto context = base::MakeSharedRef<WaitContext>();
  context->AddRef();  // the trap's reference
  const MojoResult added =
      MojoAddTrigger(trap, handle, signals, condition,
                     reinterpret_cast<uintptr_t>(context.get()), nullptr);
  // Without a trigger no cancellation event comes, so the trap's reference is dropped by hand.
  if (added != MOJO_RESULT_OK) {
    context->Release();
    MojoClose(trap);
    return added;
  }
  uint32_t num_events = 1;
  MojoTrapEvent event = {};
  event.struct_size = sizeof(event);
  MojoResult result;
  if (MojoArmTrap(trap, nullptr, &num_events, &event) ==
      MOJO_RESULT_FAILED_PRECONDITION) {
    if (signals_state)
      *signals_state = event.signals_state;
    result = event.result;
  } else {
    // If the handle was closed before arming, the cancellation event has already signalled, so
    // this returns at once with 1.
    context->event().Wait(base::Location("Wait", __FILE__, __LINE__));
    if (signals_state)
      *signals_state = context->wait_state();
    result = context->wait_result();
  }
  // Closing the trap cancels the trigger.
  MojoClose(trap);
  return result;
}

}  // namespace mojo
