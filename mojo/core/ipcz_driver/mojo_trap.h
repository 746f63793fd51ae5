// A trap of the system API: triggers keyed by the caller's context, each
// watching one pipe end through ipcz traps, and one handler that gets their
// events one at a time and never re-entrantly (an event raised by the
// dispatching thread itself is queued until its handler returns).
#ifndef MOJO_CORE_IPCZ_DRIVER_MOJO_TRAP_H_
#define MOJO_CORE_IPCZ_DRIVER_MOJO_TRAP_H_

#include <stdint.h>

#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"
#include "ipc_core/api_records.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"
#include "mojo/core/ipcz_driver/data_pipe.h"
#include "mojo/core/system_records.h"

namespace mojo::core {

class MojoTrap : public DriverObject {
 public:
  explicit MojoTrap(TrapEventHandler handler);

  MojoResult AddTrigger(MojoHandle handle,
                        uint32_t signals,
                        uint32_t condition,
                        uint64_t context);
  MojoResult RemoveTrigger(uint64_t context);
  MojoResult Arm(uint32_t* num_events, TriggerEvent* events);

  // DriverObject:
  void Close() override;

 private:
  struct Trigger : public ipcz::RefCounted {
    Trigger(ipcz::Ref<MojoTrap> trap,
            ipcz::IpczHandle portal,
            ipcz::Ref<DataPipe> data_pipe,
            uint32_t signals,
            uint64_t context,
            const ipcz::TrapConditions& conditions,
            bool unsatisfied)
        : trap(std::move(trap)),
          portal(portal),
          data_pipe(std::move(data_pipe)),
          signals(signals),
          context(context),
          conditions(conditions),
          unsatisfied(unsatisfied) {}

    const ipcz::Ref<MojoTrap> trap;
    const ipcz::IpczHandle portal;  // not owned
    // The watched data-pipe end, whose control portal `portal` is.
    const ipcz::Ref<DataPipe> data_pipe;
    const uint32_t signals;
    const uint64_t context;
    // What the ipcz trap of a "signals satisfied" trigger waits for.
    const ipcz::TrapConditions conditions;
    // The trigger fires when none of the signals is satisfied.
    const bool unsatisfied;
    bool armed = false;    // under the trap's lock
    bool removed = false;  // under the trap's lock
  };
  using TriggerRef = ipcz::Ref<Trigger>;

  ~MojoTrap() override;

  static void OnTriggerEvent(const ipcz::TrapEvent* event);
  static void OnTriggerRemoved(const ipcz::TrapEvent* event);

  // 0 when the trigger is (or already was) armed or removed; otherwise the
  // result that makes it fire now, with `event` filled.
  uint32_t TryArmTrigger(Trigger& trigger, TriggerEvent& event);
  // The same for a "signals not satisfied" trigger, whose ipcz traps wait
  // for each change that may lead to the condition.
  uint32_t ArmUnsatisfiedTrigger(Trigger& trigger, TriggerEvent& event);
  // Called with the lock held; releases it around the handler.
  void DispatchOrQueueEvent(const TriggerRef& trigger,
                            const TriggerEvent& event);
  static TriggerEvent CancellationEvent(uint64_t context);

  const TrapEventHandler handler_;
  base::Lock lock_;
  base::ConditionVariable idle_;
  uint32_t waiters_ = 0;
  base::PlatformThreadId dispatch_thread_ = base::kInvalidThreadId;
  bool dispatching_ = false;
  // Sorted by context, contexts unique.
  std::vector<std::pair<uint64_t, TriggerRef>> triggers_;
  size_t next_ = 0;
  absl::InlinedVector<std::pair<TriggerRef, TriggerEvent>, 4> queue_;
  bool armed_ = false;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_MOJO_TRAP_H_
