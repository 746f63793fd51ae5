// The pump of threads that need neither window messages nor an I/O
// completion port: it asks its delegate for work, lets it do idle work and
// sleeps on an event until work is scheduled or delayed work is due.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

#include <atomic>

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
  // next wait return at once. A request while an earlier one has not yet
  // ended a wait finds the event signalled already and leaves it so.
  void ScheduleWork() override;
  // Nothing: the loop recomputes its wait after every `DoWork`.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

 private:
  // After each wait of `Run`: the next request must signal again.
  void AfterWait();

  bool keep_running_ = true;
  WaitableEvent event_;
  // Set by the request that signals the event, cleared by the pump once a
  // wait has ended: while set, the event is signalled (or its signal is on
  // the way) and no wait has consumed it, so signalling again would change
  // nothing. Under Wine every `SetEvent` is a round trip to the server.
  std::atomic<bool> signal_pending_{false};
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
