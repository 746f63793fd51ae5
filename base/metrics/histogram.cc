#include "base/metrics/histogram.h"

#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

HistogramBase* GetOrCreate(std::string_view name,
                           HistogramType type,
                           HistogramBase::Sample minimum,
                           HistogramBase::Sample maximum,
                           size_t bucket_count) {
  if (HistogramBase* existing = StatisticsRecorder::FindHistogram(name))
    return existing;
  return StatisticsRecorder::RegisterOrDeleteDuplicate(
      new HistogramBase(name, type, minimum, maximum, bucket_count));
}

}  // namespace

// static
HistogramBase* Histogram::FactoryGet(std::string_view name,
                                     HistogramBase::Sample minimum,
                                     HistogramBase::Sample maximum,
                                     size_t bucket_count,
                                     int32_t flags) {
  return GetOrCreate(name, HISTOGRAM, minimum, maximum, bucket_count);
}

// static
HistogramBase* LinearHistogram::FactoryGet(std::string_view name,
                                           HistogramBase::Sample minimum,
                                           HistogramBase::Sample maximum,
                                           size_t bucket_count,
                                           int32_t flags) {
  return GetOrCreate(name, LINEAR_HISTOGRAM, minimum, maximum, bucket_count);
}

// static
HistogramBase* BooleanHistogram::FactoryGet(std::string_view name,
                                            int32_t flags) {
  // False lands in the underflow bucket below 1, true in bucket 1.
  return GetOrCreate(name, BOOLEAN_HISTOGRAM, 1, 2, 3);
}

// static
HistogramBase* SparseHistogram::FactoryGet(std::string_view name,
                                           int32_t flags) {
  return GetOrCreate(name, SPARSE_HISTOGRAM, 0, 0, 0);
}

}  // namespace base
