// What the pump tests share: a delegate whose answers a test scripts and
// which records every call a pump makes of it.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_SUPPORT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_SUPPORT_H_

#include <functional>
#include <string>
#include <vector>

#include "base/message_loop/message_pump.h"
#include "base/time/time.h"

namespace base::test {

inline NextWorkInfo ImmediateWork() {
  return NextWorkInfo();
}

inline NextWorkInfo NoWork() {
  NextWorkInfo info;
  info.delayed_run_time = TimeTicks::Max();
  return info;
}

class RecordingPumpDelegate : public MessagePump::Delegate {
 public:
  // The answer to the n-th DoWork (from 1); no work when unset.
  std::function<NextWorkInfo(int call)> on_do_work;
  std::function<void(int call)> on_idle_work;

  NextWorkInfo DoWork() override {
    events.push_back("DoWork");
    ++do_work_calls;
    return on_do_work ? on_do_work(do_work_calls) : NoWork();
  }
  void DoIdleWork() override {
    events.push_back("DoIdleWork");
    ++idle_work_calls;
    if (on_idle_work)
      on_idle_work(idle_work_calls);
  }
  void BeforeWait() override { events.push_back("BeforeWait"); }
  void BeginNativeWork() override { events.push_back("BeginNativeWork"); }
  int RunDepth() override { return 7; }
  void OnBeginWorkItem() override { events.push_back("OnBeginWorkItem"); }
  void OnEndWorkItem(int run_depth) override {
    events.push_back("OnEndWorkItem" + std::to_string(run_depth));
  }

  int do_work_calls = 0;
  int idle_work_calls = 0;
  std::vector<std::string> events;
};

}  // namespace base::test

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_SUPPORT_H_
