// The process-wide power state: whether the system is suspended, the battery
// status and the thermal state, and the observers of suspend and resume.
// It starts without a power source, so its state stays at the defaults and
// no notification is sent until one is given.
#ifndef BASE_POWER_MONITOR_POWER_MONITOR_H_
#define BASE_POWER_MONITOR_POWER_MONITOR_H_

#include <stdint.h>

#include <vector>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class PowerSuspendObserver {
 public:
  virtual void OnSuspend() = 0;
  virtual void OnResume() = 0;

 protected:
  virtual ~PowerSuspendObserver() = default;
};

class PowerMonitor {
 public:
  enum class BatteryPowerStatus : int32_t {
    kUnknown = 0,
    kBatteryPower = 1,
    kExternalPower = 2,
  };

  // Made on first use, never destroyed.
  static PowerMonitor* GetInstance();

  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // Any thread. An observer is kept once.
  void AddPowerSuspendObserver(PowerSuspendObserver* observer);
  // Any thread. True when observers remain.
  bool RemovePowerSuspendObserver(PowerSuspendObserver* observer);
  bool HasPowerSuspendObserver(PowerSuspendObserver* observer);

  bool IsSystemSuspended();
  BatteryPowerStatus GetBatteryPowerStatus();

 private:
  PowerMonitor();
  ~PowerMonitor() = delete;

  Lock suspend_lock_;
  bool system_suspended_ = false;
  TimeTicks last_resume_time_;
  Lock battery_lock_;
  BatteryPowerStatus battery_power_status_ = BatteryPowerStatus::kUnknown;
  Lock observers_lock_;
  std::vector<PowerSuspendObserver*> suspend_observers_;
};

}  // namespace base

#endif  // BASE_POWER_MONITOR_POWER_MONITOR_H_
