/*
 * Records one sample by name in two steps: a factory call fetches the histogram of that name in
 * the helper's shape, then the sample is added to it. Integer samples go in unchanged, while time
 * spans pass through the conversions in HistogramBase, which truncate and saturate them. The
 * factory result is used at once, so these helpers rely on getting a histogram back.
 */
#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/time/time.h"

namespace base {

namespace {

constexpr int32_t kUmaFlags = HistogramBase::kUmaTargetedHistogramFlag;

// The lower bound is 1 ms for the shapes built here, so a span of 400 microseconds truncates to 0
// and falls below the first regular bucket.
void Times(std::string_view name,
           TimeDelta sample,
           TimeDelta max,
           size_t buckets) {
  GetTimesHistogram(name, Milliseconds(1), max, buckets, kUmaFlags)
      ->AddTimeMilliseconds(sample);
}

}  // namespace

void UmaHistogramBoolean(std::string_view name, bool sample) {
  GetBooleanHistogram(name, kUmaFlags)->AddBoolean(sample);
}

void UmaHistogramExactLinear(std::string_view name,
                             int sample,
                             int exclusive_max) {
  // With an exclusive_max of 5 this asks for 6 buckets: one each for 0 to 4, and one for 5 and
  // above. The cast comes before the + 1, so the addition is done in size_t and not in int.
  GetLinearHistogram(name, 1, exclusive_max,
                     static_cast<size_t>(exclusive_max) + 1, kUmaFlags)
      ->Add(sample);
}

void UmaHistogramExactLinearByString(std::string_view name,
                                     int sample,
                                     int exclusive_max) {
  UmaHistogramExactLinear(name, sample, exclusive_max);
}

void UmaHistogramPercentage(std::string_view name, int percent) {
  // The maximum is 101 so that 100 keeps a bucket of its own; only 101 and above share the
  // overflow bucket.
  GetLinearHistogram(name, 1, 101, 102, kUmaFlags)->Add(percent);
}

void UmaHistogramCounts100(std::string_view name, int sample) {
  GetExponentialHistogram(name, 1, 100, 50, kUmaFlags)->Add(sample);
}

void UmaHistogramCounts10M(std::string_view name, int sample) {
  GetExponentialHistogram(name, 1, 10000000, 50, kUmaFlags)->Add(sample);
}

void UmaHistogramCounts10MByString(std::string_view name, int sample) {
  UmaHistogramCounts10M(name, sample);
}

void UmaHistogramTimes(std::string_view name, TimeDelta sample) {
  Times(name, sample, Seconds(10), 50);
}

void UmaHistogramTimesByView(std::string_view name, TimeDelta sample) {
  Times(name, sample, Seconds(10), 50);
}

void UmaHistogramMediumTimes(std::string_view name, TimeDelta sample) {
  Times(name, sample, Minutes(3), 50);
}

void UmaHistogramLongTimes(std::string_view name, TimeDelta sample) {
  Times(name, sample, Hours(1), 50);
}

void UmaHistogramLongTimes100(std::string_view name, TimeDelta sample) {
  Times(name, sample, Hours(1), 100);
}

void UmaHistogramCustomTimes(std::string_view name,
                             TimeDelta sample,
                             TimeDelta min,
                             TimeDelta max,
                             size_t buckets) {
  GetTimesHistogram(name, min, max, buckets, kUmaFlags)
      ->AddTimeMilliseconds(sample);
}

void UmaHistogramCustomMicrosecondsTimes(std::string_view name,
                                         TimeDelta sample,
                                         TimeDelta min,
                                         TimeDelta max,
                                         size_t buckets) {
  // The bounds are in microseconds here, unlike in the millisecond helpers, and are narrowed to 32
  // bits, which reaches to about 35 minutes. The histogram is fetched even when the clock is too
  // coarse for the sample to be recorded.
  GetExponentialHistogram(name, static_cast<int32_t>(min.InMicroseconds()),
                          static_cast<int32_t>(max.InMicroseconds()), buckets,
                          kUmaFlags)
      ->AddTimeMicrosecondsIfHighResolution(sample);
}

void UmaHistogramSparse(std::string_view name, int32_t sample) {
  GetSparseHistogram(name, kUmaFlags)->Add(sample);
}

void UmaHistogramSparseByString(std::string_view name, int32_t sample) {
  UmaHistogramSparse(name, sample);
}

}  // namespace base
