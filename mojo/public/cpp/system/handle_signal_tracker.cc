/*
 * Follows a handle's signals by arming one of two watchers at a time: a watcher that refuses has
 * its condition met already, so the other one holds the change to wait for. The constructor starts
 * both watches, reads a first state and arms; each notification then stores its state and arms
 * again, until the signals can no longer change.
 */
#include "mojo/public/cpp/system/handle_signal_tracker.h"

#include "base/functional/bind.h"
#include "mojo/public/c/system/thunks.h"

namespace mojo {

HandleSignalTracker::HandleSignalTracker(
    MojoHandle handle,
    MojoHandleSignals signals,
    base::SharedRef<base::SequenceTaskRunner> runner)
    : high_watcher_(base::Location("HandleSignalTracker", __FILE__, __LINE__),
                    SimpleWatcher::ArmingPolicy::kManual,
                    runner),
      low_watcher_(base::Location("HandleSignalTracker", __FILE__, __LINE__),
                   SimpleWatcher::ArmingPolicy::kManual,
                   runner) {
  const auto notify = base::BindRepeating(&HandleSignalTracker::OnNotify,
                                          base::Unretained(this));
  high_watcher_.Watch(handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                      notify);
  low_watcher_.Watch(handle, signals,
                     MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED, notify);
  // Gives the first state, since an Arm that succeeds at once brings none.
  MojoQueryHandleSignalsState(handle, &last_known_state_);
  Arm();
}

HandleSignalTracker::~HandleSignalTracker() = default;

void HandleSignalTracker::Arm() {
  // With nothing satisfied yet, the low watcher refuses with ready result MOJO_RESULT_OK and the
  // high one is armed. A change between two attempts only costs another turn.
  SimpleWatcher* current = &low_watcher_;
  for (;;) {
    MojoResult ready_result = MOJO_RESULT_UNKNOWN;
    if (current->Arm(&ready_result, &last_known_state_) !=
        MOJO_RESULT_FAILED_PRECONDITION) {
      return;  // armed, or nothing left to watch
    }
    // The signals can no longer change: never satisfied again (high
    // watcher), or satisfied for good (low watcher: a watched peer closure).
    if (ready_result == MOJO_RESULT_FAILED_PRECONDITION)
      return;
    current = current == &low_watcher_ ? &high_watcher_ : &low_watcher_;
  }
}

void HandleSignalTracker::OnNotify(MojoResult result,
                                   const MojoHandleSignalsState& state) {
  last_known_state_ = state;
  Arm();
}

}  // namespace mojo
