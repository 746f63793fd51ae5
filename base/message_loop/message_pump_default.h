// The pump of threads that need neither window messages nor an I/O
// completion port: it asks its delegate for work, lets it do idle work and
// sleeps on an event until work is scheduled or delayed work is due.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"

namespace base {

class MessagePumpDefault : public MessagePump {
 public:
  MessagePumpDefault();
  ~MessagePumpDefault() override;

  // Each `Run` restores the outer keep-running value when it returns.
  void Run(Delegate* delegate) override;
  void Quit() override;
  // Any thread: signals the event; a signal while not waiting makes the
  // next wait return at once.
  void ScheduleWork() override;
  // Nothing: the loop recomputes its wait after every `DoWork`.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

 private:
  bool keep_running_ = true;
  WaitableEvent event_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
