// One-line recording of a sample into the histogram of a name, for the fixed
// shapes the system uses.
#ifndef BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
#define BASE_METRICS_HISTOGRAM_FUNCTIONS_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "base/metrics/histogram_base.h"

namespace base {

class TimeDelta;

// One bucket per value from 0 to `exclusive_max` - 1 and an overflow bucket.
void UmaHistogramExactLinear(std::string_view name,
                             int sample,
                             int exclusive_max);
void UmaHistogramPercentage(std::string_view name, int percent);
void UmaHistogramBoolean(std::string_view name, bool sample);
void UmaHistogramTimes(std::string_view name, TimeDelta sample);
void UmaHistogramCustomTimes(std::string_view name,
                             TimeDelta sample,
                             TimeDelta min,
                             TimeDelta max,
                             size_t buckets);
// One count per distinct value.
void UmaHistogramSparse(std::string_view name, int32_t sample);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_FUNCTIONS_H_
