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
    } else {
      if (event_.TimedWait(next_work_info.remaining_delay(), from_here))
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
  event_.Signal();
}

void MessagePumpDefault::ScheduleDelayedWork(const NextWorkInfo&) {}

}  // namespace base
