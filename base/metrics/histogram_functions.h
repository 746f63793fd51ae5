// One-line recording of a sample into the histogram of a name, for the fixed
// shapes the system uses. Each call looks the histogram up by name; code on
// a hot path gets the histogram once from a factory and keeps the pointer.
#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace base {

class TimeDelta;

void UmaHistogramBoolean(std::string_view name, bool sample);
// One bucket per value from 0 to `exclusive_max` - 1 and an overflow bucket.
void UmaHistogramExactLinear(std::string_view name,
                             int sample,
                             int exclusive_max);
void UmaHistogramExactLinearByString(std::string_view name,
                                     int sample,
                                     int exclusive_max);
void UmaHistogramPercentage(std::string_view name, int percent);
// Exponential counts: 1 to 100 in 50 buckets, 1 to 10000000 in 50.
void UmaHistogramCounts100(std::string_view name, int sample);
void UmaHistogramCounts10M(std::string_view name, int sample);
void UmaHistogramCounts10MByString(std::string_view name, int sample);
// Milliseconds: 1 ms to 10 s, 3 min, 1 h (50 buckets, or 100).
void UmaHistogramTimes(std::string_view name, TimeDelta sample);
void UmaHistogramTimesByView(std::string_view name, TimeDelta sample);
void UmaHistogramMediumTimes(std::string_view name, TimeDelta sample);
void UmaHistogramLongTimes(std::string_view name, TimeDelta sample);
void UmaHistogramLongTimes100(std::string_view name, TimeDelta sample);
void UmaHistogramCustomTimes(std::string_view name,
                             TimeDelta sample,
                             TimeDelta min,
                             TimeDelta max,
                             size_t buckets);
// Microseconds, recorded only while the tick clock is high-resolution.
void UmaHistogramCustomMicrosecondsTimes(std::string_view name,
                                         TimeDelta sample,
                                         TimeDelta min,
                                         TimeDelta max,
                                         size_t buckets);
// One count per distinct value.
void UmaHistogramSparse(std::string_view name, int32_t sample);
void UmaHistogramSparseByString(std::string_view name, int32_t sample);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
