// A clock that can replace a sequence manager's real clock (tests make
// time jump to the next wake-up with one). The manager tells it its
// manager, reads time from it and, when idle, asks it to fast-forward.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
#define BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_

#include <optional>

#include "base/task/sequence_manager/tasks.h"
#include "base/time/tick_clock.h"
#include "base/values.h"

namespace base::sequence_manager {

class SequenceManagerImpl;

class TimeDomain : public TickClock {
 public:
  TimeDomain(const TimeDomain&) = delete;
  TimeDomain& operator=(const TimeDomain&) = delete;
  ~TimeDomain() override = default;

  // Moves time on so that `next_wake_up` is due; true when new work became
  // ready.
  virtual bool MaybeFastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                        bool quit_when_idle_requested) = 0;
  virtual const char* Name() const = 0;

  void OnAssignedToSequenceManager(SequenceManagerImpl* manager) {
    sequence_manager_ = manager;
  }
  Value::Dict Dump() const {
    Value::Dict dict;
    dict.Set("name", Name());
    return dict;
  }

 protected:
  TimeDomain() = default;
  SequenceManagerImpl* sequence_manager() const { return sequence_manager_; }

 private:
  SequenceManagerImpl* sequence_manager_ = nullptr;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
