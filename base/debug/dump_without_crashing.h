// Writes a crash dump of the running process without ending it, at most once
// per code location within a given interval.
#ifndef BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
#define BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_

#include "base/location.h"
#include "base/time/time.h"

namespace base::debug {

// True when a dump was requested; false when `location` already dumped less
// than `minimum_interval` ago. Locations are told apart by program counter.
bool DumpWithoutCrashing(const Location& location, TimeDelta minimum_interval);

// The crash reporter installs the function that writes the dump; until then
// only the crash keys, the histogram and the log line remain.
using DumpWithoutCrashingFunction = void (*)();
void SetDumpWithoutCrashingFunction(DumpWithoutCrashingFunction function);

namespace internal {

// Records `sample` (0 throttled, 1 dumped) in the exact linear histogram
// "Stability.DumpWithoutCrashingStatus" of 2 buckets. Defined beside the
// histogram registry (base/metrics/statistics_recorder.cc), which every
// histogram of a module is registered with and every reader reads from;
// `DumpWithoutCrashing` calls it through a weak reference, so a module that
// keeps no histograms of its own (the custom actions' library) does not link
// the histogram code for this one sample, which nothing there could read.
void RecordDumpWithoutCrashingStatus(int sample);

// Forgets when each location last dumped, so that the next dump of every
// location is let through. For tests, which repeat in one process.
void ClearLastDumpTimesForTesting();

}  // namespace internal

}  // namespace base::debug

#endif  // BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
