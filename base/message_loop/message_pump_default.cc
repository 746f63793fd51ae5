#include "base/message_loop/message_pump_default.h"

#include "base/location.h"

namespace base {

MessagePumpDefault::MessagePumpDefault()
    : event_(WaitableEvent::ResetPolicy::kAutomatic,
             WaitableEvent::InitialState::kNotSignaled) {
  event_.declare_only_used_while_idle();
}

MessagePumpDefault::~MessagePumpDefault() = default;

void MessagePumpDefault::Run(Delegate* delegate) {
  const bool outer_keep_running = keep_running_;
  keep_running_ = true;
  for (;;) {
    const NextWorkInfo next_work_info = delegate->DoWork();
    if (!keep_running_)
      break;
    if (next_work_info.is_immediate())
      continue;

    delegate->DoIdleWork();
    if (!keep_running_)
      break;

    const Location from_here(
        "Run", "../../base/message_loop/message_pump_default.cc", 98);
    if (next_work_info.delayed_run_time.is_max()) {
      event_.Wait(from_here);
      AfterWait();
    } else {
      const bool signalled =
          event_.TimedWait(next_work_info.remaining_delay(), from_here);
      AfterWait();
      if (signalled)
        RecordSignalledWakeUp();
      continue;
    }
    RecordSignalledWakeUp();
  }
  keep_running_ = outer_keep_running;
}

void MessagePumpDefault::Quit() {
  keep_running_ = false;
}

void MessagePumpDefault::ScheduleWork() {
  // The release publishes the caller's work to the pump, whose exchange in
  // `AfterWait` reads this value or a later one. A request that finds the
  // flag set was made before that exchange, so the `DoWork` after it sees
  // the work; the event itself stays as one signal would leave it.
  if (signal_pending_.exchange(true, std::memory_order_acq_rel))
    return;
  event_.Signal();
}

void MessagePumpDefault::AfterWait() {
  // Any request after this point signals again, so the next wait cannot
  // miss it. After a timed-out wait the event may still hold a signal that
  // is on the way; a request then signals once more, which changes nothing.
  signal_pending_.exchange(false, std::memory_order_acq_rel);
}

void MessagePumpDefault::ScheduleDelayedWork(const NextWorkInfo&) {}

}  // namespace base
