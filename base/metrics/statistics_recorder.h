// The process-wide registry of histograms and of their bucket boundaries:
// each name hash denotes one histogram and each distinct boundary list
// exists once. The registry owns both and never frees either. Recording a
// sample never passes through it.
#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/histogram_base.h"

namespace base {

class BucketRanges;

class StatisticsRecorder {
 public:
  using Histograms = std::vector<HistogramBase*>;

  // The histogram now registered under its name hash; `histogram` is
  // deleted when another was registered first.
  static HistogramBase* RegisterHistogram(HistogramBase* histogram);
  // The registered set equal to `ranges`; `ranges` is deleted when it is
  // not that one.
  static const BucketRanges* RegisterRanges(const BucketRanges* ranges);
  // Null when none is registered. Never creates the registry.
  static HistogramBase* FindHistogram(uint64_t name_hash);
  static HistogramBase* FindHistogram(std::string_view name);
  // 0 before the registry exists.
  static size_t HistogramCount();
  // Registered histograms whose flags share no bit with `exclude_flags`,
  // persistent ones only when asked for.
  static Histograms GetHistograms(bool include_persistent = true,
                                  int32_t exclude_flags = 0);
  // Those whose name contains `query` (all for an empty query), in order.
  static Histograms FilterByName(Histograms histograms,
                                 std::string_view query,
                                 bool case_sensitive);
  // Appends the text of every matching histogram, in byte order of names.
  static void DumpAsText(std::string_view query, std::string* output);

  // The global persistent allocator's import, run before every lookup
  // while one is installed (it registers through RegisterHistogram).
  using ImportFunction = void (*)();
  static void SetImportFunction(ImportFunction function);
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
