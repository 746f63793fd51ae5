#include "base/debug/dump_without_crashing.h"

#include <map>
#include <string>

#include "base/debug/crash_logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/trace_event.h"

namespace base::debug {

// Weak here: resolved when the module links the histogram registry, null
// otherwise (see the header).
namespace internal {
void RecordDumpWithoutCrashingStatus(int sample) __attribute__((weak));
}  // namespace internal

namespace {

DumpWithoutCrashingFunction g_dump_function = nullptr;

// Outcome samples of "Stability.DumpWithoutCrashingStatus".
enum DumpWithoutCrashingStatus {
  kThrottled = 0,
  kUploaded = 1,
  kMaxValue = kUploaded,
};

struct LastDumpTimes {
  Lock lock;
  // Ordered by program counter alone, so two locations with one counter
  // share a throttle.
  std::map<Location, TimeTicks> times;
};

// Created on first use and never destroyed.
LastDumpTimes& GetLastDumpTimes() {
  static LastDumpTimes* times = new LastDumpTimes();
  return *times;
}

// True when `location` may dump now, recording the time when it may.
bool ShouldDump(const Location& location, TimeDelta minimum_interval) {
  LastDumpTimes& last = GetLastDumpTimes();
  AutoLock lock(last.lock);
  const TimeTicks now = TimeTicks::Now();
  auto [it, inserted] = last.times.emplace(location, now);
  if (inserted)
    return true;
  if (now - it->second < minimum_interval)
    return false;
  it->second = now;
  return true;
}

void RecordStatus(DumpWithoutCrashingStatus status) {
  static_assert(kMaxValue + 1 == 2, "the histogram has 2 buckets");
  if (&internal::RecordDumpWithoutCrashingStatus)
    internal::RecordDumpWithoutCrashingStatus(status);
}

}  // namespace

bool DumpWithoutCrashing(const Location& location, TimeDelta minimum_interval) {
  TRACE_EVENT("base", "DumpWithoutCrashing");
  if (!ShouldDump(location, minimum_interval)) {
    RecordStatus(kThrottled);
    return false;
  }

  static CrashKeyString* const file_key =
      AllocateCrashKey("DumpWithoutCrashing-file", Size256);
  static CrashKeyString* const line_key =
      AllocateCrashKey("DumpWithoutCrashing-line", Size32);
  {
    ScopedCrashKey file(file_key,
                        location.file_name() ? location.file_name() : "");
    ScopedCrashKey line(line_key, NumberToString(location.line_number()));
    if (g_dump_function)
      g_dump_function();
    RecordStatus(kUploaded);
  }
  return true;
}

void SetDumpWithoutCrashingFunction(DumpWithoutCrashingFunction function) {
  g_dump_function = function;
}

namespace internal {

void ClearLastDumpTimesForTesting() {
  LastDumpTimes& last = GetLastDumpTimes();
  AutoLock lock(last.lock);
  last.times.clear();
}

}  // namespace internal

}  // namespace base::debug
