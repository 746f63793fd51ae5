// Counts the crash dumps that DumpWithoutCrashing asks for while it lives.
// Each location dumps at most once per interval for the whole process, so a
// test that repeats in one process would find its locations throttled by
// its earlier run; the capture starts and ends with every location free to
// dump, and reads the outcome histogram through a histogram capture.
// One capture at a time: there is only one dump function.
#ifndef BASE_TEST_SCOPED_DUMP_CAPTURE_H_
#define BASE_TEST_SCOPED_DUMP_CAPTURE_H_

#include <atomic>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/test/scoped_histogram_capture.h"

namespace base::test {

class ScopedDumpCapture {
 public:
  // `on_dump`, when given, runs at each dump, where the dump function
  // would run (e.g. to read the crash keys the dump would hold).
  explicit ScopedDumpCapture(void (*on_dump)() = nullptr) {
    CHECK(!active_);
    active_ = true;
    on_dump_ = on_dump;
    dumps_.store(0, std::memory_order_relaxed);
    debug::internal::ClearLastDumpTimesForTesting();
    debug::SetDumpWithoutCrashingFunction(&Record);
  }
  ScopedDumpCapture(const ScopedDumpCapture&) = delete;
  ScopedDumpCapture& operator=(const ScopedDumpCapture&) = delete;
  ~ScopedDumpCapture() {
    debug::SetDumpWithoutCrashingFunction(nullptr);
    debug::internal::ClearLastDumpTimesForTesting();
    on_dump_ = nullptr;
    active_ = false;
  }

  // Dumps written since the capture began.
  int dump_count() const { return dumps_.load(std::memory_order_relaxed); }
  // Requests let through ("Stability.DumpWithoutCrashingStatus" 1) and
  // throttled (0) since the capture began.
  int uploaded_count() const {
    return histograms_.GetBucketCount("Stability.DumpWithoutCrashingStatus",
                                      1);
  }
  int throttled_count() const {
    return histograms_.GetBucketCount("Stability.DumpWithoutCrashingStatus",
                                      0);
  }

 private:
  static void Record() {
    dumps_.fetch_add(1, std::memory_order_relaxed);
    if (on_dump_)
      on_dump_();
  }

  static inline std::atomic<int> dumps_{0};
  static inline bool active_ = false;
  static inline void (*on_dump_)() = nullptr;

  ScopedHistogramCapture histograms_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_DUMP_CAPTURE_H_
