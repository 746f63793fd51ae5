/*
 * Hands out one shared instance that keeps a list of suspend observers and answers queries about
 * suspend and battery state. The list, the suspended flag and the battery status each have their
 * own lock, so a query for one does not wait on the others.
 */
#include "base/power_monitor/power_monitor.h"

#include <algorithm>

namespace base {

PowerMonitor* PowerMonitor::GetInstance() {
  static PowerMonitor* const instance = new PowerMonitor();
  return instance;
}

PowerMonitor::PowerMonitor() = default;

void PowerMonitor::AddPowerSuspendObserver(PowerSuspendObserver* observer) {
  AutoLock hold(observers_lock_);
  if (std::find(suspend_observers_.begin(), suspend_observers_.end(),
                observer) == suspend_observers_.end()) {
    suspend_observers_.push_back(observer);
  }
}

bool PowerMonitor::RemovePowerSuspendObserver(PowerSuspendObserver* observer) {
  AutoLock hold(observers_lock_);
  std::erase(suspend_observers_, observer);
  // Not a sign that this observer was found: removing an unknown one from a list of two still
  // returns true.
  return !suspend_observers_.empty();
}

bool PowerMonitor::HasPowerSuspendObserver(PowerSuspendObserver* observer) {
  AutoLock hold(observers_lock_);
  return std::find(suspend_observers_.begin(), suspend_observers_.end(),
                   observer) != suspend_observers_.end();
}

bool PowerMonitor::IsSystemSuspended() {
  AutoLock hold(suspend_lock_);
  return system_suspended_;
}

PowerMonitor::BatteryPowerStatus PowerMonitor::GetBatteryPowerStatus() {
  AutoLock hold(battery_lock_);
  return battery_power_status_;
}

}  // namespace base
