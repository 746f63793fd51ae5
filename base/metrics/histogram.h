// Histogram factories: the histogram of a name, created once and kept for
// the life of the process.
#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <stdint.h>

#include <string_view>

#include "base/metrics/histogram_base.h"

namespace base {

class Histogram {
 public:
  // An exponential histogram over [minimum, maximum).
  static HistogramBase* FactoryGet(std::string_view name,
                                   HistogramBase::Sample minimum,
                                   HistogramBase::Sample maximum,
                                   size_t bucket_count,
                                   int32_t flags);
};

class LinearHistogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name,
                                   HistogramBase::Sample minimum,
                                   HistogramBase::Sample maximum,
                                   size_t bucket_count,
                                   int32_t flags);
};

// Two buckets, false and true.
class BooleanHistogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);
};

class SparseHistogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
