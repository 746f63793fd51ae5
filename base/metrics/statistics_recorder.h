// The process-wide registry of histograms: each name denotes one histogram,
// which the registry owns for the life of the process.
#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <stddef.h>

#include <string_view>
#include <vector>

#include "base/metrics/histogram_base.h"

namespace base {

class StatisticsRecorder {
 public:
  // The histogram now registered under its name; `histogram` is deleted
  // when another of that name was registered first.
  static HistogramBase* RegisterOrDeleteDuplicate(HistogramBase* histogram);
  // The registered histogram of that name, or null.
  static HistogramBase* FindHistogram(std::string_view name);
  static size_t GetHistogramCount();
  // Every registered histogram, in the order of their names.
  static std::vector<HistogramBase*> GetHistograms();
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
