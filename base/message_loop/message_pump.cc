/*
 * Holds the parts of a pump that do not depend on how it sleeps: the arithmetic for the next wait,
 * defaults for the optional hooks, the per-thread sink for wake-up samples and the factory that
 * maps a type to a pump class. Derived pumps report through RecordSignalledWakeUp, which reaches
 * the sink set earlier on the same thread and does nothing without one.
 */
#include "base/message_loop/message_pump.h"

#include "base/check.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_win.h"
#include "base/metrics/histogram_base.h"
#include "base/threading/platform_thread.h"

namespace base {

namespace {

thread_local HistogramBase* g_wake_up_sample_sink = nullptr;

}  // namespace

TimeDelta NextWorkInfo::remaining_delay() const {
  if (delayed_run_time.is_max())
    return TimeDelta::Max();
  const TimeTicks now = recent_now.is_null() ? TimeTicks::Now() : recent_now;
  return delayed_run_time - now;
}

MessagePump::MessagePump() = default;

MessagePump::~MessagePump() = default;

TimeTicks MessagePump::AlignDelayedRunTime(TimeTicks earliest_time,
                                           TimeTicks /*latest_time*/) const {
  // Wake-up alignment is off.
  return earliest_time;
}

bool MessagePump::HandleNestedNativeLoopWithApplicationTasks(bool) {
  return false;
}

IOWatcher* MessagePump::GetIOWatcher() {
  // The thread is checked only while there is no watcher; once made, the same one is returned to
  // later callers.
  if (!io_watcher_ && PlatformThread::IsCurrentThreadIo())
    io_watcher_ = std::make_unique<IOWatcher>();
  return io_watcher_.get();
}

void MessagePump::SetWakeUpSampleSinkForCurrentThread(HistogramBase* sink) {
  g_wake_up_sample_sink = sink;
}

void MessagePump::RecordSignalledWakeUp() {
  if (g_wake_up_sample_sink)
    g_wake_up_sample_sink->AddBoolean(true);
}

std::unique_ptr<MessagePump> CreateMessagePump(MessagePumpType type) {
  switch (type) {
    case MessagePumpType::kDefault:
      return std::make_unique<MessagePumpDefault>();
    case MessagePumpType::kUi:
      return std::make_unique<MessagePumpForUI>();
    case MessagePumpType::kIo:
      return std::make_unique<MessagePumpForCompletionPort>();
    // A custom pump needs the caller's own factory, so this type leaves the switch and hits the
    // fatal check.
    case MessagePumpType::kCustom:
      break;
  }
  CHECK(false);
  return nullptr;
}

}  // namespace base
