// The settings of a thread's sequence manager and the factory that makes
// one with its pump-driven thread controller.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

#include <stdint.h>

#include <memory>

#include "base/message_loop/message_pump_type.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base::sequence_manager {

class SequenceManagerImpl;

// The default leeway of delayed tasks, for posts to sequence managers and to
// the thread pool alike.
TimeDelta GetDefaultTaskLeeway();

struct PriorityScheme {
  using Mapping = uint8_t (*)(uint8_t priority);

  // Both default mappings give 5 for every priority.
  static uint8_t DefaultMapping(uint8_t) { return 5; }

  uint8_t priority_count = 1;
  uint8_t default_priority = 0;
  // Priority to trace code.
  Mapping trace_priority_mapping = &DefaultMapping;
  // Priority to the task priority a task runs with.
  Mapping task_priority_mapping = &DefaultMapping;
};

struct SequenceManagerSettings {
  SequenceManagerSettings& SetMessagePumpType(MessagePumpType type) {
    message_pump_type = type;
    return *this;
  }
  SequenceManagerSettings& SetMainThreadFlag(bool flag) {
    main_thread_flag = flag;
    return *this;
  }

  MessagePumpType message_pump_type = MessagePumpType::kDefault;
  // Allows sampling of thread time.
  bool randomised_sampling_enabled = false;
  // Not owned; the clock of every time the manager reads.
  const TickClock* clock = DefaultTickClock::GetInstance();
  bool add_queue_time_to_tasks = false;
  bool can_run_tasks_by_batches = false;
  PriorityScheme priority_scheme;
  // Passed through unchanged from the executor.
  bool main_thread_flag = false;
  bool fence_participation = false;
};

// A manager on a new pump-driven controller, not yet bound to a thread.
std::unique_ptr<SequenceManagerImpl> MakeUnboundSequenceManager(
    SequenceManagerSettings settings);

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
