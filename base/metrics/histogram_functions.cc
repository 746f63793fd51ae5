#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram.h"
#include "base/time/time.h"

namespace base {

namespace {
constexpr int32_t kUmaFlags = HistogramBase::kUmaTargetedHistogramFlag;

// Whole milliseconds, truncated, then taken to 32 bits.
int32_t ToMilliseconds(TimeDelta time) {
  return static_cast<int32_t>(time.InMilliseconds());
}
}  // namespace

void UmaHistogramExactLinear(std::string_view name,
                             int sample,
                             int exclusive_max) {
  LinearHistogram::FactoryGet(name, 1, exclusive_max,
                              static_cast<size_t>(exclusive_max) + 1, kUmaFlags)
      ->Add(sample);
}

void UmaHistogramPercentage(std::string_view name, int percent) {
  UmaHistogramExactLinear(name, percent, 101);
}

void UmaHistogramBoolean(std::string_view name, bool sample) {
  BooleanHistogram::FactoryGet(name, kUmaFlags)->AddBoolean(sample);
}

void UmaHistogramTimes(std::string_view name, TimeDelta sample) {
  UmaHistogramCustomTimes(name, sample, Milliseconds(1), Seconds(10), 50);
}

void UmaHistogramCustomTimes(std::string_view name,
                             TimeDelta sample,
                             TimeDelta min,
                             TimeDelta max,
                             size_t buckets) {
  Histogram::FactoryGet(name, ToMilliseconds(min), ToMilliseconds(max), buckets,
                        kUmaFlags)
      ->AddTimeMilliseconds(sample);
}

void UmaHistogramSparse(std::string_view name, int32_t sample) {
  SparseHistogram::FactoryGet(name, kUmaFlags)->Add(sample);
}

}  // namespace base
